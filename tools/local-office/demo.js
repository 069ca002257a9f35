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
const { parseArgs } = require('node:util');

const { followJsonLines, startOffice } = require('./lines.js');

const STEP_TIMEOUT_MS = 20000;
const timeoutError = ({ what }) => new Error(`zaman aşımı: ${what}`);

function say(text) {
  process.stdout.write(`${text}\n`);
}

function short(value, max = 400) {
  const text = JSON.stringify(value);
  return text.length > max ? `${text.slice(0, max)}…` : text;
}

function describeFromNode(msg) {
  if (msg.t === 'hello') {
    // "api" is the node's own loop against provider APIs (usable once a key is given), not a CLI.
    const all = msg.runner?.clis || [];
    const clis = all.filter((c) => c.name !== 'api').map((c) => `${c.name} ${c.version}`).join(', ') || 'yok';
    const api = all.find((c) => c.name === 'api');
    const loop = api ? ` · API döngüsü: ${api.signedIn ? 'anahtar var' : 'anahtar yok'}` : '';
    return `hello · ${msg.name} · ${msg.platform}/${msg.arch} · sürüm ${msg.version} · kodlama CLI'leri: ${clis}${loop}`;
  }
  if (msg.t === 'result') return `result ${msg.id} · ${msg.ok ? 'ok' : 'hata'} · ${short(msg.ok ? msg.data : msg.error)}`;
  return short(msg);
}

// The office on a free port, its exchange printed as it happens.
async function openOffice(code) {
  const office = await startOffice({
    codes: [code],
    timeoutMs: STEP_TIMEOUT_MS,
    timeoutError,
    onEvent: (event) => {
      if (event.event === 'from-node') say(`  düğüm → ofis  ${describeFromNode(event.msg)}`);
      else if (event.event === 'connected') say(`  ofis: düğüm bağlandı (${event.deviceId})`);
      else if (event.event === 'disconnected') say(`  ofis: düğüm ayrıldı (kod ${event.code})`);
      else if (event.event === 'paired') say(`  ofis: eşlendi (${event.deviceId}, ${event.name})`);
    },
  }).catch((err) => {
    throw new Error(err.exitCode === undefined ? 'zaman aşımı: ofisin açılması' : `ofis açılamadı (çıkış kodu ${err.exitCode})`);
  });
  const send = (message) => {
    say(`  ofis → düğüm  ${short(message)}`);
    office.send({ send: message });
  };
  return { office, waitFor: (match, what) => office.waitFor(match, { what }), send };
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

  let link;
  let node;
  const cleanup = () => {
    if (node && node.exitCode === null) node.kill('SIGTERM');
    if (link && link.office.proc.exitCode === null) link.office.proc.kill('SIGTERM');
    fs.rmSync(home, { recursive: true, force: true });
  };
  process.on('SIGINT', () => {
    cleanup();
    process.exit(0);
  });

  try {
    link = await openOffice(code);
    const { url } = link.office;
    say(`Yerel ofis: ${url}  (eşleşme kodu ${code})`);

    say(`\n$ velmoran-node pair --url ${url} --code ${code}`);
    const pair = spawnSync(values.node, ['pair', '--url', url, '--code', code, '--name', 'demo'], { env, encoding: 'utf8' });
    process.stdout.write(pair.stdout);
    process.stderr.write(pair.stderr);
    if (pair.status !== 0) throw new Error(`eşleşme başarısız (çıkış kodu ${pair.status})`);

    say(`\n$ velmoran-node run --work-root ${workRoot}`);
    node = spawn(values.node, ['run', '--work-root', workRoot], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    const nodeExit = new Promise((resolve) => node.on('exit', (status) => resolve(status)));
    followJsonLines(node.stdout, {
      onLine: (line) => say(`  düğüm günlüğü  ${line.msg ?? line.text}${line.retryInMs ? ` (${line.retryInMs} ms)` : ''}`),
    });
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
