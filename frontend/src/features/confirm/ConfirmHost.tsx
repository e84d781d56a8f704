import { useConfirmStore } from '../../lib/confirm';
import { ConfirmDialog } from './ConfirmDialog';

export function ConfirmHost() {
  const req = useConfirmStore((s) => s.request);
  return req ? <ConfirmDialog key={req.title} req={req} /> : null;
}
