import { useMemo } from 'react';
import { Kube } from '../../lib/api';
import { classifyLink, renderMarkdown } from '../../lib/markdown';

interface MarkdownProps {
  text: string;
  onAction?: (href: string) => void;
  className?: string;
}

/** The only place the page inserts HTML: sanitised Markdown, with link clicks handled here. */
export function Markdown({ text, onAction, className = 'md' }: MarkdownProps) {
  const html = useMemo(() => renderMarkdown(text, !!onAction), [text, onAction]);
  const onClick = (e: React.MouseEvent) => {
    const a = (e.target as Element | null)?.closest?.('a');
    if (!a || !e.currentTarget.contains(a)) return;
    e.preventDefault();
    // The target as written, never resolved against the page's own address.
    const target = classifyLink(a.getAttribute('href'));
    if (target.kind === 'action') onAction?.(target.href);
    else if (target.kind === 'web') Promise.resolve().then(() => Kube.openURL(target.href)).catch(() => {});
  };
  const onAux = (e: React.MouseEvent) => {
    if ((e.target as Element | null)?.closest?.('a')) e.preventDefault();
  };
  return <div className={className} onClick={onClick} onAuxClick={onAux} dangerouslySetInnerHTML={{ __html: html }} />;
}
