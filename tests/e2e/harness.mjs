// Shared helpers of the end-to-end tests: the local office and the built velmoran-node, each a
// child process whose JSON output lines are collected and can be waited for; office calls that
// wait for their result; a node linked with a fresh office; a fake browser extension.
//
//   const office = await startOffice({ codes: ['ABC'] });
//   const home = await makeNodeHome();
//   await runNode(['pair', '--url', office.url, '--code', 'ABC'], { home });
//   const node = startNode(['run'], { home });
//   await office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'hello');
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const nodeBin = process.env.VELMORAN_NODE_BIN || path.resolve(here, '../../build/bin/velmoran-node');
export const officeScript =
  process.env.VELMORAN_LOCAL_OFFICE || path.resolve(here, '../../tools/local-office/office.js');

// The office's own folder lends the tests its JSON-lines follower, its start-up and `ws`.
const require = createRequire(officeScript);
const lines = require('./lines.js');
export const WebSocket = require('ws');
export const { JsonLines, WAIT_MS, followJsonLines } = lines;

function exitOf(child) {
  return new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
}

// A fresh HOME and config folder for one node, so tests never touch the user's own files.
export async function makeNodeHome() {
  const root = await mkdtemp(path.join(tmpdir(), 'vm-e2e-'));
  return {
    root,
    configPath: path.join(root, 'config', 'velmoran', 'node.json'),
    env: { HOME: root, XDG_CONFIG_HOME: path.join(root, 'config') },
    // The shell's WebKit helpers may still be writing their storage for a moment after it exits.
    cleanup: () => rm(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }),
  };
}

function nodeEnv(home, extra) {
  const env = { ...process.env, ...(home ? home.env : {}), ...extra };
  for (const name of ['VELMORAN_NODE_CONFIG', 'VELMORAN_DESKTOP_BRIDGE_URL', 'VELMORAN_DESKTOP_BRIDGE_TOKEN']) {
    if (!extra || !(name in extra)) delete env[name];
  }
  return env;
}

// The local office (see tools/local-office/lines.js for the options: port, codes, level,
// devicesFile).
export function startOffice(options) {
  return lines.startOffice(options);
}

// Runs velmoran-node to its end.
export function runNode(args, { home, env, timeoutMs = 30000 } = {}) {
  const proc = spawn(nodeBin, args, { env: nodeEnv(home, env), stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (chunk) => (stdout += chunk));
  proc.stderr.on('data', (chunk) => (stderr += chunk));
  const timer = setTimeout(() => proc.kill('SIGKILL'), timeoutMs);
  return new Promise((resolve) => {
    proc.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

// Starts a long-running velmoran-node (usually `run`); its stdout log lines are collected.
export function startNode(args, { home, env, launcher = [] } = {}) {
  // `launcher`: a command that execs the node (e.g. prlimit with its limits), so the pid is the node's.
  const [command, ...prefix] = [...launcher, nodeBin];
  const proc = spawn(command, [...prefix, ...args], { env: nodeEnv(home, env), stdio: ['ignore', 'pipe', 'pipe'] });
  const log = followJsonLines(proc.stdout);
  let stderr = '';
  proc.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = exitOf(proc);
  return {
    proc,
    lines: log.lines,
    stderr: () => stderr,
    waitFor: (match, options) => log.waitFor(match, options),
    exited,
    signal(name = 'SIGTERM') {
      proc.kill(name);
      return exited;
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      await exited;
    },
  };
}

// Pairs a fresh node home with the office (which must hold `code`); resolves with the home.
export async function pairedHome(office, code) {
  const home = await makeNodeHome();
  const result = await runNode(['pair', '--url', office.url, '--code', code], { home });
  if (result.code !== 0) throw new Error(`pairing failed: ${result.stderr}`);
  return home;
}

export function waitForHello(office, { after = 0, timeoutMs = WAIT_MS } = {}) {
  return office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'hello', { after, timeoutMs });
}

// A fresh office at `level` (its device tokens in a scratch folder, so it can be restarted on
// its port) and a node home paired with it. `ctx.start` runs the node with `args` and `env`
// (the extension bridge on a free port unless `env` says otherwise) until its hello. The node,
// the office (also one that replaced ctx.office), the home and the scratch folder are torn
// down in t.after, whatever the test did.
export async function pairedOffice(t, { level, prefix = 'vm-e2e-' } = {}) {
  const scratch = await mkdtemp(path.join(tmpdir(), prefix));
  const devicesFile = path.join(scratch, 'devices.json');
  const ctx = { scratch, devicesFile };
  t.after(async () => {
    if (ctx.node) await ctx.node.stop();
    if (ctx.office) await ctx.office.stop();
    if (ctx.home) await ctx.home.cleanup();
    await rm(scratch, { recursive: true, force: true });
  });
  ctx.office = await startOffice({ devicesFile, codes: ['KOD'], level });
  ctx.home = await pairedHome(ctx.office, 'KOD');
  ctx.start = async ({ args = [], env = {}, timeoutMs = WAIT_MS, launcher } = {}) => {
    const after = ctx.office.events.length;
    // Port 0: parallel test files must not race for the bridge's default port.
    ctx.node = startNode(['run', ...args], { home: ctx.home, env: { VELMORAN_EXTENSION_BRIDGE_PORT: '0', ...env }, launcher });
    ctx.hello = (await waitForHello(ctx.office, { after, timeoutMs })).msg;
    return ctx.hello;
  };
  return ctx;
}

// pairedOffice with the node started at once.
export async function linkedNode(t, { level, prefix, args, env, timeoutMs, launcher } = {}) {
  const ctx = await pairedOffice(t, { level, prefix });
  await ctx.start({ args, env, timeoutMs, launcher });
  return ctx;
}

let nextRequestId = 0;

// Sends `message` through the office with a fresh id (`idPrefix` and a number) and resolves
// with the node's `result` for it and the office's event count before it was sent.
export async function officeRequest(office, message, { idPrefix = 'c', timeoutMs = WAIT_MS } = {}) {
  const id = `${idPrefix}${++nextRequestId}`;
  const after = office.events.length;
  office.send({ send: { ...message, id } });
  const seen = await office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'result' && e.msg.id === id, {
    after,
    timeoutMs,
  });
  return { result: seen.msg, after };
}

// Sends one `call` through the office and resolves with the node's `result` message.
export async function officeCall(office, action, params, { approvalId, timeoutMs = WAIT_MS } = {}) {
  const msg = { t: 'call', action };
  if (params !== undefined) msg.params = params;
  if (approvalId !== undefined) msg.approvalId = approvalId;
  return (await officeRequest(office, msg, { timeoutMs })).result;
}

let nextRun = 0;

// Sends a `run` whose id (and the body's runId) is `idPrefix` and a fresh number; returns the id.
export function sendRun(office, body, { idPrefix = 'tur' } = {}) {
  const id = `${idPrefix}${++nextRun}`;
  office.send({ send: { t: 'run', id, body: { runId: id, ...body } } });
  return id;
}

// Sends a `run`; `done` resolves with its events once exactly one terminal event has arrived
// (and a little after, to catch a second one). `onEvent(id)` runs once its first event is in.
export function runTurn(office, body, { idPrefix, onEvent, timeoutMs = 30000 } = {}) {
  const after = office.events.length;
  const id = sendRun(office, body, { idPrefix });
  const mine = (e) => e.event === 'from-node' && e.msg.t === 'run_event' && e.msg.id === id;
  const done = (async () => {
    if (onEvent) {
      await office.waitFor(mine, { after, timeoutMs });
      await onEvent(id);
    }
    await office.waitFor((e) => mine(e) && ['exit', 'error'].includes(e.msg.event.type), { after, timeoutMs });
    await new Promise((r) => setTimeout(r, 300));
    return office.events.slice(after).filter(mine).map((e) => e.msg.event);
  })();
  return { id, done };
}

// The JSON lines a run printed on its stdout.
export function runOutputLines(events) {
  return events
    .filter((e) => e.type === 'stdout')
    .map((e) => e.text)
    .join('')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

export function bridgeFileOf(home) {
  return path.join(path.dirname(home.configPath), 'extension-bridge.json');
}

export async function readBridgeFile(home) {
  return JSON.parse(await readFile(bridgeFileOf(home), 'utf8'));
}

// The whole body of an HTTP request, as text.
export function readBody(req) {
  return new Promise((resolve) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => resolve(body));
  });
}

// Resolves true once `check()` does, polling every 50 ms; false after `timeoutMs`. For states
// outside any log (a process gone, a file removed).
export async function eventually(check, timeoutMs = WAIT_MS) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return true;
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Whether `pid` is a live process; a zombie waiting for its reaper counts as gone.
export function processRunning(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

// A browser extension: connects to the bridge, answers each `req` with `answer(req)` (an
// object { ok, data, error } or a promise of one) and records every frame it received.
export function fakeExtension(wsUrl, token, answer, { headers = {} } = {}) {
  const url = `${wsUrl}?token=${encodeURIComponent(token)}`;
  const ws = new WebSocket(url, { headers });
  const log = new JsonLines();
  ws.on('message', async (data) => {
    let frame;
    try {
      frame = JSON.parse(data.toString('utf8'));
    } catch {
      return;
    }
    log.push(frame);
    if (frame.type !== 'req') return;
    const reply = await answer(frame);
    if (reply) ws.send(JSON.stringify({ type: 'res', id: frame.id, ...reply }));
  });
  const opened = new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
    ws.once('unexpected-response', (_req, res) => reject(new Error(`upgrade refused: ${res.statusCode}`)));
  });
  const closed = new Promise((resolve) => ws.once('close', (code, reason) => resolve({ code, reason: reason.toString() })));
  return {
    ws,
    frames: log.lines,
    opened,
    closed,
    waitFor: (match, options) => log.waitFor(match, options),
    close() {
      if (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING) ws.terminate();
      return closed;
    },
  };
}
