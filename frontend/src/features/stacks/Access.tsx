// An installed stack's pages (through a port forward) and its public links.
import { Copy, ExternalLink, KeyRound } from 'lucide-react';
import { Kube, Stacks } from '../../lib/api';
import { toast } from '../../lib/toast';
import { Button, IconButton } from '../../ui/Button';
import { bareAddress, offeredPages } from './logic';
import type { StackAccess, StackLink } from './types';

interface Where {
  cluster: string;
  namespace: string;
  stack: string;
}

async function openPage(w: Where, index: number, label: string) {
  try {
    const address: string = await Stacks.open(w.cluster, w.namespace, w.stack, index);
    toast.ok(`${label} is at ${address}`, 'Through a port forward, listed in the title bar.');
  } catch (e) {
    toast.error(`Could not open ${label}`, e);
  }
}

async function copyPassword(w: Where, index: number, label: string) {
  try {
    const secret: string = await Stacks.password(w.cluster, w.namespace, w.stack, index);
    await navigator.clipboard.writeText(secret);
    // The password itself goes nowhere but the clipboard.
    toast.ok(`Copied the password of ${label}`);
  } catch (e) {
    toast.error('Could not read the password', e);
  }
}

export function AccessButtons({ where, access, links, long = false }: { where: Where; access: StackAccess[]; links: StackLink[]; long?: boolean }) {
  const pages = offeredPages(access, links);
  if (!pages.length) return null;
  return (
    <span className="stack-access">
      {pages.map(({ page, index }) =>
        page.noOpen ? (
          <span key={index} className="muted small">{page.label}</span>
        ) : (
          <span key={index} className="stack-access-page">
            <Button size="sm" onClick={() => void openPage(where, index, page.label)}>
              {long ? `Open ${page.label}` : page.label}
            </Button>
            {(page.password || page.passwordSecret) && (
              <IconButton label={`Copy the password of ${page.label}`} icon={KeyRound} size={13}
                onClick={() => void copyPassword(where, index, page.label)} />
            )}
          </span>
        ),
      )}
    </span>
  );
}

export function StackLinks({ links }: { links: StackLink[] }) {
  if (!links.length) return null;
  return (
    <span className="stack-links">
      {links.map((l, i) =>
        l.copy ? (
          <button key={i} type="button" className="stack-link mono" title={`${l.label}: copy the address`}
            onClick={() =>
              void navigator.clipboard.writeText(l.url).then(
                () => toast.ok(`Copied the address of ${l.label}`, l.url),
                () => {},
              )
            }>
            {bareAddress(l.url)}
            <Copy size={12} aria-hidden />
          </button>
        ) : (
          <button key={i} type="button" className="stack-link mono" title={`Open ${l.url} in the browser`}
            onClick={() => void Promise.resolve().then(() => Kube.openURL(l.url)).catch(() => {})}>
            {bareAddress(l.url)}
            <ExternalLink size={12} aria-hidden />
          </button>
        ),
      )}
    </span>
  );
}
