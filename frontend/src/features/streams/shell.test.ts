import { describe, expect, it } from 'vitest';
import { INPUT_CALL_MAX, OutputDecoder, orderedInput, outputBytes } from './shell';

describe('shell input', () => {
  it('sends one call at a time, in order, with what was typed meanwhile together', async () => {
    const sent: string[] = [];
    const done: (() => void)[] = [];
    const input = orderedInput((t) => {
      sent.push(t);
      return new Promise<void>((r) => done.push(r));
    }, INPUT_CALL_MAX, 1);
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
  it('keeps several calls in flight, in order, and what comes while all travel goes together', async () => {
    const sent: string[] = [];
    const done: (() => void)[] = [];
    const input = orderedInput((t) => {
      sent.push(t);
      return new Promise<void>((r) => done.push(r));
    }, 3, 2);
    input('ab');
    input('cdefgh');
    input('i');
    // Two in flight: 'ab', then the first three of the rest; nothing more until one returns.
    expect(sent).toEqual(['ab', 'cde']);
    done.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(['ab', 'cde', 'fgh']);
    input('j');
    done.shift()!();
    done.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(['ab', 'cde', 'fgh', 'ij']);
  });
  it('goes on in order after calls that fail or throw while others are in flight', async () => {
    const sent: string[] = [];
    let n = 0;
    const input = orderedInput((t) => {
      n++;
      if (n === 2) throw new Error('not sent');
      sent.push(t);
      return n === 3 ? Promise.reject(new Error('the session ended')) : Promise.resolve();
    }, 1, 2);
    input('abcde');
    for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(['a', 'c', 'd', 'e']);
  });
  it('cuts a long paste into calls of at most the limit, never inside a character', async () => {
    const sent: string[] = [];
    const done: (() => void)[] = [];
    const input = orderedInput((t) => {
      sent.push(t);
      return new Promise<void>((r) => done.push(r));
    }, 4, 1);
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

describe('shell output', () => {
  const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
  const native = (t: string) => Uint8Array.from(atob(t), (c) => c.charCodeAt(0));
  for (const [name, from] of [['atob', undefined], ['the engine\'s decoder', native]] as const) {
    it(`decodes base64 to text, a character split across messages whole (${name})`, () => {
      const d = from ? new OutputDecoder(from) : new OutputDecoder(undefined);
      const euro = [0xe2, 0x82, 0xac];
      expect(d.push(b64([0x68, 0x69, euro[0]]))).toBe('hi');
      expect(d.push(b64(euro.slice(1)))).toBe('€');
      expect(d.push('not base64!')).toBe('');
      expect(d.push(b64([0xff, 0x41]))).toBe('\ufffdA');
    });
    it(`gives a message's bytes as they are, none for what is not base64 (${name})`, () => {
      expect([...outputBytes(b64([0x68, 0xe2, 0x82]), from)]).toEqual([0x68, 0xe2, 0x82]);
      expect(outputBytes('not base64!', from).length).toBe(0);
    });
  }
});

