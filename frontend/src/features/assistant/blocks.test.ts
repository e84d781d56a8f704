import { describe, expect, it } from 'vitest';
import { blockTexts, feed, GROUP, noBlocks } from './blocks';

const whole = (t: string) => {
  const b = noBlocks();
  feed(b, t);
  return blockTexts(b);
};

const doc = [
  '# Title', '', 'A paragraph', 'on two lines.', '', '```sh', 'kubectl get pods', '', 'echo done', '```', '',
  '| a | b |', '|---|---|', '| 1 | 2 |', '', '- one', '', '  still one', '- two', '', '    indented code', '', 'End.', '',
].join('\n');

describe('cutting Markdown into blocks', () => {
  it('cuts at blank lines before a line in the first column, never inside a fence or an indented line', () => {
    expect(whole(doc)).toEqual([
      '# Title\n\n', 'A paragraph\non two lines.\n\n', '```sh\nkubectl get pods\n\necho done\n```\n\n',
      '| a | b |\n|---|---|\n| 1 | 2 |\n\n', '- one\n\n  still one\n- two\n\n    indented code\n\n', 'End.\n',
    ]);
  });

  it('the blocks always join to the text', () => {
    for (const t of [doc, '', 'a', '\n\n\nx\n\n', '~~~\n\nx\n~~~~\n\ny']) expect(whole(t).join('')).toBe(t);
  });

  it('a text that grows piece by piece is cut as the whole text is', () => {
    for (const step of [1, 3, 7, 50]) {
      const b = noBlocks();
      for (let i = 0; i < doc.length; i += step) feed(b, doc.slice(i, i + step));
      expect(blockTexts(b)).toEqual(whole(doc));
    }
  });

  it('full groups keep their identity; only the last one changes', () => {
    const b = noBlocks();
    feed(b, 'p\n\n'.repeat(GROUP + 3));
    const first = b.groups[0];
    expect(b.groups.map((g) => g.length)).toEqual([GROUP, 2]);
    feed(b, 'q\n\nr');
    expect(b.groups[0]).toBe(first);
    expect(b.groups.map((g) => g.length)).toEqual([GROUP, 4]);
    expect(b.open).toBe('r');
  });

  it('an unclosed fence keeps the rest in one block', () => {
    expect(whole('a\n\n```\nx\n\ny\n')).toEqual(['a\n\n', '```\nx\n\ny\n']);
  });
});
