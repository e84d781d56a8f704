import { Component, type ReactNode } from 'react';
import { Button } from '../../ui/Button';
import { Modal } from '../../ui/Modal';

interface Props {
  resetKey: unknown;
  children: ReactNode;
  dialog?: { onClose: () => void };
}

interface State {
  error: unknown;
  key: unknown;
}

const text = (e: unknown) => (e instanceof Error ? e.stack || e.message : String(e));

/** Shows what crashed in place of its content; a new reset key clears the crash. */
export class CrashBoundary extends Component<Props, State> {
  state: State = { error: null, key: this.props.resetKey };

  static getDerivedStateFromError(error: unknown) {
    return { error: error ?? new Error('unknown error') };
  }

  static getDerivedStateFromProps(p: Props, s: State): Partial<State> | null {
    return p.resetKey !== s.key ? { error: null, key: p.resetKey } : null;
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    const clear = () => this.setState({ error: null });
    if (this.props.dialog) {
      const close = () => {
        clear();
        this.props.dialog!.onClose();
      };
      return (
        <Modal title="This dialog crashed" width={560} onClose={close} footer={<Button onClick={close}>Close</Button>}>
          <pre className="crash-text selectable">{text(error)}</pre>
        </Modal>
      );
    }
    return (
      <div className="crash">
        <div className="crash-title">This view crashed</div>
        <pre className="crash-text selectable">{text(error)}</pre>
        <Button onClick={clear}>Try again</Button>
      </div>
    );
  }
}
