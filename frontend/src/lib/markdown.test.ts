import { classifyLink, renderMarkdown, renderMarkdownBlocks } from './markdown';

const html = (md: string, actions = false) => {
  const d = document.createElement('div');
  d.innerHTML = renderMarkdown(md, actions);
  return d;
};

test('GitHub Markdown with line breaks kept', () => {
  const d = html('one\ntwo\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~');
  expect(d.querySelector('p')!.innerHTML).toContain('<br>');
  expect(d.querySelector('table')).not.toBeNull();
  expect(d.querySelector('del')).not.toBeNull();
});

test.each([
  '<img src=x onerror="window.__pwned=1">',
  '<script>window.__pwned=1</script>',
  'inline <b onclick="x()">bold</b> text',
  '<div>\n<a href="javascript:alert(1)">x</a>\n</div>',
])('raw HTML is shown as text: %s', (md) => {
  const d = html(md, true);
  expect(d.querySelectorAll('img,script,b,div,a').length).toBe(0);
  expect(d.textContent).toContain('<');
});

test.each([
  ['[x](javascript:alert(1))', false, null],
  ['[x](JAVASCRIPT:alert(1))', true, null],
  ['[x](data:text/html,hi)', true, null],
  ['[x](https://example.com/a)', false, 'https://example.com/a'],
  ['[x](HTTPS://example.com)', true, 'HTTPS://example.com'],
  ['[x](mailto:a@b.c)', false, 'mailto:a@b.c'],
  ['[x](tarnwick:restart?kind=Deployment&name=web)', true, 'tarnwick:restart?kind=Deployment&name=web'],
  ['[x](tarnwick:restart)', false, null],
  ['[x](ftp://host/file)', false, 'ftp://host/file'],
  ['[x](ftp://host/file)', true, null],
  ['[x](../relative)', true, '../relative'],
  ['[x](#anchor)', true, '#anchor'],
])('link %s (actions %s) keeps %s', (md, actions, href) => {
  const a = html(md, actions).querySelector('a')!;
  expect(a).not.toBeNull();
  expect(a.getAttribute('href')).toBe(href);
});

test.each([
  ['tarnwick:restart', 'action'], ['TarnWick:x', 'action'], ['http://a', 'web'], ['HTTPS://a', 'web'],
  ['Mailto:a@b', 'web'], ['ftp://x', 'none'], ['javascript:x', 'none'], ['', 'none'], [null, 'none'], ['/rel', 'none'],
])('a click on %s is %s', (href, kind) => {
  expect(classifyLink(href).kind).toBe(kind);
});

test('the private instances leave the global ones alone', async () => {
  const { marked } = await import('marked');
  expect(marked.parse('<b>x</b>')).toContain('<b>x</b>');
});

test('blocks rendered together: one element each, as each renders alone, and as safe', () => {
  const texts = ['**a** <b onclick="x()">raw</b>\n\n', '| a |\n|---|\n| 1 |\n\n', '[x](tarnwick:restart) [y](javascript:alert(1)) [z](https://example.com)'];
  const d = document.createElement('div');
  d.append(renderMarkdownBlocks(texts, 'md asst-md', false));
  const blocks = [...d.children];
  expect(blocks.map((b) => b.className)).toEqual(['md asst-md', 'md asst-md', 'md asst-md']);
  blocks.forEach((b, i) => expect(b.innerHTML).toBe(renderMarkdown(texts[i], false)));
  expect(d.querySelectorAll('b,script').length).toBe(0);
  expect(d.textContent).toContain('<b onclick="x()">raw</b>');
  expect([...d.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual([null, null, 'https://example.com']);
});
