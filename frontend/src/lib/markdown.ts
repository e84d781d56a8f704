// Markdown to safe HTML with private marked and DOMPurify instances: raw HTML is shown as
// text, and links are limited to web, mail and (for runbooks) the app's own action scheme.
import DOMPurify, { type DOMPurify as Purifier } from 'dompurify';
import { Marked } from 'marked';

export function escapeHtml(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

const marked = new Marked({
  gfm: true,
  breaks: true,
  async: false,
  renderer: {
    html({ text }) {
      return escapeHtml(text);
    },
  },
});

/** Link targets admitted when the view handles action links. */
export const ACTION_URI = /^(?:(?:https?|mailto|tarnwick):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i;

let purifier: Purifier | null = null;
function purify(): Purifier {
  if (!purifier) purifier = DOMPurify(window);
  return purifier;
}

export function renderMarkdown(text: string, withActions: boolean): string {
  const html = marked.parse(text ?? '') as string;
  const cfg = withActions ? { ALLOWED_URI_REGEXP: ACTION_URI } : {};
  return purify().sanitize(html, cfg) as string;
}

export type LinkTarget = { kind: 'action'; href: string } | { kind: 'web'; href: string } | { kind: 'none' };

/** What a click on a link with this target (as written in the HTML) does. */
export function classifyLink(href: string | null): LinkTarget {
  const h = href ?? '';
  const lower = h.toLowerCase();
  if (lower.startsWith('tarnwick:')) return { kind: 'action', href: h };
  if (lower.startsWith('http:') || lower.startsWith('https:') || lower.startsWith('mailto:')) {
    return { kind: 'web', href: h };
  }
  return { kind: 'none' };
}
