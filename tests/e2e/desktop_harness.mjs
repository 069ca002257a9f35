// Helpers of the desktop-control end-to-end test: a private Xvfb, the real shell with its test
// hook, a runner wrapper that reports the bridge variables the shell hands it, a recording
// stand-in for xdg-open, xdotool queries and an xev window that reports what reaches it.
import { execFile, spawn } from 'node:child_process';
import { existsSync, readlinkSync, realpathSync } from 'node:fs';
import { chmod, mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';

import { followJsonLines, processRunning } from './harness.mjs';

// A bound on waits for what must happen, not a measure: the first page of a WebKit window can
// take tens of seconds on a small machine running other tests at once.
export const WAIT_MS = 60000;

// Quotes one text as a single word for /bin/sh.
function shWord(text) {
  return `'${String(text).replaceAll("'", `'\\''`)}'`;
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// `promise`'s value, or null when it takes longer than `ms` (the timer never outlives it).
export async function within(promise, ms) {
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), ms)));
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Resolves with check()'s first truthy value, polling every 50 ms; rejects after `timeoutMs`
// with `what` and the last value seen.
export async function until(check, what, timeoutMs = WAIT_MS) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
    } catch (error) {
      last = error;
    }
    if (last && !(last instanceof Error)) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    await delay(50);
  }
}

function exitOf(proc) {
  return new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
}

async function killAndWait(proc, exited) {
  if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
  await exited;
}

// Whether `pid` still runs `program` (a pid freed by its exit may go to another process).
function runs(pid, program) {
  try {
    return processRunning(pid) && readlinkSync(`/proc/${pid}/exe`) === realpathSync(program);
  } catch {
    return false;
  }
}

// Gives the process `pid` running `program` (one this test started) a few seconds to end, then
// kills it.
export async function stopProcess(pid, program, graceMs = 5000) {
  if (!pid) return;
  const end = Date.now() + graceMs;
  while (runs(pid, program) && Date.now() < end) await delay(50);
  if (runs(pid, program)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // gone meanwhile
    }
  }
}

// Whether `program` can be found on PATH.
export function haveProgram(program) {
  return new Promise((resolve) => {
    execFile('sh', ['-c', `command -v ${shWord(program)}`], (error) => resolve(!error));
  });
}

// Why a display test cannot run here (no DISPLAY, no shell binary, a program missing), or false.
export async function displaySkipReason(shellBin, programs) {
  if (!process.env.DISPLAY) return 'DISPLAY is not set (run under Xvfb)';
  if (!existsSync(shellBin)) return `no shell at ${shellBin}`;
  for (const program of programs) {
    if (!(await haveProgram(program))) return `${program} is not installed`;
  }
  return false;
}

// An Xvfb of its own (so no other test moves this pointer or steals this focus); it picks a
// free display number and writes it to fd 3 once it accepts clients.
export async function startXvfb({ width, height }) {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const exited = exitOf(proc);
  let stderr = '';
  proc.stderr.on('data', (chunk) => (stderr += chunk));
  let number = '';
  const ready = new Promise((resolve) => {
    proc.stdio[3].on('data', (chunk) => {
      number += chunk;
      if (number.includes('\n')) resolve(number.trim());
    });
  });
  const display = await within(Promise.race([ready, exited.then(() => null)]), WAIT_MS);
  if (!display) {
    await killAndWait(proc, exited);
    throw new Error(`Xvfb did not start: ${stderr}`);
  }
  return { display: `:${display}`, stop: () => killAndWait(proc, exited) };
}

// Runs an X client tool to its end; resolves { code, stdout } (never rejects on a non-zero exit).
export function runX(display, program, args, timeoutMs = 10000) {
  return new Promise((resolve) => {
    execFile(program, args, { env: { ...process.env, DISPLAY: display }, timeout: timeoutMs }, (error, stdout, stderr) => {
      resolve({ code: error ? (typeof error.code === 'number' ? error.code : -1) : 0, stdout, stderr });
    });
  });
}

export async function pointerLocation(display) {
  const { stdout } = await runX(display, 'xdotool', ['getmouselocation', '--shell']);
  const value = (name) => Number((stdout.match(new RegExp(`^${name}=(-?\\d+)$`, 'm')) || [])[1]);
  return { x: value('X'), y: value('Y') };
}

// Ids of the mapped windows whose name matches `pattern` (an xdotool regular expression).
export async function visibleWindows(display, pattern) {
  const { code, stdout } = await runX(display, 'xdotool', ['search', '--onlyvisible', '--name', pattern]);
  return code === 0 ? stdout.split('\n').filter(Boolean) : [];
}

// A folder with `runner/velmoran-node` for VELMORAN_RESOURCE_DIR: it writes its pid and the
// bridge address and token the shell passed into `bridge.txt` (owner-only), then becomes the
// real runner (same pid).
export async function runnerResourceDir(root, nodeBin) {
  const dir = path.join(root, 'resources');
  await mkdir(path.join(dir, 'runner'), { recursive: true });
  const report = path.join(root, 'bridge.txt');
  const script = `#!/bin/sh
umask 077
printf '%s\\n%s\\n%s\\n' "$$" "\${VELMORAN_DESKTOP_BRIDGE_URL-}" "\${VELMORAN_DESKTOP_BRIDGE_TOKEN-}" > ${shWord(`${report}.part`)}
mv ${shWord(`${report}.part`)} ${shWord(report)}
exec ${shWord(nodeBin)} "$@"
`;
  const wrapper = path.join(dir, 'runner', 'velmoran-node');
  await writeFile(wrapper, script);
  await chmod(wrapper, 0o700);
  const parse = (text) => {
    const [pid, url, token] = text.split('\n');
    return { pid: Number(pid), url, token };
  };
  return {
    dir,
    // What the runner was given, once it has started.
    async bridge() {
      return parse(await until(() => readFile(report, 'utf8').catch(() => ''), 'the runner start'));
    },
    // The runner's pid if it has started (for clean-up), else null.
    async pid() {
      const text = await readFile(report, 'utf8').catch(() => '');
      return text ? parse(text).pid : null;
    },
  };
}

// A folder to put first on PATH whose `xdg-open` records each call's arguments (NUL-separated,
// one file per call) instead of opening anything.
export async function fakeOpener(root) {
  const bin = path.join(root, 'bin');
  const calls = path.join(root, 'opened');
  await mkdir(bin, { recursive: true });
  await mkdir(calls, { recursive: true });
  const script = `#!/bin/sh
f=$(mktemp ${shWord(path.join(calls, 'call.XXXXXX'))}) || exit 1
printf '%s\\0' "$@" > "$f"
mv "$f" "$f.args"
`;
  await writeFile(path.join(bin, 'xdg-open'), script);
  await chmod(path.join(bin, 'xdg-open'), 0o755);
  return {
    bin,
    // Argument lists of the calls so far.
    async calls() {
      const names = (await readdir(calls)).filter((n) => n.endsWith('.args'));
      const lists = [];
      for (const name of names) {
        const text = await readFile(path.join(calls, name), 'utf8');
        lists.push(text.split('\0').slice(0, -1));
      }
      return lists;
    },
  };
}

// The shell's environment in a test: `home`'s folders, the test hook, no keyring (the token takes
// the owner-only file form) and nothing of this process's own node or bridge. `extra` adds to
// and overrides it; a value of undefined removes the name.
export function shellEnv(home, extra = {}) {
  const env = {
    ...process.env,
    ...home.env,
    VELMORAN_TEST_HOOK: '1',
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/velmoran-test-bus',
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    ...extra,
  };
  for (const name of ['VELMORAN_NODE_CONFIG', 'VELMORAN_DESKTOP_BRIDGE_URL', 'VELMORAN_DESKTOP_BRIDGE_TOKEN']) delete env[name];
  for (const [name, value] of Object.entries(env)) if (value === undefined) delete env[name];
  return env;
}

// Shell settings in `home` paired as the node home `nodeHome` is, so the shell starts the runner
// against that node's office; resolves with the settings folder.
export async function writePairedSettings(home, nodeHome) {
  const paired = JSON.parse(await readFile(nodeHome.configPath, 'utf8'));
  const dir = path.join(home.env.XDG_CONFIG_HOME, 'app.velmoran.desktop');
  await mkdir(dir, { recursive: true });
  const settings = { panel_url: paired.panelUrl, device_id: paired.deviceId, token: paired.token, work_root: path.join(home.root, 'work') };
  await writeFile(path.join(dir, 'ayarlar.json'), JSON.stringify(settings));
  return { dir, paired };
}

// The real shell with its test hook: JSON lines on stdout, `evaluate` runs a script in a window.
export function startShell(shellBin, env) {
  const proc = spawn(shellBin, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (chunk) => (stderr += chunk));
  const log = followJsonLines(proc.stdout, {
    keepText: false,
    timeoutMs: WAIT_MS,
    timeoutError: ({ lines }) => new Error(`shell: no matching line; seen ${JSON.stringify(lines)}\nstderr: ${stderr}`),
  });
  const exited = exitOf(proc);
  let nextId = 1;
  const shell = {
    proc,
    exited,
    stderr: () => stderr,
    // `after`: the first line to look at (shell.lineCount() before the step that is awaited).
    waitFor: (match, timeoutMs = WAIT_MS, after = 0) => log.waitFor(match, { timeoutMs, after }),
    lineCount: () => log.lines.length,
    async evaluate(script, label = 'main') {
      const id = nextId++;
      proc.stdin.write(`${JSON.stringify({ id, label, eval: script })}\n`);
      const reply = await shell.waitFor((l) => l.event === 'eval' && l.id === id);
      if (!reply.ok) throw new Error(reply.error);
      return reply.value;
    },
    // Evaluates until `accept` takes the value.
    async poll(script, accept, timeoutMs = WAIT_MS) {
      const end = Date.now() + timeoutMs;
      let last;
      while (Date.now() < end) {
        last = await shell.evaluate(script);
        if (accept(last)) return last;
        await delay(100);
      }
      throw new Error(`page never matched; last ${JSON.stringify(last)}`);
    },
    close(label = 'main') {
      proc.stdin.write(`${JSON.stringify({ id: nextId++, close: label })}\n`);
    },
    tray(id) {
      proc.stdin.write(`${JSON.stringify({ id: nextId++, tray: id })}\n`);
    },
    // The tray's quit, and a kill when the shell has not ended within `graceMs`.
    async quit(graceMs = 10000) {
      shell.tray('quit');
      if (!(await within(exited, graceMs))) await shell.stop();
    },
    stop: () => killAndWait(proc, exited),
  };
  return shell;
}

// Text of one keysym as xev names it: Latin-1 keysyms are their code point, others carry the
// code point above 0x1000000.
function keysymText(sym) {
  if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) return String.fromCodePoint(sym);
  if (sym >= 0x1000100 && sym <= 0x110ffff) return String.fromCodePoint(sym - 0x1000000);
  return '';
}

// An xev window named `name` at `geometry`; it reports the key presses and button presses that
// reach it.
export function startXev(display, name, geometry) {
  const proc = spawn('xev', ['-name', name, '-geometry', geometry, '-event', 'keyboard', '-event', 'button'], {
    env: { ...process.env, DISPLAY: display },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const exited = exitOf(proc);
  let out = '';
  proc.stdout.on('data', (chunk) => (out += chunk));
  const blocks = (kind) => out.split(/\n(?=\S)/).filter((b) => b.startsWith(`${kind} event`));
  return {
    pid: proc.pid,
    // The window's id once it is mapped.
    async window() {
      const ids = await until(() => visibleWindows(display, `^${name}$`).then((w) => w.length && w), `xev window ${name}`);
      return ids[0];
    },
    // Key presses seen so far.
    pressCount: () => blocks('KeyPress').length,
    // The text typed into the window after the first `from` key presses (modifiers add nothing).
    typed(from = 0) {
      return blocks('KeyPress')
        .slice(from)
        .map((b) => keysymText(parseInt((b.match(/\(keysym (0x[0-9a-f]+),/) || [])[1], 16)))
        .join('');
    },
    // keycode/keysym of every key press, for failure messages.
    keys() {
      return blocks('KeyPress').map((b) => (b.match(/keycode (\d+) \(keysym (0x[0-9a-f]+)/) || []).slice(1).join('/'));
    },
    // Root coordinates and button of every button press.
    presses() {
      return blocks('ButtonPress').map((b) => {
        const m = b.match(/root:\((-?\d+),(-?\d+)\),[\s\S]*?button (\d+)/);
        return m ? { x: Number(m[1]), y: Number(m[2]), button: Number(m[3]) } : null;
      });
    },
    stop: () => killAndWait(proc, exited),
  };
}

// Reads width and height from a PNG's IHDR chunk, or null when the bytes are no PNG.
export function pngSize(bytes) {
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (bytes.length < 24 || !bytes.subarray(0, 8).equals(signature)) return null;
  if (bytes.subarray(12, 16).toString('latin1') !== 'IHDR') return null;
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}
