import { describe, expect, it } from 'vitest';
import { blockTexts, cut, noBlocks } from './blocks';

const whole = (t: string) => blockTexts(cut(noBlocks(), t));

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
      let b = noBlocks();
      for (let i = step; i < doc.length + step; i += step) b = cut(b, doc.slice(0, i));
      expect(blockTexts(b)).toEqual(whole(doc));
    }
  });

  it('a different text starts over', () => {
    const b = cut(noBlocks(), 'one\n\ntwo\n\n');
    expect(blockTexts(cut(b, 'other\n\nthing\n'))).toEqual(['other\n\n', 'thing\n']);
  });

  it('an unclosed fence keeps the rest in one block', () => {
    expect(whole('a\n\n```\nx\n\ny\n')).toEqual(['a\n\n', '```\nx\n\ny\n']);
  });
});
