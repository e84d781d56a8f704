// A plugin that registers one item of every kind, for the page's tests.
import { useState } from 'react';
import * as tw from 'tarnwick';

declare const __LABEL__: string;
const label = __LABEL__;

interface PageProps { cluster: string; namespace: string }
interface ObjectProps { kind: string; object: { metadata?: { name?: string } } }
interface Api {
  registerPage(i: object): void;
  registerDetailsTab(i: object): void;
  registerDetailsSection(i: object): void;
  registerObjectAction(i: object): void;
  registerColumn(i: object): void;
  registerCommand(i: object): void;
  registerTitleBarAction(i: object): void;
  registerOverviewCard(i: object): void;
  registerSettings(c: unknown): void;
  onEvent(fn: (e: { type: string }) => void): () => void;
  app: { toast: { ok(t: string, d?: string): void } };
}

function SamplePage(p: PageProps) {
  const { Page } = (tw as unknown as { ui: { Page: (p: { title: string; subtitle?: string; children?: unknown }) => JSX.Element } }).ui;
  const [n, setN] = useState(0);
  return (
    <Page title={`Sample page ${label}`} subtitle={`namespace ${p.namespace || 'all'}`}>
      <button type="button" onClick={() => setN(n + 1)}>Clicked {n}</button>
    </Page>
  );
}

function Settings({ settings, save }: { settings: { greeting?: string }; save(o: object): Promise<void> }) {
  const [v, setV] = useState(settings.greeting ?? '');
  return (
    <div className="sample-settings">
      <input aria-label="Greeting" value={v} onChange={(e) => setV(e.target.value)} />
      <button type="button" onClick={() => void save({ greeting: v })}>Save greeting</button>
    </div>
  );
}

// Kept across loads, so a test reads every event any build of the plugin saw.
const store = globalThis as { __sampleEvents?: string[] };
const events = (store.__sampleEvents ??= []);

export function activate(t: Api) {
  t.registerPage({ id: 'page', title: `Sample ${label}`, component: SamplePage });
  t.registerDetailsTab({ id: 'tab', label: 'Sample tab', kinds: ['Pod'], component: (p: ObjectProps) => <div className="sample-tab">Sample tab for {p.object.metadata?.name}</div> });
  t.registerDetailsSection({ id: 'section', title: 'Sample section', kinds: ['Pod'], component: (p: ObjectProps) => <div className="sample-section">Section of {p.kind}</div> });
  t.registerObjectAction({ id: 'action', label: 'Sample action', kinds: ['Pod'], run: (c: ObjectProps) => t.app.toast.ok('Sample action ran', c.object.metadata?.name) });
  t.registerColumn({ id: 'col', title: 'Sample', kinds: ['Pod'], value: (o: { metadata?: { name?: string } }) => `s-${(o.metadata?.name ?? '').length}` });
  t.registerCommand({ id: 'cmd', label: 'Sample command', keywords: ['sample'], run: () => t.app.toast.ok('Sample command ran') });
  t.registerTitleBarAction({ id: 'tb', component: () => <span className="sample-titlebar">Sample {label}</span> });
  t.registerOverviewCard({ id: 'card', title: 'Sample card', component: (p: PageProps) => <div className="sample-card">Card for {p.cluster}</div> });
  t.registerSettings(Settings);
  const off = t.onEvent((e) => events.push(e.type));
  return off;
}
