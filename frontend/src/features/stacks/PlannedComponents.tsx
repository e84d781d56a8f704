// The run form's components as planned, each opening to its error or its editable content.
import { ChevronDown, ChevronRight } from 'lucide-react';
import { Badge } from '../../ui/bits';
import { Button } from '../../ui/Button';
import { YamlEditor } from '../yaml/YamlEditor';
import { kindLabels } from './logic';
import type { PlannedComponent } from './types';

interface Props {
  components: PlannedComponent[];
  namespace: string;
  overrides: Record<string, string>;
  expanded: string;
  onExpand: (name: string) => void;
  onOverride: (name: string, text: string | null) => void;
}

const DEFAULTS = "# The chart's defaults.\n";

function Body({ c, namespace, override, onOverride }: { c: PlannedComponent; namespace: string; override?: string; onOverride: Props['onOverride'] }) {
  if (c.kind === 'urls') {
    return (
      <div className="stack-comp-body">
        {c.error && <div className="tone-bad small selectable">{c.error}</div>}
        <p className="muted small">Tarnwick downloads these and applies what they hold. Objects without a namespace go into {c.namespace || namespace}.</p>
      </div>
    );
  }
  const text = override ?? (c.content || DEFAULTS);
  return (
    <div className="stack-comp-body">
      {c.error && <div className="tone-bad small selectable">{c.error}</div>}
      <p className="muted small">
        {c.kind === 'helm' ? "The chart's values, as they will be given." : 'What will be applied.'} Edit to change them for this run.
        {c.overridden || override !== undefined ? (
          <Button size="sm" variant="ghost" onClick={() => onOverride(c.name, null)}>Back to the settings</Button>
        ) : null}
      </p>
      <div className="stack-comp-editor">
        <YamlEditor value={text} onChange={(v) => onOverride(c.name, v)} />
      </div>
    </div>
  );
}

export function PlannedComponents({ components, namespace, overrides, expanded, onExpand, onOverride }: Props) {
  return (
    <section className="stack-components">
      <h3 className="stack-group-title">Components</h3>
      {components.map((c, i) => {
        const open = expanded === c.name && !c.skipped;
        const Chevron = open ? ChevronDown : ChevronRight;
        return (
          <div key={c.name} className={c.skipped ? 'stack-comp skipped' : 'stack-comp'} data-component={c.name}>
            <button type="button" className="stack-comp-head" disabled={c.skipped} aria-expanded={open}
              onClick={() => onExpand(open ? '' : c.name)}>
              {!c.skipped && <Chevron size={13} aria-hidden />}
              <span className="stack-comp-num">{i + 1}</span>
              <b>{c.title}</b>
              <Badge>{kindLabels[c.kind] ?? c.kind}</Badge>
              {c.namespace && c.namespace !== namespace && <span className="muted small">in {c.namespace}</span>}
              {c.skipped && <Badge>off</Badge>}
              {(c.overridden || c.name in overrides) && <Badge tone="info">edited</Badge>}
              {c.error && <Badge tone="bad">error</Badge>}
            </button>
            {c.kind !== 'manifest' && c.source && <div className="stack-comp-source mono small muted">{c.source}</div>}
            {open && <Body c={c} namespace={namespace} override={overrides[c.name]} onOverride={onOverride} />}
          </div>
        );
      })}
    </section>
  );
}
