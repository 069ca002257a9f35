// Helpers of the office-link and extension-bridge end-to-end tests, on top of harness.mjs: an
// office with a fixed port and a devices file (so it can be restarted), office calls that wait
// for their result, and a fake browser extension.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';

import { officeScript } from './harness.mjs';

const require = createRequire(path.join(path.dirname(officeScript), 'package.json'));
export const WebSocket = require('ws');

export const WAIT_MS = 20000;

// Resolves with the first value `match` accepts among `lines` (seen before or later).
function waitInLog(log, match, { timeoutMs = WAIT_MS, after = 0 } = {}) {
  const seen = log.lines.slice(after).find(match);
  if (seen) return Promise.resolve(seen);
  return new Promise((resolve, reject) => {
    const waiter = { match };
    waiter.timer = setTimeout(() => {
      log.waiters.delete(waiter);
      reject(new Error(`no matching line within ${timeoutMs} ms; last seen:\n${log.lines.slice(-30).map((l) => JSON.stringify(l)).join('\n')}`));
    }, timeoutMs);
    waiter.resolve = (value) => {
      clearTimeout(waiter.timer);
      log.waiters.delete(waiter);
      resolve(value);
    };
    log.waiters.add(waiter);
  });
}

function followJsonLines(stream) {
  const log = { lines: [], waiters: new Set() };
  readline.createInterface({ input: stream }).on('line', (text) => {
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      value = { text };
    }
    log.lines.push(value);
    for (const waiter of [...log.waiters]) if (waiter.match(value)) waiter.resolve(value);
  });
  return log;
}

// The local office on `port` (0: a free one), keeping device tokens in `devicesFile`; the same
// shape as harness.mjs's startOffice.
export async function startOfficeAt({ port = 0, devicesFile, codes = [], level = 'read' } = {}) {
  const args = [officeScript, '--port', String(port), '--level', level, '--devices', devicesFile];
  for (const code of codes) args.push('--code', code);
  const proc = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const log = followJsonLines(proc.stdout);
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const listening = await Promise.race([
    waitInLog(log, (e) => e.event === 'listening'),
    exited.then(({ code }) => {
      throw new Error(`local office exited early with ${code}`);
    }),
  ]);
  return {
    proc,
    url: listening.url,
    port: Number(new URL(listening.url).port),
    events: log.lines,
    waitFor: (match, options) => waitInLog(log, match, options),
    send(command) {
      proc.stdin.write(`${JSON.stringify(command)}\n`);
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      await exited;
    },
  };
}

let nextCallId = 0;

// Sends one `call` through the office and resolves with the node's `result` message.
export async function officeCall(office, action, params, { approvalId, timeoutMs = WAIT_MS } = {}) {
  const id = `c${++nextCallId}`;
  const msg = { t: 'call', id, action };
  if (params !== undefined) msg.params = params;
  if (approvalId !== undefined) msg.approvalId = approvalId;
  const after = office.events.length;
  office.send({ send: msg });
  const seen = await office.waitFor(
    (e) => e.event === 'from-node' && e.msg.t === 'result' && e.msg.id === id,
    { after, timeoutMs },
  );
  return seen.msg;
}

export function waitForHello(office, { after = 0, timeoutMs = WAIT_MS } = {}) {
  return office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'hello', { after, timeoutMs });
}

export function bridgeFileOf(home) {
  return path.join(path.dirname(home.configPath), 'extension-bridge.json');
}

export async function readBridgeFile(home) {
  return JSON.parse(await readFile(bridgeFileOf(home), 'utf8'));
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
  const frames = [];
  const log = { lines: frames, waiters: new Set() };
  ws.on('message', async (data) => {
    let frame;
    try {
      frame = JSON.parse(data.toString('utf8'));
    } catch {
      return;
    }
    frames.push(frame);
    for (const waiter of [...log.waiters]) if (waiter.match(frame)) waiter.resolve(frame);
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
    frames,
    opened,
    closed,
    waitFor: (match, options) => waitInLog(log, match, options),
    close() {
      if (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING) ws.terminate();
      return closed;
    },
  };
}
