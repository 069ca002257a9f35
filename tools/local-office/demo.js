#!/usr/bin/env node
// The local demo: a local office, a node paired with it in a throw-away home, and a few office
// calls, with the exchange printed readably.
//
//   node demo.js --node <path to velmoran-node> [--once]
//
// Without --once both keep running (every frame is printed) until Ctrl-C.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { parseArgs } = require('node:util');

const STEP_TIMEOUT_MS = 20000;

function say(text) {
  process.stdout.write(`${text}\n`);
}

function short(value, max = 400) {
  const text = JSON.stringify(value);
  return text.length > max ? `${text.slice(0, max)}…` : text;
}

// Lines of a child's stdout as JSON values, with a way to wait for one.
function follow(stream, onLine) {
  const seen = [];
  const waiters = new Set();
  readline.createInterface({ input: stream }).on('line', (text) => {
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      value = { text };
    }
    seen.push(value);
    onLine(value);
    for (const waiter of waiters) if (waiter.match(value)) waiter.resolve(value);
  });
  return (match, what) => {
    const found = seen.find(match);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const waiter = { match };
      const timer = setTimeout(() => {
        waiters.delete(waiter);
        reject(new Error(`zaman aşımı: ${what}`));
      }, STEP_TIMEOUT_MS);
      waiter.resolve = (value) => {
        clearTimeout(timer);
        waiters.delete(waiter);
        resolve(value);
      };
      waiters.add(waiter);
    });
  };
}

function describeFromNode(msg) {
  if (msg.t === 'hello') {
    const clis = (msg.runner?.clis || []).map((c) => `${c.name} ${c.version}`).join(', ') || 'yok';
    return `hello · ${msg.name} · ${msg.platform}/${msg.arch} · sürüm ${msg.version} · CLI: ${clis}`;
  }
  if (msg.t === 'result') return `result ${msg.id} · ${msg.ok ? 'ok' : 'hata'} · ${short(msg.ok ? msg.data : msg.error)}`;
  return short(msg);
}

function startOffice(code) {
  const office = spawn(process.execPath, [path.join(__dirname, 'office.js'), '--code', code], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const waitFor = follow(office.stdout, (event) => {
    if (event.event === 'from-node') say(`  düğüm → ofis  ${describeFromNode(event.msg)}`);
    else if (event.event === 'connected') say(`  ofis: düğüm bağlandı (${event.deviceId})`);
    else if (event.event === 'disconnected') say(`  ofis: düğüm ayrıldı (kod ${event.code})`);
    else if (event.event === 'paired') say(`  ofis: eşlendi (${event.deviceId}, ${event.name})`);
  });
  const send = (message) => {
    say(`  ofis → düğüm  ${short(message)}`);
    office.stdin.write(`${JSON.stringify({ send: message })}\n`);
  };
  return { office, waitFor, send };
}

async function callNode(link, message) {
  link.send(message);
  const isAnswer = (e) => e.event === 'from-node' && e.msg.id === message.id && e.msg.t === 'result';
  return link.waitFor(isAnswer, `${message.id} yanıtı`);
}

async function demo(link, workRoot) {
  say('\n— ofisin çağrıları —');
  link.send({ t: 'ping' });
  await link.waitFor((e) => e.event === 'from-node' && e.msg.t === 'pong', 'pong');
  await callNode(link, { t: 'call', id: 'c1', action: 'list_dir', params: { path: workRoot } });
  await callNode(link, {
    t: 'call',
    id: 'c2',
    action: 'read_file',
    params: { path: path.join(workRoot, 'merhaba.txt') },
  });
}

async function main() {
  const { values } = parseArgs({
    options: { node: { type: 'string' }, once: { type: 'boolean', default: false } },
    strict: true,
  });
  if (!values.node) throw new Error('--node <velmoran-node> gerekli');

  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran-demo-'));
  const workRoot = path.join(home, 'work');
  fs.mkdirSync(workRoot, { recursive: true });
  fs.writeFileSync(path.join(workRoot, 'merhaba.txt'), 'Merhaba, ofis!\n');
  const env = { ...process.env, HOME: home, VELMORAN_NODE_CONFIG: path.join(home, 'node.json') };
  const code = crypto.randomBytes(4).toString('hex').toUpperCase();

  const link = startOffice(code);
  let node;
  const cleanup = () => {
    if (node && node.exitCode === null) node.kill('SIGTERM');
    if (link.office.exitCode === null) link.office.kill('SIGTERM');
    fs.rmSync(home, { recursive: true, force: true });
  };
  process.on('SIGINT', () => {
    cleanup();
    process.exit(0);
  });

  try {
    const { url } = await link.waitFor((e) => e.event === 'listening', 'ofisin açılması');
    say(`Yerel ofis: ${url}  (eşleşme kodu ${code})`);

    say(`\n$ velmoran-node pair --url ${url} --code ${code}`);
    const pair = spawnSync(values.node, ['pair', '--url', url, '--code', code, '--name', 'demo'], { env, encoding: 'utf8' });
    process.stdout.write(pair.stdout);
    process.stderr.write(pair.stderr);
    if (pair.status !== 0) throw new Error(`eşleşme başarısız (çıkış kodu ${pair.status})`);

    say(`\n$ velmoran-node run --work-root ${workRoot}`);
    node = spawn(values.node, ['run', '--work-root', workRoot], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    const nodeExit = new Promise((resolve) => node.on('exit', (status) => resolve(status)));
    follow(node.stdout, (line) => say(`  düğüm günlüğü  ${line.msg ?? line.text}${line.retryInMs ? ` (${line.retryInMs} ms)` : ''}`));
    await Promise.race([
      link.waitFor((e) => e.event === 'from-node' && e.msg.t === 'hello', 'hello'),
      nodeExit.then((status) => {
        throw new Error(`düğüm erken çıktı (çıkış kodu ${status})`);
      }),
    ]);

    await demo(link, workRoot);
    if (!values.once) {
      say('\nDüğüm ve ofis çalışıyor; bitirmek için Ctrl-C.');
      return;
    }
    say('\n— kapanış —');
    node.kill('SIGTERM');
    const status = await nodeExit;
    say(`düğüm çıkış kodu: ${status}`);
    cleanup();
    process.exit(status === 0 ? 0 : 1);
  } catch (err) {
    process.stderr.write(`demo: ${err.message}\n`);
    cleanup();
    process.exit(1);
  }
}

main();
