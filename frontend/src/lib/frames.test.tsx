import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { useFirstFrames, useStages } from './frames';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let seen: number[] = [];
let frames: FrameRequestCallback[] = [];

beforeEach(() => {
  seen = [];
  frames = [];
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
  vi.stubGlobal('cancelAnimationFrame', (id: number) => {
    frames[id - 1] = () => {};
  });
});

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function Probe({ on, last, jump, afterPaint }: { on: boolean; last: number; jump?: boolean; afterPaint?: boolean }) {
  seen.push(useStages(on, last, jump, afterPaint));
  return null;
}

// Renders into the one root, made at the first render.
function show(el: ReturnType<typeof createElement>) {
  act(() => (root ??= createRoot(document.createElement('div'))).render(el));
}

const mount = (props: { on: boolean; last: number; jump?: boolean; afterPaint?: boolean }) => show(createElement(Probe, props));
const rerender = mount;

function frame() {
  const due = frames;
  frames = [];
  act(() => due.forEach((cb) => cb(0)));
}

const last = () => seen[seen.length - 1];

test('stages come in order, one a frame, and stop at the last', () => {
  mount({ on: true, last: 3 });
  expect(last()).toBe(0);
  const order = [last()];
  for (let i = 0; i < 5; i++) {
    frame();
    if (order[order.length - 1] !== last()) order.push(last());
  }
  expect(order).toEqual([0, 1, 2, 3]);
  expect(frames).toHaveLength(0);
});

test('after the paint, a stage comes in a task of its own, not in the frame\'s callbacks', () => {
  mount({ on: true, last: 1, afterPaint: true });
  frame();
  expect(last()).toBe(0);
  act(() => vi.advanceTimersByTime(0));
  expect(last()).toBe(1);
  frame();
  expect(last()).toBe(1);
});

test('without frames (a hidden page) the stages still come, from timers', () => {
  mount({ on: true, last: 2 });
  act(() => vi.advanceTimersByTime(100));
  expect(last()).toBe(1);
  act(() => vi.advanceTimersByTime(100));
  expect(last()).toBe(2);
});

test('a frame and the timer of the same stage advance it once', () => {
  mount({ on: true, last: 3 });
  act(() => vi.advanceTimersByTime(60));
  frame();
  expect(last()).toBe(1);
  // Past the first stage's timer: it went with its frame, and the second's is not due yet.
  act(() => vi.advanceTimersByTime(50));
  expect(last()).toBe(1);
  act(() => vi.advanceTimersByTime(50));
  expect(last()).toBe(2);
});

test('off goes back to 0 and on starts over; jump skips the steps', () => {
  mount({ on: true, last: 2 });
  frame();
  frame();
  expect(last()).toBe(2);
  rerender({ on: false, last: 2 });
  expect(last()).toBe(0);
  rerender({ on: true, last: 2 });
  expect(last()).toBe(0);
  frame();
  expect(last()).toBe(1);
  rerender({ on: false, last: 2 });
  rerender({ on: true, last: 2, jump: true });
  expect(last()).toBe(2);
});

test('unmounting between stages leaves nothing to run', () => {
  mount({ on: true, last: 3 });
  frame();
  const pending = frames;
  act(() => root!.unmount());
  root = null;
  const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
  pending.forEach((cb) => cb(0));
  act(() => vi.runAllTimers());
  expect(errors).not.toHaveBeenCalled();
  expect(vi.getTimerCount()).toBe(0);
  expect(last()).toBe(1);
});

test('the log body hook: lines that fit are drawn at once, overflowing ones in two frames', () => {
  const got: number[] = [];
  function Logs({ has, over }: { has: boolean; over: boolean }) {
    got.push(useFirstFrames(has, over));
    return null;
  }
  show(createElement(Logs, { has: true, over: false }));
  expect(got[got.length - 1]).toBe(2);
  show(createElement(Logs, { has: false, over: false }));
  expect(got[got.length - 1]).toBe(0);
  show(createElement(Logs, { has: true, over: true }));
  expect(got[got.length - 1]).toBe(0);
  frame();
  expect(got[got.length - 1]).toBe(1);
  frame();
  expect(got[got.length - 1]).toBe(2);
});
