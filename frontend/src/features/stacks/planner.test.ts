import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Planner } from './planner';

type Gate = { req: number; resolve: (v: string) => void; reject: (e: unknown) => void };

function setup() {
  const asked: Gate[] = [];
  const answers: [string, number][] = [];
  const errors: unknown[] = [];
  const p = new Planner<number, string>(
    (req) => new Promise((resolve, reject) => asked.push({ req, resolve, reject })),
    (r, req) => answers.push([r, req]),
    (e) => errors.push(e),
  );
  return { p, asked, answers, errors };
}
const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

describe('the planner', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('asks at once, then 300 ms after the last change', async () => {
    const { p, asked } = setup();
    p.now(1);
    await flush();
    expect(asked.map((a) => a.req)).toEqual([1]);
    p.later(2);
    await vi.advanceTimersByTimeAsync(200);
    p.later(3);
    await vi.advanceTimersByTimeAsync(299);
    expect(asked.map((a) => a.req)).toEqual([1]);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked.map((a) => a.req)).toEqual([1, 3]);
  });

  it('drops an answer that comes after a newer request, errors too', async () => {
    const { p, asked, answers, errors } = setup();
    p.now(1);
    p.now(2);
    await flush();
    asked[1].resolve('second');
    asked[0].resolve('first');
    asked[0].reject(new Error('late'));
    await flush();
    expect(answers).toEqual([['second', 2]]);
    expect(errors).toEqual([]);
  });

  it('hears nothing once stopped, and sends nothing waiting', async () => {
    const { p, asked, answers } = setup();
    p.now(1);
    p.later(2);
    await flush();
    p.stop();
    asked[0].resolve('x');
    await vi.advanceTimersByTimeAsync(1000);
    expect(asked.length).toBe(1);
    expect(answers).toEqual([]);
  });
});
