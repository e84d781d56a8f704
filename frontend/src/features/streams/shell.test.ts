import { describe, expect, it } from 'vitest';
import { orderedInput } from './shell';

describe('shell input', () => {
  it('sends one call at a time, in order, with what was typed meanwhile together', async () => {
    const sent: string[] = [];
    const done: (() => void)[] = [];
    const input = orderedInput((t) => {
      sent.push(t);
      return new Promise<void>((r) => done.push(r));
    });
    for (const k of ['e', 'c', 'h', 'o']) input(k);
    expect(sent).toEqual(['e']);
    done.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(['e', 'cho']);
    input('\r');
    done.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(['e', 'cho', '\r']);
  });
  it('cuts a long paste into calls of at most the limit, never inside a character', async () => {
    const sent: string[] = [];
    const done: (() => void)[] = [];
    const input = orderedInput((t) => {
      sent.push(t);
      return new Promise<void>((r) => done.push(r));
    }, 4);
    input('ab');
    input('cd😀ef');
    input('g');
    for (let i = 0; i < 10 && done.length > 0; i++) {
      done.shift()!();
      await new Promise((r) => setTimeout(r, 0));
    }
    expect(sent).toEqual(['ab', 'cd😀', 'efg']);
    expect(sent.join('')).toBe('abcd😀efg');
    for (const t of sent) expect(t.length).toBeLessThanOrEqual(4);
  });
  it('goes on after a failed call', async () => {
    const sent: string[] = [];
    let n = 0;
    const input = orderedInput(async (t) => {
      sent.push(t);
      if (n++ === 0) throw new Error('closed');
    });
    input('a');
    input('b');
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(['a', 'b']);
  });
});
