// `velmoran-node run` against the local office: the bridge file, revocation and signals.
import assert from 'node:assert/strict';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { pairedHome, startNode, startOffice } from './harness.mjs';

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
  const first = ctx.office.events.findIndex((e) => e.event === 'connected');
  await ctx.office.waitFor((e) => e.event === 'connected', { after: first + 1 });
  await ctx.node.waitFor((l) => l.msg === 'connecting', { after: ctx.node.lines.indexOf(offline) });
  assert.equal(ctx.node.proc.exitCode, null);
});
