#!/usr/bin/env node
// Terminal throughput: a shell on the node prints a file through its pseudo-terminal, the
// office link and the office's socket; the ceiling is `cat` of the same file to /dev/null on
// this machine. Reported as a ratio of the two throughputs, with the node's CPU and memory.
//
//   node bench/terminal_bench.mjs --node <velmoran-node> [--mib 100] [--runs 3]
//
// Figures only: it never fails on a slow result, only when the node cannot be driven at all.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { parseArgs } from 'node:util';

import { BenchOffice } from './runner_bench.mjs';

const STEP_TIMEOUT_MS = 20000;
const LINE = `${'y'.repeat(79)}\n`;
const MARK = 'BITTI-42';

function options() {
  const { values } = parseArgs({
    options: {
      node: { type: 'string' },
      mib: { type: 'string', default: '100' },
      runs: { type: 'string', default: '3' },
    },
  });
  if (!values.node) throw new Error('--node <velmoran-node> is required');
  const mib = Number(values.mib);
  const runs = Number(values.runs);
  if (!(mib > 0 && mib <= 2048)) throw new Error('--mib must be in (0, 2048]');
  if (!(Number.isInteger(runs) && runs >= 1 && runs <= 20)) throw new Error('--runs must be 1..20');
  return { node: path.resolve(values.node), mib, runs };
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
    }),
  ]);
}

function statusOf(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? NaN);
  return { rssKiB: field('VmRSS'), hwmKiB: field('VmHWM') };
}

function cpuMsOf(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
}

// Best of `runs` timings of `cat file > /dev/null`, in seconds.
function ceilingSeconds(file, runs) {
  let best = Infinity;
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    execFileSync('/bin/sh', ['-c', 'cat "$1" > /dev/null', 'sh', file]);
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  return best;
}

// The same through a pseudo-terminal of this machine alone (util-linux `script`), when present:
// tells the kernel's share of the cost from the office link's. NaN without `script`.
function ptyOnlySeconds(file, runs) {
  let best = Infinity;
  try {
    for (let i = 0; i < runs; i++) {
      const t0 = process.hrtime.bigint();
      execFileSync('script', ['-qec', `cat '${file}'`, '/dev/null'], { stdio: ['ignore', 'ignore', 'ignore'] });
      best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
    }
  } catch {
    return NaN;
  }
  return best;
}

// Types `cat <file>` into the terminal and waits until the mark that follows it came back.
function printThroughTerminal(office, id, file) {
  return new Promise((resolve) => {
    let chars = 0;
    let tail = '';
    const t0 = process.hrtime.bigint();
    office.onMessage = (msg) => {
      if (msg.t !== 'term_out' || msg.id !== id) return;
      chars += msg.data.length;
      tail = (tail + msg.data).slice(-64);
      // The typed command echoes the mark's arithmetic, not the mark itself.
      if (tail.includes(`${MARK}\r\n`)) resolve({ chars, seconds: Number(process.hrtime.bigint() - t0) / 1e9 });
    };
    office.ws.send(JSON.stringify({ t: 'term_in', id, data: `cat '${file}'; echo BITTI-$((40+2))\r` }));
  });
}

async function main() {
  const opts = options();
  const home = mkdtempSync(path.join(os.tmpdir(), 'vm-bench-term-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    VELMORAN_EXTENSION_BRIDGE_PORT: '0',
    SHELL: '/bin/sh',
    ENV: '',
  };
  for (const name of ['VELMORAN_NODE_CONFIG', 'VELMORAN_DESKTOP_BRIDGE_URL', 'VELMORAN_DESKTOP_BRIDGE_TOKEN']) delete env[name];
  const office = new BenchOffice();
  let node;
  try {
    const file = path.join(home, 'big.txt');
    const lines = Math.round((opts.mib * 1024 * 1024) / LINE.length);
    writeFileSync(file, LINE.repeat(lines));
    const bytes = lines * LINE.length;
    const ceiling = ceilingSeconds(file, opts.runs);
    const ptyOnly = ptyOnlySeconds(file, opts.runs);

    await office.listen();
    await new Promise((resolve, reject) => {
      execFile(opts.node, ['pair', '--url', office.url, '--code', 'BENCH'], { env, timeout: STEP_TIMEOUT_MS }, (err, _out, stderr) =>
        err ? reject(new Error(`pairing failed: ${stderr || err.message}`)) : resolve(),
      );
    });
    node = spawn(opts.node, ['run', '--allow-terminal'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    readline.createInterface({ input: node.stdout }).on('line', () => {});
    node.on('exit', (code) => (node.exitedWith = code));
    const hello = office.nextMessage((m) => m.t === 'hello');
    await withTimeout(office.connected, STEP_TIMEOUT_MS, 'device socket');
    const helloMsg = await withTimeout(hello, STEP_TIMEOUT_MS, 'hello');
    if (!helloMsg.terminal?.pty) throw new Error(`no pseudo-terminals on this node: ${JSON.stringify(helloMsg.terminal)}`);

    // Shells need a level above read; the config is handled before the open that follows it.
    office.ws.send(JSON.stringify({ t: 'config', level: 'approve', hardFloor: true }));
    const opened = office.nextMessage((m) => m.id === 'b1');
    office.ws.send(JSON.stringify({ t: 'term_open', id: 'b1', cols: 120, rows: 40 }));
    const first = await withTimeout(opened, STEP_TIMEOUT_MS, 'term_opened');
    if (first.t !== 'term_opened') throw new Error(`shell refused: ${JSON.stringify(first)}`);

    const rows = [];
    for (let i = 0; i < opts.runs; i++) {
      const cpuBefore = cpuMsOf(node.pid);
      const r = await withTimeout(printThroughTerminal(office, 'b1', file), 600000, 'terminal output');
      const nodeCpuMs = cpuMsOf(node.pid) - cpuBefore;
      if (node.exitedWith !== undefined) throw new Error(`node exited with ${node.exitedWith}`);
      const row = {
        measure: 'terminal_print',
        mib: opts.mib,
        seconds: Number(r.seconds.toFixed(3)),
        mibPerSec: Number((bytes / 1048576 / r.seconds).toFixed(1)),
        ceilingMibPerSec: Number((bytes / 1048576 / ceiling).toFixed(1)),
        ratio: Number((ceiling / r.seconds).toFixed(4)),
        ptyOnlyMibPerSec: Number((bytes / 1048576 / ptyOnly).toFixed(1)),
        charsReceived: r.chars,
        nodeCpuShare: Number((nodeCpuMs / 1000 / r.seconds).toFixed(2)),
        ...statusOf(node.pid),
      };
      rows.push(row);
      process.stdout.write(`${JSON.stringify(row)}\n`);
    }
    const best = rows.reduce((a, b) => (b.seconds < a.seconds ? b : a));
    process.stdout.write(
      `\nterminal: ${opts.mib} MiB printed in ${best.seconds} s (${best.mibPerSec} MiB/s) through the office link; ` +
        `cat to /dev/null ${best.ceilingMibPerSec} MiB/s; ratio ${best.ratio} (1/${(1 / best.ratio).toFixed(0)}); ` +
        `a local pseudo-terminal alone ${best.ptyOnlyMibPerSec} MiB/s; ` +
        `node peak RSS ${(best.hwmKiB / 1024).toFixed(1)} MiB\n`,
    );
  } finally {
    if (node && node.exitCode === null) node.kill('SIGKILL');
    office.close();
    rmSync(home, { recursive: true, force: true });
  }
}

main().catch((err) => {
  process.stderr.write(`terminal_bench: ${err.message}\n`);
  process.exit(1);
});
