// The assistant in the real window (run through xvfb-run): Ctrl+J opens the panel, the settings
// dialog keeps the key in gnome-keyring on a private session bus (secret-tool reads it back),
// and an answer of the fake Messages API streams into the panel.
//   node assistant_window.mjs <tarnwick_windowdriver> <fakemessages>
// The script starts its own session bus and keyring in a private HOME and runs again inside.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { tempDir, removeDir, check, failed, equal, assert, sleep, until, startDriver } from './lib.mjs';
import { Answer } from './page/assistant_stream.mjs';

const [driverPath, messagesPath] = process.argv.slice(2).map((p) => resolve(p));
const self = fileURLToPath(import.meta.url);

if (!process.env.TW_KEYRING_CHILD) {
  const home = tempDir('tw-assistant-window-');
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local/share'), TW_KEYRING_CHILD: '1', TW_HOME: home };
  const r = spawnSync('dbus-run-session', ['--', 'sh', '-c',
    'printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$0" "$@"',
    process.execPath, self, driverPath, messagesPath], { env, stdio: 'inherit', cwd: home });
  removeDir(home);
  process.exit(r.status ?? 1);
}

const home = process.env.TW_HOME;
const children = [];


const KEY = 'window-key-7f3a9c';

try {
  mkdirSync(join(home, 'run'), { recursive: true, mode: 0o700 });
  const env = { ...process.env, ASAN_OPTIONS: 'detect_leaks=0', NO_AT_BRIDGE: '1',
    XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: join(home, 'run'), KUBECONFIG: join(home, 'kubeconfig') };
  const script = join(home, 'messages.json');
  writeFileSync(script, JSON.stringify([
    new Answer().text(['## Health\n\n', 'All **good**', ' here.\n\n', '| a | b |\n|---|---|\n| 1 | 2 |\n']).end('end_turn', 40).reply(),
  ]));
  const fake = spawn(messagesPath, [script], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(fake);
  let addr = '';
  fake.stdout.on('data', (c) => (addr ||= String(c).trim()));
  await until(() => addr, 20000, 'the fake Messages API');

  const w = startDriver(driverPath, env, children);
  const seen = (js, what) => until(async () => w.eval(`return !!(${js});`), 20000, what);
  // Types into a React input as a user would: the native setter, then an input event.
  const type = (sel, value) => w.eval(`const el = document.querySelector(${JSON.stringify(sel)});
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, ${JSON.stringify(value)});
    el.dispatchEvent(new Event('input', { bubbles: true })); return 1;`);
  const click = (sel, text) => w.eval(`const b = [...document.querySelectorAll(${JSON.stringify(sel)})].find((e) => ${text ? `e.textContent.trim() === ${JSON.stringify(text)}` : 'true'});
    if (!b) throw new Error('no ' + ${JSON.stringify(`${sel} ${text ?? ''}`)}); b.click(); return 1;`);

  await check('Ctrl+J opens the panel in the window', async () => {
    equal(await w.ready(), 'ready', 'first line');
    await seen("document.querySelector('.titlebar .asst-btn')", 'the title bar');
    await w.eval("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'j', code: 'KeyJ', ctrlKey: true, bubbles: true })); return 1;");
    await seen("document.querySelector('.asst-panel')", 'the panel');
    await seen("document.querySelector('.asst-panel')?.textContent.includes('Connect the assistant to Claude')", 'the set-up state');
  });

  await check('the dialog keeps the key in gnome-keyring, which secret-tool reads', async () => {
    await click('.asst-panel button', 'Set up');
    await seen("document.querySelector('.asst-settings input[type=password]')", 'the dialog');
    await type(".asst-settings input[placeholder='my-resource']", `${addr}/anthropic/v1/messages`);
    await type('.asst-settings input[type=password]', KEY);
    await click('.asst-settings .modal-foot button', 'Save');
    await seen("!document.querySelector('.asst-settings')", 'the dialog to close');
    const stored = execFileSync('secret-tool', ['lookup', 'key', 'assistant-foundry-api-key'], { encoding: 'utf8' });
    equal(stored, KEY, 'the key in the keyring');
    assert(!w.stderr().includes(KEY), 'the key in the log');
  });

  await check('a streamed answer renders in the panel', async () => {
    await seen("!document.querySelector('.asst-panel textarea').disabled", 'a configured box');
    await type('.asst-panel textarea', 'How is it going?');
    await w.eval("document.querySelector('.asst-panel textarea').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return 1;");
    await seen("document.querySelector('.asst-turn.assistant .asst-tokens')", 'the answer to end');
    // A finished piece is drawn as Markdown in a frame after it is seen on screen, which a
    // busy machine can put off past the end of the answer.
    await seen("document.querySelector('.asst-turn.assistant h2') && document.querySelector('.asst-turn.assistant strong')", 'the Markdown drawn');
    const md = await w.eval("const t = document.querySelector('.asst-turn.assistant'); return [t.querySelector('h2')?.textContent, t.querySelector('strong')?.textContent, t.querySelectorAll('table td').length];");
    equal(JSON.stringify(md), JSON.stringify(['Health', 'good', 2]), 'the Markdown');
  });
} catch (e) {
  console.error(e);
  process.exitCode = 1;
} finally {
  for (const c of children.reverse()) { try { c.kill('SIGTERM'); } catch { /* gone */ } }
  await sleep(300);
}
if (failed()) process.exitCode = 1;
