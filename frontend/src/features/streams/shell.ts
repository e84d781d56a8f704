// The Shell tab's rules without the terminal: commands, session ids, the output decoder and
// the start-up size sending.

export const shellChoices: { value: string; label: string }[] = [
  { value: 'auto', label: 'bash, else sh' },
  { value: '/bin/sh', label: '/bin/sh' },
  { value: '/bin/bash', label: '/bin/bash' },
  { value: '/bin/ash', label: '/bin/ash' },
  { value: '/busybox/sh', label: '/busybox/sh' },
];

/** The command sent for a choice: empty lets the back end try bash, then sh. */
export function shellCommand(choice: string): string[] {
  return choice === 'auto' ? [] : [choice];
}

export function sessionId(): string {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

type FromBase64 = (text: string) => Uint8Array;

// The engine's own decoder where it has one (WebKitGTK and Chromium do): about ten times as
// fast as atob and a loop over its characters, which took most of the page's time in a
// large paste's echo.
const nativeFromBase64 = (Uint8Array as unknown as { fromBase64?: FromBase64 }).fromBase64;

function atobBytes(b64: string): Uint8Array {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

/**
 * One base64 message's bytes, none when it is not base64. The terminal takes them as they are
 * and keeps a UTF-8 character split across two messages for the next, so the text decoder's
 * pass and a string of each message are saved.
 */
export function outputBytes(b64: string, fromBase64: FromBase64 | undefined = nativeFromBase64): Uint8Array {
  try {
    return fromBase64 ? fromBase64.call(Uint8Array, b64) : atobBytes(b64);
  } catch {
    return new Uint8Array(0);
  }
}

/**
 * Turns base64 messages into text. The decoder keeps an unfinished UTF-8 character for the next
 * message, so a character split across two messages comes out once, whole.
 */
export class OutputDecoder {
  private readonly d = new TextDecoder('utf-8');
  constructor(private readonly fromBase64: FromBase64 | undefined = nativeFromBase64) {}
  push(b64: string): string {
    return this.d.decode(outputBytes(b64, this.fromBase64), { stream: true });
  }
}

export const RESIZE_EVERY_MS = 300;
export const RESIZE_FOR_MS = 5_000;

/**
 * Sends the terminal's size every 300 ms until one send succeeded (the session may not be
 * registered yet), for at most 5 s; returns a stop function.
 */
export function sendSizeUntilTaken(send: () => Promise<unknown>, onTaken: () => void): () => void {
  let stopped = false;
  let tries = 0;
  const max = Math.floor(RESIZE_FOR_MS / RESIZE_EVERY_MS);
  let timer: ReturnType<typeof setTimeout> | null = null;
  const attempt = () => {
    timer = null;
    if (stopped) return;
    tries++;
    send().then(
      () => {
        if (stopped) return;
        stopped = true;
        onTaken();
      },
      () => {
        if (!stopped && tries < max) timer = setTimeout(attempt, RESIZE_EVERY_MS);
      },
    );
  };
  timer = setTimeout(attempt, RESIZE_EVERY_MS);
  return () => {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
  };
}

/** The most text one input call carries: a paste of many megabytes goes in pieces of this. */
export const INPUT_CALL_MAX = 1 << 20;

/**
 * Calls in flight at once. The back end runs one session's input calls in the order they were
 * sent, so several may travel together: a paste's next piece is already there when the one
 * before it was taken, instead of a round trip through the page after each. With pieces of
 * INPUT_CALL_MAX, at most this many megabytes wait for the back end.
 */
export const INPUT_IN_FLIGHT = 4;

/**
 * Keystrokes in order: at most `inFlight` calls at a time, what was typed while all of them
 * travel sent together after, at most `max` UTF-16 units a call (never between the two halves
 * of a character). A failed call is forgotten; what follows still goes.
 */
export function orderedInput(
  send: (text: string) => Promise<unknown>,
  max = INPUT_CALL_MAX,
  inFlight = INPUT_IN_FLIGHT,
): (text: string) => void {
  const pending: string[] = [];
  let busy = 0;
  const next = (): string => {
    let text = '';
    while (pending.length > 0 && text.length < max) {
      const room = max - text.length;
      const head = pending[0];
      if (head.length <= room) {
        text += head;
        pending.shift();
        continue;
      }
      let cut = room;
      const c = head.charCodeAt(cut - 1);
      if (c >= 0xd800 && c <= 0xdbff) cut--;
      if (cut === 0 && text === '') cut = Math.min(2, head.length);
      text += head.slice(0, cut);
      pending[0] = head.slice(cut);
      break;
    }
    return text;
  };
  const flush = () => {
    while (busy < inFlight && pending.length > 0) {
      busy++;
      let sent: Promise<unknown>;
      try {
        sent = send(next());
      } catch (e) {
        sent = Promise.reject(e);
      }
      sent
        .catch(() => {})
        .finally(() => {
          busy--;
          flush();
        });
    }
  };
  return (text) => {
    if (text) pending.push(text);
    flush();
  };
}
