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

// One sanitiser per link policy and result, each set up once: configuring it on every call
// costs more than sanitising a short block.
const purifiers = new Map<string, Purifier>();
function purify(withActions: boolean, fragment = false): Purifier {
  const key = `${withActions}${fragment}`;
  let p = purifiers.get(key);
  if (!p) {
    p = DOMPurify(window);
    p.setConfig({ ...(withActions ? { ALLOWED_URI_REGEXP: ACTION_URI } : {}), ...(fragment ? { RETURN_DOM_FRAGMENT: true } : {}) });
    purifiers.set(key, p);
  }
  return p;
}

export function renderMarkdown(text: string, withActions: boolean): string {
  const html = marked.parse(text ?? '') as string;
  return purify(withActions).sanitize(html) as string;
}

/**
 * Several texts, each rendered on its own into a block of the given class, sanitised in one
 * pass (each pass parses a document of its own, which costs more than a short block does), as
 * nodes ready to insert: written out and parsed again they would cost as much once more.
 */
export function renderMarkdownBlocks(texts: readonly string[], blockClass: string, withActions: boolean): DocumentFragment {
  const open = `<div class="${escapeHtml(blockClass)}">`;
  let html = '';
  for (const t of texts) html += `${open}${marked.parse(t ?? '') as string}</div>`;
  return purify(withActions, true).sanitize(html) as unknown as DocumentFragment;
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
