// The AI key store end to end: the local office adds a key that the node checks against a fake
// provider on loopback, lists it masked, backs it up, restores it into an empty store and sees
// `api_keys` and a fresh `hello`; a node killed while it writes its keys leaves a whole file.
import assert from 'node:assert/strict';
import { readFile, stat } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { officeRequest, pairedOffice } from './harness.mjs';

const SECRET = 'sk-e2e-very-secret-0123456789';
const ADMIN = 'sk-e2e-admin-secret-987654321';
const VIEW_FIELDS = ['id', 'provider', 'label', 'hint', 'createdAt', 'check'];

// OpenAI's two endpoints as the checks use them; everything else is unknown.
async function startFakeProvider() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({ url: req.url, authorization: req.headers.authorization });
    res.setHeader('content-type', 'application/json');
    if (req.url === '/openai/v1/models') return res.end('{"data":[{"id":"gpt-x"}]}');
    if (req.url.startsWith('/openai/v1/organization/costs?')) {
      return res.end(JSON.stringify({ data: [{ results: [{ amount: { value: '1.25', currency: 'usd' } }] }], has_more: false }));
    }
    res.statusCode = 404;
    res.end('{"error":{"message":"yok"}}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, seen, close: () => new Promise((r) => server.close(r)) };
}

function keysCall(office, call, { timeoutMs = 20000 } = {}) {
  return officeRequest(office, { t: 'keys', ...call }, { idPrefix: 'k', timeoutMs });
}

function messagesAfter(office, after) {
  return office.events.slice(after).filter((e) => e.event === 'from-node').map((e) => e.msg);
}

async function setUp(t) {
  const ctx = await pairedOffice(t, { prefix: 'vm-e2e-keys-' });
  const provider = await startFakeProvider();
  t.after(() => provider.close());
  ctx.provider = provider;
  ctx.keysFile = path.join(path.dirname(ctx.home.configPath), 'api-keys.json');
  const startNode = ctx.start;
  ctx.start = async () => {
    const after = ctx.office.events.length;
    await startNode({ env: { VELMORAN_TEST_PROVIDER_BASE: provider.url } });
    await ctx.office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'api_keys', { after });
  };
  await ctx.start();
  return ctx;
}

test('add, list masked, back up, restore into an empty store', async (t) => {
  const ctx = await setUp(t);
  const { office, provider } = ctx;

  const add = await keysCall(office, {
    op: 'keys_add',
    provider: 'openai',
    label: '  İş hesabı ',
    fields: { apiKey: ` ${SECRET} `, adminKey: ADMIN, note: '   ' },
  });
  assert.equal(add.result.ok, true, JSON.stringify(add.result));
  const [view] = add.result.data.keys;
  assert.deepEqual(Object.keys(view), VIEW_FIELDS);
  assert.equal(view.label, 'İş hesabı');
  assert.equal(view.hint, '…6789');
  assert.deepEqual(Object.keys(view.check), ['at', 'status', 'spend']);
  assert.equal(view.check.status, 'ok');
  assert.deepEqual(view.check.spend, { amount: 1.25, currency: 'USD' });
  assert.deepEqual(provider.seen.map((s) => s.authorization), [`Bearer ${SECRET}`, `Bearer ${ADMIN}`]);

  // api_keys, then the result, then a fresh hello with api_keys once more.
  await office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'hello', { after: add.after });
  await office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'api_keys', { after: office.events.findLastIndex((e) => e.msg?.t === 'hello') });
  const order = messagesAfter(office, add.after).map((m) => m.t);
  assert.deepEqual(order.slice(0, 4), ['api_keys', 'result', 'hello', 'api_keys'], order.join(','));
  assert.deepEqual(messagesAfter(office, add.after)[0].items, [view]);

  const stored = JSON.parse(await readFile(ctx.keysFile, 'utf8'));
  assert.deepEqual(Object.keys(stored), ['v', 'keys']);
  assert.deepEqual(stored.keys[0].fields, { apiKey: SECRET, adminKey: ADMIN });
  assert.equal((await stat(ctx.keysFile)).mode & 0o777, 0o600);

  const list = await keysCall(office, { op: 'keys_list' });
  assert.deepEqual(list.result.data, { keys: [view] });
  assert.deepEqual(messagesAfter(office, list.after).map((m) => m.t), ['result']);

  const backup = await keysCall(office, { op: 'keys_backup', passphrase: 'parola-uzun' });
  assert.deepEqual(Object.keys(backup.result.data), ['keys', 'blob', 'count']);
  assert.equal(backup.result.data.count, 1);
  const { blob } = backup.result.data;

  const wrong = await keysCall(office, { op: 'keys_restore', blob, passphrase: 'yanlış' });
  assert.deepEqual(wrong.result, { t: 'result', id: wrong.result.id, ok: false, error: 'parola yanlış ya da yedek bozuk' });

  const removed = await keysCall(office, { op: 'keys_remove', keyId: view.id });
  assert.deepEqual(removed.result.data, { keys: [] });
  await office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'hello', { after: removed.after });
  // The removal's announcements end with the api_keys after that hello: wait for it, so it is
  // not taken for the restore's.
  await office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'api_keys', { after: office.events.findLastIndex((e) => e.msg?.t === 'hello') });

  const restored = await keysCall(office, { op: 'keys_restore', blob, passphrase: 'parola-uzun' });
  assert.equal(restored.result.data.restored, 1);
  const [back] = restored.result.data.keys;
  assert.notEqual(back.id, view.id);
  assert.deepEqual([back.label, back.hint, back.createdAt, back.check], [view.label, view.hint, view.createdAt, null]);
  await office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'hello', { after: restored.after });
  const afterRestore = messagesAfter(office, restored.after);
  assert.deepEqual(afterRestore[0], { t: 'api_keys', items: [back] });

  const invalid = await keysCall(office, { op: 'keys_add', provider: 'acme', fields: {} });
  assert.equal(invalid.result.ok, false);
  assert.ok(invalid.result.error.startsWith('geçersiz anahtar çağrısı: '), invalid.result.error);

  // Nothing the office or the node's log saw carries a key.
  const everything = JSON.stringify(office.events) + JSON.stringify(ctx.node.lines) + ctx.node.stderr();
  assert.ok(!everything.includes(SECRET) && !everything.includes(ADMIN));
});

test('a node killed while it writes its keys leaves a whole store', async (t) => {
  const ctx = await setUp(t);
  // Changes in flight: adds and checks rewrite the file again and again.
  const burst = (round) => {
    for (let i = 0; i < 8; i++) {
      const op = i % 2 ? { op: 'keys_check' } : { op: 'keys_add', provider: 'openai', fields: { apiKey: `${SECRET}-${round}-${i}` } };
      ctx.office.send({ send: { t: 'keys', id: `w${round}-${i}`, ...op } });
    }
  };
  // One whole burst first: how long it takes on this machine spans the kill moments.
  const started = Date.now();
  const after = ctx.office.events.length;
  burst('x');
  for (let i = 0; i < 8; i++) {
    await ctx.office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'result' && e.msg.id === `wx-${i}`, { after });
  }
  const span = Date.now() - started;
  for (let round = 0; round < 6; round++) {
    burst(round);
    await new Promise((r) => setTimeout(r, ((round + 1) * span) / 6));
    await ctx.node.signal('SIGKILL');
    const stored = JSON.parse(await readFile(ctx.keysFile, 'utf8').catch(() => '{"v":1,"keys":[]}'));
    assert.equal(stored.v, 1);
    assert.ok(Array.isArray(stored.keys));
    for (const key of stored.keys) assert.deepEqual(Object.keys(key), ['id', 'provider', 'label', 'fields', 'createdAt', 'check']);
    await ctx.start();
  }
  const list = await keysCall(ctx.office, { op: 'keys_list' });
  assert.equal(list.result.ok, true);
  assert.ok(list.result.data.keys.length > 0, 'no write ever finished');
});
