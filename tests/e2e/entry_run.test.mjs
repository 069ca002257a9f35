// `velmoran-node run` against the local office: the bridge file, revocation and signals.
import assert from 'node:assert/strict';
import { mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';

import { makeNodeHome, pairedHome, runNode, startNode, startOffice } from './harness.mjs';

const NOT_WIRED = 'eklenti köprüsü henüz yok';

// A paired node running against a fresh office; null (test skipped) when this build's `run`
// has no extension bridge yet.
async function runningNode(t, env = {}) {
  const office = await startOffice({ codes: ['K'], level: 'auto' });
  const home = await pairedHome(office, 'K');
  const node = startNode(['run'], { home, env });
  t.after(async () => {
    await node.stop();
    await office.stop();
    await home.cleanup();
  });
  const outcome = await Promise.race([
    office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'hello').then(() => 'hello'),
    node.exited.then(() => 'exited'),
  ]);
  if (outcome === 'exited' && node.stderr().includes(NOT_WIRED)) {
    t.skip('this build of velmoran-node has no extension bridge wired into run yet');
    return null;
  }
  assert.equal(outcome, 'hello', node.stderr());
  return { office, home, node, bridgeFile: path.join(path.dirname(home.configPath), 'extension-bridge.json') };
}

test('run writes a private extension-bridge.json and logs its states', async (t) => {
  const ctx = await runningNode(t, { VELMORAN_EXTENSION_BRIDGE_PORT: '' });
  if (!ctx) return;
  const file = JSON.parse(await readFile(ctx.bridgeFile, 'utf8'));
  assert.deepEqual(Object.keys(file), ['url', 'wsUrl', 'token']);
  assert.match(file.url, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.equal(file.wsUrl, `${file.url.replace('http://', 'ws://')}/v1/ws`);
  assert.match(file.token, /^[0-9a-f]{48}$/);
  assert.equal((await stat(ctx.bridgeFile)).mode & 0o777, 0o600);

  const opening = await ctx.node.waitFor((l) => l.msg === 'düğüm açılıyor');
  assert.deepEqual(Object.keys(opening), ['at', 'msg', 'panelUrl', 'workRoot', 'maxTurns', 'terminal', 'version']);
  assert.equal(opening.maxTurns, 2);
  await ctx.node.waitFor((l) => l.msg === 'bağlı · Tam otomatik');

  ctx.office.send({ send: { t: 'config', level: 'auto', hardFloor: true } });
  ctx.office.send({ send: { t: 'config', level: 'read', hardFloor: false } });
  await ctx.node.waitFor((l) => l.msg === 'bağlı · Yalnız oku · sert sınır kapalı');
  const states = ctx.node.lines.filter((l) => l.msg.startsWith('bağlı'));
  assert.equal(states.length, 2, JSON.stringify(states));
});

test('revocation ends the run with 3 and removes the bridge file', async (t) => {
  const ctx = await runningNode(t);
  if (!ctx) return;
  await stat(ctx.bridgeFile);
  ctx.office.send({ revoke: true });
  const { code } = await ctx.node.exited;
  assert.equal(code, 3);
  assert.match(ctx.node.stderr(), /Eşleşme iptal edilmiş ya da anahtar geçersiz; yeniden eşle/);
  await assert.rejects(stat(ctx.bridgeFile));
});

test('a signal shuts the node down with 0', async (t) => {
  const ctx = await runningNode(t);
  if (!ctx) return;
  const { code } = await ctx.node.signal('SIGINT');
  assert.equal(code, 0);
  const closing = ctx.node.lines.find((l) => l.msg === 'kapanıyor');
  assert.equal(closing.signal, 'SIGINT');
  assert.equal(closing.runningTurns, 0);
  await assert.rejects(stat(ctx.bridgeFile));
  await ctx.office.waitFor((e) => e.event === 'disconnected' && e.code === 1000);
});

test('a lost link is retried, not fatal', async (t) => {
  const ctx = await runningNode(t);
  if (!ctx) return;
  ctx.office.send({ close: true });
  const offline = await ctx.node.waitFor((l) => l.msg === 'offline');
  assert.equal(offline.retryInMs, 1000);
  assert.equal(offline.cause, 'lost');
  const first = ctx.office.events.findIndex((e) => e.event === 'connected');
  await ctx.office.waitFor((e) => e.event === 'connected', { after: first + 1 });
  await ctx.node.waitFor((l) => l.msg === 'connecting', { after: ctx.node.lines.indexOf(offline) });
  assert.equal(ctx.node.proc.exitCode, null);
});

test('a second run on the same config is refused at start and leaves the first one alone', async (t) => {
  const ctx = await runningNode(t);
  if (!ctx) return;
  const before = await readFile(ctx.bridgeFile, 'utf8');
  const connected = ctx.office.events.filter((e) => e.event === 'connected').length;
  const second = startNode(['run'], { home: ctx.home });
  t.after(() => second.stop());
  const { code } = await second.exited;
  assert.equal(code, 1);
  assert.match(second.stderr(), /^Bu ayar dosyasıyla çalışan başka bir düğüm var: .*node\.json\n/);
  assert.equal(await readFile(ctx.bridgeFile, 'utf8'), before);
  assert.equal(ctx.office.events.filter((e) => e.event === 'connected').length, connected);
  assert.equal(ctx.node.proc.exitCode, null);
  // Once the first has ended, the config is free again.
  assert.equal((await ctx.node.signal('SIGTERM')).code, 0);
  const third = startNode(['run'], { home: ctx.home });
  t.after(() => third.stop());
  await ctx.office.waitFor((e) => e.event === 'connected', { after: ctx.office.events.length });
});

// A config paired with an office that is not there: everything before the connection can be
// seen without one.
async function homeWithConfig(t, panelUrl) {
  const home = await makeNodeHome();
  t.after(() => home.cleanup());
  await mkdir(path.dirname(home.configPath), { recursive: true });
  await writeFile(home.configPath, JSON.stringify({ panelUrl, deviceId: 'd1', token: 't1' }));
  return home;
}

test('the work root is checked at start: a file or a missing parent is refused, a missing folder made', async (t) => {
  const home = await homeWithConfig(t, 'http://127.0.0.1:1');
  const file = path.join(home.root, 'dosya.txt');
  await writeFile(file, 'x');
  const refusals = [
    { root: file, text: `Çalışma kökü bir klasör değil: ${file}` },
    { root: path.join(home.root, 'yok', 'iş'), text: `Çalışma kökü yok, üst klasörü de yok: ${path.join(home.root, 'yok', 'iş')}` },
  ];
  for (const { root, text } of refusals) {
    const result = await runNode(['run', '--work-root', root], { home });
    assert.equal(result.code, 1, result.stderr);
    assert.ok(result.stderr.startsWith(text), result.stderr);
    assert.doesNotMatch(result.stdout, /düğüm açılıyor/);
  }
  const fresh = path.join(home.root, 'iş');
  const node = startNode(['run', '--work-root', fresh], { home });
  t.after(() => node.stop());
  const opening = await node.waitFor((l) => l.msg === 'düğüm açılıyor');
  assert.equal(opening.workRoot, fresh);
  assert.ok((await stat(fresh)).isDirectory());
  // Nobody listens on port 1: the offline line says so.
  const offline = await node.waitFor((l) => l.msg === 'offline');
  assert.equal(offline.cause, 'refused');
});

test('an offline line names a failed TLS handshake', async (t) => {
  const plain = net.createServer((socket) => socket.end('HTTP/1.1 400 Bad Request\r\n\r\n'));
  await new Promise((resolve) => plain.listen(0, '127.0.0.1', resolve));
  t.after(() => plain.close());
  const home = await homeWithConfig(t, `https://127.0.0.1:${plain.address().port}`);
  const node = startNode(['run'], { home });
  t.after(() => node.stop());
  const offline = await node.waitFor((l) => l.msg === 'offline');
  assert.equal(offline.cause, 'tls');
});
