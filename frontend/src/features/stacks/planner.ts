// The run form's plans: one at once, later ones a while after the last change; only the
// newest request's answer counts, and a stopped planner hears nothing more.
export class Planner<Req, Res> {
  private seq = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;

  constructor(
    private readonly ask: (req: Req) => Promise<Res>,
    private readonly onAnswer: (res: Res, req: Req) => void,
    private readonly onError: (e: unknown) => void,
    private readonly delayMs = 300,
  ) {}

  now(req: Req) {
    this.cancelTimer();
    this.send(req);
  }

  later(req: Req) {
    this.cancelTimer();
    if (this.stopped) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.send(req);
    }, this.delayMs);
  }

  stop() {
    this.stopped = true;
    this.cancelTimer();
  }

  private send(req: Req) {
    if (this.stopped) return;
    const n = ++this.seq;
    const current = () => n === this.seq && !this.stopped;
    Promise.resolve()
      .then(() => this.ask(req))
      .then(
        (r) => {
          if (current()) this.onAnswer(r, req);
        },
        (e) => {
          if (current()) this.onError(e);
        },
      );
  }

  private cancelTimer() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
