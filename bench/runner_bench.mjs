#!/usr/bin/env node
// Throughput, latency and idle memory of velmoran-node, driven by a minimal office of its own:
// pairing, the device socket, and nothing else, so the figures are the node's and not the
// local office's (whose every frame goes through a printed line).
//
//   node bench/runner_bench.mjs --node <velmoran-node> [--seconds 3] [--inflight 1,64] [--bursts 200]
//
// Prints one JSON line per measurement and a summary table. Figures only: it never fails on a
// slow result, only when the node cannot be driven at all.
import { execFile, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tools/local-office/package.json'));
const { WebSocketServer } = require('ws');

const STEP_TIMEOUT_MS = 20000;
const IDLE_SETTLE_MS = 2000;
const WARMUP_MS = 500;

function options() {
  const { values } = parseArgs({
    options: {
      node: { type: 'string' },
      seconds: { type: 'string', default: '3' },
      inflight: { type: 'string', default: '1,64' },
      'file-bytes': { type: 'string', default: '1024' },
      bursts: { type: 'string', default: '200' },
    },
  });
  if (!values.node) throw new Error('--node <velmoran-node> is required');
  const seconds = Number(values.seconds);
  if (!(seconds > 0 && seconds <= 60)) throw new Error('--seconds must be in (0, 60]');
  const inflight = values.inflight.split(',').map(Number);
  if (inflight.some((n) => !Number.isInteger(n) || n < 1 || n > 4096)) throw new Error('bad --inflight');
  const bursts = Number(values.bursts);
  if (!Number.isInteger(bursts) || bursts < 0 || bursts > 100000) throw new Error('bad --bursts');
  return { node: path.resolve(values.node), seconds, inflight, fileBytes: Number(values['file-bytes']), bursts };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
    }),
  ]);
}

// Pairing endpoint and device socket; one node at a time. Other benchmarks import it.
export class BenchOffice {
  constructor() {
    this.token = crypto.randomBytes(24).toString('hex');
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 100 * 1024 * 1024 });
    this.server = http.createServer((req, res) => this.onRequest(req, res));
    this.server.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
    this.onMessage = () => {};
    this.connected = new Promise((resolve) => (this.resolveConnected = resolve));
  }

  async listen() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
  }

  onRequest(req, res) {
    req.resume();
    req.on('end', () => {
      const ok = req.method === 'POST' && req.url === '/api/devices/pair';
      const body = ok ? { deviceId: 'dev_bench', token: this.token, level: 'read', hardFloor: true } : { error: 'yok' };
      res.writeHead(ok ? 200 : 404, { 'content-type': 'application/json' });
      res.end(JSON.stringify(body));
    });
  }

  onUpgrade(req, socket, head) {
    if (req.headers.authorization !== `Bearer ${this.token}`) {
      socket.end('HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      this.ws = ws;
      ws.send(JSON.stringify({ t: 'welcome', deviceId: 'dev_bench', level: 'read', hardFloor: true }));
      ws.on('message', (data) => this.onMessage(JSON.parse(data.toString('utf8'))));
      this.resolveConnected(ws);
    });
  }

  nextMessage(match) {
    return new Promise((resolve) => {
      this.onMessage = (msg) => {
        if (match(msg)) resolve(msg);
      };
    });
  }

  close() {
    for (const ws of this.wss.clients) ws.terminate();
    this.wss.close();
    this.server.close();
  }
}

function memoryOf(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? NaN);
  return { rssKiB: field('VmRSS'), hwmKiB: field('VmHWM'), threads: field('Threads') };
}

// User plus system CPU time in milliseconds of process `pid`, or of its thread `tid` (the
// event-loop thread is the one whose id is the process id).
function cpuMsOf(pid, tid) {
  const file = tid ? `/proc/${pid}/task/${tid}/stat` : `/proc/${pid}/stat`;
  const fields = readFileSync(file, 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Keeps `inflight` read_file calls outstanding for `ms`; latencies in microseconds.
async function drive(office, filePath, inflight, ms) {
  const started = new Map();
  const latencies = [];
  let nextId = 0;
  let failures = 0;
  let stopAt = 0;
  let done;
  const finished = new Promise((resolve) => (done = resolve));
  const send = () => {
    const id = `b${++nextId}`;
    started.set(id, process.hrtime.bigint());
    office.ws.send(`{"t":"call","id":"${id}","action":"read_file","params":{"path":${JSON.stringify(filePath)}}}`);
  };
  office.onMessage = (msg) => {
    if (msg.t !== 'result') return;
    const t0 = started.get(msg.id);
    if (t0 === undefined) return;
    started.delete(msg.id);
    if (msg.ok) latencies.push(Number(process.hrtime.bigint() - t0) / 1000);
    else failures++;
    if (Date.now() < stopAt) send();
    else if (started.size === 0) done();
  };
  const t0 = Date.now();
  stopAt = t0 + ms;
  for (let i = 0; i < inflight; i++) send();
  await withTimeout(finished, ms + STEP_TIMEOUT_MS, `${inflight} in flight`);
  const seconds = (Date.now() - t0) / 1000;
  latencies.sort((a, b) => a - b);
  return { calls: latencies.length, failures, seconds, latencies };
}

// Two calls written back to back, then quiet until both are answered, `bursts` times: the
// latency of the second answer shows whether it waits behind the first one's acknowledgement
// (Nagle against the office's delayed ACK) instead of leaving at once.
async function burst(office, filePath, bursts) {
  const frame = (id) => `{"t":"call","id":"${id}","action":"read_file","params":{"path":${JSON.stringify(filePath)}}}`;
  const second = [];
  let failures = 0;
  for (let i = 0; i < bursts; i++) {
    const ids = [`p${i}a`, `p${i}b`];
    const pending = new Set(ids);
    let t0;
    const answered = new Promise((resolve) => {
      office.onMessage = (msg) => {
        if (msg.t !== 'result' || !pending.delete(msg.id)) return;
        if (!msg.ok) failures++;
        if (msg.id === ids[1]) second.push(Number(process.hrtime.bigint() - t0) / 1000);
        if (pending.size === 0) resolve();
      };
    });
    t0 = process.hrtime.bigint();
    office.ws.send(frame(ids[0]));
    office.ws.send(frame(ids[1]));
    await withTimeout(answered, STEP_TIMEOUT_MS, 'burst');
    await sleep(5);  // let both sides' acknowledgements settle, as between real office calls
  }
  second.sort((a, b) => a - b);
  return { bursts, failures, p50us: Math.round(percentile(second, 50)), p99us: Math.round(percentile(second, 99)) };
}

async function main() {
  const opts = options();
  const home = mkdtempSync(path.join(os.tmpdir(), 'vm-bench-'));
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), VELMORAN_EXTENSION_BRIDGE_PORT: '0' };
  for (const name of ['VELMORAN_NODE_CONFIG', 'VELMORAN_DESKTOP_BRIDGE_URL', 'VELMORAN_DESKTOP_BRIDGE_TOKEN']) delete env[name];
  const office = new BenchOffice();
  let node;
  try {
    await office.listen();
    // Asynchronously: the office answering the pairing lives in this very process.
    await new Promise((resolve, reject) => {
      execFile(opts.node, ['pair', '--url', office.url, '--code', 'BENCH'], { env, timeout: STEP_TIMEOUT_MS }, (err, _out, stderr) =>
        err ? reject(new Error(`pairing failed: ${stderr || err.message}`)) : resolve(),
      );
    });

    node = spawn(opts.node, ['run'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    readline.createInterface({ input: node.stdout }).on('line', () => {});
    const exited = new Promise((resolve) => node.on('exit', (code) => resolve(code)));
    exited.then((code) => (node.exitedWith = code));
    const hello = office.nextMessage((m) => m.t === 'hello');
    await withTimeout(office.connected, STEP_TIMEOUT_MS, 'device socket');
    await withTimeout(hello, STEP_TIMEOUT_MS, 'hello');

    await sleep(IDLE_SETTLE_MS);
    const idle = memoryOf(node.pid);
    report({ measure: 'idle', ...idle });

    const filePath = path.join(home, 'bench.txt');
    writeFileSync(filePath, 'x'.repeat(opts.fileBytes - 1) + '\n');
    const results = [];
    for (const inflight of opts.inflight) {
      await drive(office, filePath, inflight, WARMUP_MS);
      const cpuBefore = cpuMsOf(node.pid);
      const loopBefore = cpuMsOf(node.pid, node.pid);
      const selfBefore = process.cpuUsage();
      const r = await drive(office, filePath, inflight, opts.seconds * 1000);
      const nodeCpuMs = cpuMsOf(node.pid) - cpuBefore;
      const loopCpuMs = cpuMsOf(node.pid, node.pid) - loopBefore;
      const self = process.cpuUsage(selfBefore);
      if (node.exitedWith !== undefined) throw new Error(`node exited with ${node.exitedWith}`);
      const row = {
        measure: 'read_file',
        fileBytes: opts.fileBytes,
        inflight,
        callsPerSec: Math.round(r.calls / r.seconds),
        p50us: Math.round(percentile(r.latencies, 50)),
        p99us: Math.round(percentile(r.latencies, 99)),
        calls: r.calls,
        failures: r.failures,
        // The node's CPU per call: tells a slow node from a starved one on a loaded machine.
        nodeCpuUsPerCall: Math.round((nodeCpuMs * 1000) / Math.max(1, r.calls + r.failures)),
        nodeCpuShare: Number((nodeCpuMs / 1000 / r.seconds).toFixed(2)),
        // The event loop is single-threaded: 1e6 / this is the ceiling of calls per second.
        loopCpuUsPerCall: Math.round((loopCpuMs * 1000) / Math.max(1, r.calls + r.failures)),
        // Near 1.0 the driver, not the node, sets the pace.
        driverCpuShare: Number(((self.user + self.system) / 1e6 / r.seconds).toFixed(2)),
        ...memoryOf(node.pid),
      };
      results.push(row);
      report(row);
    }
    const pipelined = opts.bursts > 0 ? await burst(office, filePath, opts.bursts) : undefined;
    if (pipelined) report({ measure: 'burst_second_answer', fileBytes: opts.fileBytes, ...pipelined });
    summary(idle, results, pipelined);
  } finally {
    if (node && node.exitCode === null) node.kill('SIGKILL');
    office.close();
    rmSync(home, { recursive: true, force: true });
  }
}

function report(row) {
  process.stdout.write(`${JSON.stringify(row)}\n`);
}

function summary(idle, results, pipelined) {
  const mib = (kib) => (kib / 1024).toFixed(1);
  process.stdout.write(`\nidle resident memory after hello: ${mib(idle.rssKiB)} MiB (peak ${mib(idle.hwmKiB)} MiB, ${idle.threads} threads)\n`);
  process.stdout.write('read_file 1 KiB   in flight   calls/s    p50 µs    p99 µs   RSS MiB  node CPU µs/call  loop CPU µs/call\n');
  for (const r of results) {
    process.stdout.write(
      `                  ${String(r.inflight).padStart(9)} ${String(r.callsPerSec).padStart(9)} ${String(r.p50us).padStart(9)} ${String(r.p99us).padStart(9)} ${mib(r.rssKiB).padStart(9)} ${String(r.nodeCpuUsPerCall).padStart(17)} ${String(r.loopCpuUsPerCall).padStart(17)}\n`,
    );
  }
  if (pipelined) {
    process.stdout.write(
      `two calls back to back, second answer (${pipelined.bursts} bursts): p50 ${pipelined.p50us} µs, p99 ${pipelined.p99us} µs\n`,
    );
  }
}

// Only when run as a script, not when another benchmark imports the office.
if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((err) => {
    process.stderr.write(`runner_bench: ${err.message}\n`);
    process.exit(1);
  });
}
