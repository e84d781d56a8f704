// Each plugin component renders inside its own boundary: a crash stays with the plugin.
import { Component, type ReactNode } from 'react';
import { Button } from '../../ui/Button';
import { pluginName, useContributions } from './contributions';
import { logPluginError } from './guard';

interface Props {
  plugin: string;
  /** Inline items vanish when they fail; blocks show the crash card. */
  inline?: boolean;
  children: ReactNode;
}

export class PluginBoundary extends Component<Props, { error: unknown }> {
  state = { error: null as unknown };

  static getDerivedStateFromError(error: unknown) {
    return { error: error ?? new Error('unknown error') };
  }

  componentDidCatch(error: unknown) {
    logPluginError(this.props.plugin, error);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    if (this.props.inline) return null;
    return <CrashCard plugin={this.props.plugin} error={error} onRetry={() => this.setState({ error: null })} />;
  }
}

function CrashCard({ plugin, error, onRetry }: { plugin: string; error: unknown; onRetry: () => void }) {
  const name = useContributions((s) => pluginName(s, plugin));
  const text = error instanceof Error ? error.stack || error.message : String(error);
  return (
    <div className="crash plugin-crash" role="alert">
      <div className="crash-title">{name} crashed</div>
      <pre className="crash-text selectable">{text}</pre>
      <Button onClick={onRetry}>Try again</Button>
    </div>
  );
}

/** A plugin's component, rendered in its boundary with the given props. */
export function PluginView({ item, props, inline }: { item: { plugin: string; component?: unknown }; props?: object; inline?: boolean }) {
  const C = item.component as React.ComponentType<object> | undefined;
  if (typeof C !== 'function' && (typeof C !== 'object' || C === null)) return null;
  return (
    <PluginBoundary plugin={item.plugin} inline={inline}>
      <C {...(props ?? {})} />
    </PluginBoundary>
  );
}
