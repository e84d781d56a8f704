import { memo, useLayoutEffect, useMemo, useRef } from 'react';
import { Kube } from '../../lib/api';
import { classifyLink, renderMarkdown, renderMarkdownBlocks } from '../../lib/markdown';

interface MarkdownProps {
  text: string;
  onAction?: (href: string) => void;
  className?: string;
}

function linkHandlers(onAction: ((href: string) => void) | undefined) {
  const onClick = (e: React.MouseEvent) => {
    const a = (e.target as Element | null)?.closest?.('a');
    if (!a || !e.currentTarget.contains(a)) return;
    e.preventDefault();
    // The target as written, never resolved against the page's own address.
    const target = classifyLink(a.getAttribute('href'));
    if (target.kind === 'action') onAction?.(target.href);
    else if (target.kind === 'web') Promise.resolve().then(() => Kube.openURL(target.href)).catch(() => {});
  };
  const onAuxClick = (e: React.MouseEvent) => {
    if ((e.target as Element | null)?.closest?.('a')) e.preventDefault();
  };
  return { onClick, onAuxClick };
}

/** The only place the page inserts HTML: sanitised Markdown, with link clicks handled here. */
export function Markdown({ text, onAction, className = 'md' }: MarkdownProps) {
  const html = useMemo(() => renderMarkdown(text, !!onAction), [text, onAction]);
  return <div className={className} {...linkHandlers(onAction)} dangerouslySetInnerHTML={{ __html: html }} />;
}

interface MarkdownBlocksProps {
  /** Never changed once drawn: the blocks are rendered and sanitised once. */
  texts: readonly string[];
  /** The class of each block's element, as Markdown's `className`. */
  blockClass?: string;
  className?: string;
}

/**
 * Texts drawn as Markdown would draw each of them, one after the other, in one element: a long
 * text cut into blocks is sanitised in a few passes rather than one per block. Without a link
 * handler, so the app's own links stay inert.
 */
export const MarkdownBlocks = memo(function MarkdownBlocks({ texts, blockClass = 'md', className }: MarkdownBlocksProps) {
  const nodes = useMemo(() => renderMarkdownBlocks(texts, blockClass, false), [texts, blockClass]);
  const ref = useRef<HTMLDivElement>(null);
  // The sanitised nodes move in once; a fragment already moved is empty.
  useLayoutEffect(() => {
    if (nodes.firstChild) ref.current!.replaceChildren(nodes);
  }, [nodes]);
  return <div ref={ref} className={className} {...linkHandlers(undefined)} />;
});
