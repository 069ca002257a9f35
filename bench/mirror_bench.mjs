#!/usr/bin/env node
// mirror_list of a vault of 20,000 notes through the device socket, against the shell's own
// `find | xargs sha256sum` over the same tree (the floor any digest listing has to pay).
//
//   node bench/mirror_bench.mjs --node <velmoran-node> [--notes 20000] [--runs 5]
//
// Prints one JSON line per run and the ratio of the medians. Figures only, never pass/fail.
import { execFile, execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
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

const STEP_TIMEOUT_MS = 60000;

function options() {
  const { values } = parseArgs({
    options: {
      node: { type: 'string' },
      notes: { type: 'string', default: '20000' },
      runs: { type: 'string', default: '5' },
    },
  });
  if (!values.node) throw new Error('--node <velmoran-node> is required');
  return { node: path.resolve(values.node), notes: Number(values.notes), runs: Number(values.runs) };
}

// A vault as people keep them: folders of a hundred notes, sizes from a line to a few KiB.
function makeVault(root, count) {
  const words = 'not günlük proje toplantı fikir okuma liste bağlantı özet görev'.split(' ');
  for (let i = 0; i < count; i++) {
    const folder = path.join(root, `Klasör ${String(Math.floor(i / 100)).padStart(3, '0')}`);
    if (i % 100 === 0) mkdirSync(folder, { recursive: true });
    const lines = 1 + ((i * 7919) % 120);
    let text = `# Not ${i}\n\n`;
    for (let l = 0; l < lines; l++) text += `- ${words[(i + l) % words.length]} ${l} [[Not ${(i + l) % count}]]\n`;
    writeFileSync(path.join(folder, `Not ${i}.md`), text);
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

class BenchOffice {
  constructor() {
    this.token = crypto.randomBytes(24).toString('hex');
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 100 * 1024 * 1024 });
    this.server = http.createServer((req, res) => {
      req.resume();
      req.on('end', () => {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ deviceId: 'dev_bench', token: this.token, level: 'read', hardFloor: true }));
      });
    });
    this.server.on('upgrade', (req, socket, head) => {
      if (req.headers.authorization !== `Bearer ${this.token}`) return socket.destroy();
      this.wss.handleUpgrade(req, socket, head, (ws) => {
        this.ws = ws;
        ws.send(JSON.stringify({ t: 'welcome', deviceId: 'dev_bench', level: 'read', hardFloor: true }));
        ws.on('message', (data) => this.onMessage(JSON.parse(data.toString('utf8'))));
      });
    });
    this.waiters = [];
  }

  onMessage(msg) {
    for (const w of [...this.waiters]) {
      if (w.match(msg)) {
        this.waiters = this.waiters.filter((x) => x !== w);
        w.resolve(msg);
      }
    }
  }

  next(match) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('timed out')), STEP_TIMEOUT_MS);
      this.waiters.push({ match, resolve: (m) => (clearTimeout(timer), resolve(m)) });
    });
  }

  async listen() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
  }

  close() {
    for (const ws of this.wss.clients) ws.terminate();
    this.wss.close();
    this.server.close();
  }
}

async function main() {
  const opts = options();
  const scratch = mkdtempSync(path.join(os.tmpdir(), 'vm-bench-mirror-'));
  const vault = path.join(scratch, 'vault');
  const env = { ...process.env, HOME: scratch, XDG_CONFIG_HOME: path.join(scratch, 'config'), VELMORAN_EXTENSION_BRIDGE_PORT: '0' };
  for (const name of ['VELMORAN_NODE_CONFIG', 'VELMORAN_DESKTOP_BRIDGE_URL', 'VELMORAN_DESKTOP_BRIDGE_TOKEN']) delete env[name];
  const office = new BenchOffice();
  let node;
  try {
    makeVault(vault, opts.notes);
    await office.listen();
    await new Promise((resolve, reject) =>
      execFile(opts.node, ['pair', '--url', office.url, '--code', 'BENCH'], { env }, (err, _o, stderr) =>
        err ? reject(new Error(`pairing failed: ${stderr}`)) : resolve(),
      ),
    );
    node = spawn(opts.node, ['run'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    readline.createInterface({ input: node.stdout }).on('line', () => {});
    await office.next((m) => m.t === 'hello');

    const list = async (n) => {
      const id = `l${n}`;
      const t0 = process.hrtime.bigint();
      office.ws.send(JSON.stringify({ t: 'mirror', id, op: 'mirror_list', root: vault }));
      const msg = await office.next((m) => m.t === 'result' && m.id === id);
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      if (!msg.ok) throw new Error(msg.error);
      return { ms, files: msg.data.files.length };
    };
    const shell = () => {
      const t0 = process.hrtime.bigint();
      execFileSync('sh', ['-c', 'find . -type f -name "*.md" -print0 | xargs -0 sha256sum > /dev/null'], {
        cwd: vault,
      });
      return Number(process.hrtime.bigint() - t0) / 1e6;
    };
    await list(0); // warm the page cache for both
    shell();
    const listMs = [];
    const shellMs = [];
    for (let i = 1; i <= opts.runs; i++) {
      const l = await list(i);
      const s = shell();
      listMs.push(l.ms);
      shellMs.push(s);
      process.stdout.write(`${JSON.stringify({ run: i, files: l.files, mirrorListMs: Math.round(l.ms), findSha256sumMs: Math.round(s) })}\n`);
    }
    const ratio = median(listMs) / median(shellMs);
    process.stdout.write(
      `\nmirror_list of ${opts.notes} notes: median ${Math.round(median(listMs))} ms; ` +
        `find | xargs sha256sum: median ${Math.round(median(shellMs))} ms; ratio ${ratio.toFixed(2)}\n`,
    );
  } finally {
    if (node && node.exitCode === null) node.kill('SIGKILL');
    office.close();
    rmSync(scratch, { recursive: true, force: true });
  }
}

main().catch((err) => {
  process.stderr.write(`mirror_bench: ${err.message}\n`);
  process.exit(1);
});
