// Following a child's JSON-lines output, and the local office started as such a child: shared by
// the demos here and by the end-to-end tests (tests/e2e/harness.mjs), so each follows the
// office the same way.
'use strict';

const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const WAIT_MS = 20000;

function defaultTimeoutError({ timeoutMs, lines }) {
  const last = lines.slice(-30).map((l) => JSON.stringify(l)).join('\n');
  return new Error(`no matching line within ${timeoutMs} ms; last seen:\n${last}`);
}

// The values seen so far (`lines`), with a way to wait for one already seen or still to come.
// `timeoutError({ timeoutMs, what, lines })` makes the error of a wait that ran out.
class JsonLines {
  constructor({ timeoutMs = WAIT_MS, timeoutError = defaultTimeoutError } = {}) {
    this.lines = [];
    this.waiters = new Set();
    this.timeoutMs = timeoutMs;
    this.timeoutError = timeoutError;
  }

  push(value) {
    this.lines.push(value);
    for (const waiter of [...this.waiters]) if (waiter.match(value)) waiter.resolve(value);
  }

  // Resolves with the first value from index `after` on that `match` accepts.
  waitFor(match, { timeoutMs = this.timeoutMs, after = 0, what } = {}) {
    const seen = this.lines.slice(after).find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const waiter = { match };
      const timer = setTimeout(() => {
        this.waiters.delete(waiter);
        reject(this.timeoutError({ timeoutMs, what, lines: this.lines }));
      }, timeoutMs);
      waiter.resolve = (value) => {
        clearTimeout(timer);
        this.waiters.delete(waiter);
        resolve(value);
      };
      this.waiters.add(waiter);
    });
  }
}

// Each line of `stream` parsed as JSON into a JsonLines; a line that is no JSON becomes
// { text }, or is dropped with `keepText: false`. `onLine` sees each value as it comes.
function followJsonLines(stream, { onLine, keepText = true, ...options } = {}) {
  const log = new JsonLines(options);
  readline.createInterface({ input: stream }).on('line', (text) => {
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      if (!keepText) return;
      value = { text };
    }
    if (onLine) onLine(value);
    log.push(value);
  });
  return log;
}

function exitOf(child) {
  return new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
}

// The local office (office.js beside this file) as a child, once it listens. `port` 0 takes a
// free one; `devicesFile` keeps the device tokens so an office restarted on the same port still
// knows its nodes; `level` unset is the office's own default. `events` holds every line it
// printed; `onEvent` sees each as it comes. A start that fails rejects (with `exitCode` when the
// office exited) and leaves no child behind.
async function startOffice({ port = 0, codes = [], level, devicesFile, onEvent, timeoutMs, timeoutError } = {}) {
  const args = [path.join(__dirname, 'office.js'), '--port', String(port)];
  if (level !== undefined) args.push('--level', level);
  if (devicesFile !== undefined) args.push('--devices', devicesFile);
  for (const code of codes) args.push('--code', code);
  const proc = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const log = followJsonLines(proc.stdout, { onLine: onEvent, timeoutMs, timeoutError });
  const exited = exitOf(proc);
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    await exited;
  };
  let listening;
  try {
    listening = await Promise.race([
      log.waitFor((e) => e.event === 'listening', { what: 'listening' }),
      exited.then(({ code }) => {
        throw Object.assign(new Error(`local office exited early with ${code}`), { exitCode: code });
      }),
    ]);
  } catch (err) {
    await stop();
    throw err;
  }
  return {
    proc,
    url: listening.url,
    port: Number(new URL(listening.url).port),
    events: log.lines,
    exited,
    waitFor: (match, options) => log.waitFor(match, options),
    // One command on the office's stdin.
    send(command) {
      proc.stdin.write(`${JSON.stringify(command)}\n`);
    },
    // The same through POST /control; resolves with the office's answer.
    async control(command) {
      const res = await fetch(`${listening.url}/control`, { method: 'POST', body: JSON.stringify(command) });
      return res.json();
    },
    stop,
  };
}

module.exports = { JsonLines, WAIT_MS, followJsonLines, startOffice };
