// Shared helpers of the end-to-end tests: the local office and the built velmoran-node, each a
// child process whose JSON output lines are collected and can be waited for.
//
//   const office = await startOffice({ codes: ['ABC'] });
//   const home = await makeNodeHome();
//   await runNode(['pair', '--url', office.url, '--code', 'ABC'], { home });
//   const node = startNode(['run'], { home });
//   await office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'hello');
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const nodeBin = process.env.VELMORAN_NODE_BIN || path.resolve(here, '../../build/bin/velmoran-node');
export const officeScript =
  process.env.VELMORAN_LOCAL_OFFICE || path.resolve(here, '../../tools/local-office/office.js');

const DEFAULT_WAIT_MS = 15000;

// Collects JSON lines from a stream; `waitFor` resolves with the first line (seen before or
// later) that matches.
class LineLog {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    readline.createInterface({ input: stream }).on('line', (text) => this.push(text));
  }

  push(text) {
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      value = { text };
    }
    this.lines.push(value);
    for (const waiter of [...this.waiters]) {
      if (waiter.match(value)) waiter.resolve(value);
    }
  }

  waitFor(match, { timeoutMs = DEFAULT_WAIT_MS, after = 0 } = {}) {
    const seen = this.lines.slice(after).find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const waiter = { match };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`no matching line within ${timeoutMs} ms; seen:\n${this.lines.map((l) => JSON.stringify(l)).join('\n')}`));
      }, timeoutMs);
      waiter.resolve = (value) => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== waiter);
        resolve(value);
      };
      this.waiters.push(waiter);
    });
  }
}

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
    cleanup: () => rm(root, { recursive: true, force: true }),
  };
}

function nodeEnv(home, extra) {
  const env = { ...process.env, ...(home ? home.env : {}), ...extra };
  for (const name of ['VELMORAN_NODE_CONFIG', 'VELMORAN_DESKTOP_BRIDGE_URL', 'VELMORAN_DESKTOP_BRIDGE_TOKEN']) {
    if (!extra || !(name in extra)) delete env[name];
  }
  return env;
}

// The local office on a free port. `events` holds every line it printed.
export async function startOffice({ codes = [], level = 'read' } = {}) {
  const args = [officeScript, '--port', '0', '--level', level];
  for (const code of codes) args.push('--code', code);
  const proc = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const log = new LineLog(proc.stdout);
  const exited = exitOf(proc);
  const listening = await Promise.race([
    log.waitFor((e) => e.event === 'listening'),
    exited.then(({ code }) => {
      throw new Error(`local office exited early with ${code}`);
    }),
  ]);
  return {
    proc,
    url: listening.url,
    events: log.lines,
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
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      await exited;
    },
  };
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
export function startNode(args, { home, env } = {}) {
  const proc = spawn(nodeBin, args, { env: nodeEnv(home, env), stdio: ['ignore', 'pipe', 'pipe'] });
  const log = new LineLog(proc.stdout);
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
