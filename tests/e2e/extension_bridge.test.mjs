// The browser-extension bridge end to end: a fake extension joins the running node through the
// published bridge file, the office's browser calls reach it, and the hard floor keeps the
// office from typing into password and card fields or pressing pay/send buttons.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { test } from 'node:test';

import { bridgeFileOf, eventually, fakeExtension, linkedNode, officeCall, readBridgeFile } from './harness.mjs';

const NOT_CONNECTED = 'tarayıcı eklentisi düğüme bağlı değil';
const FLOOR_TARGET = 'Sert sınır: şifre/kart alanı ya da ödeme/gönderme düğmesi. Bu adımı kullanıcı kendisi yapmalı.';
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const PAGE = {
  url: 'https://magaza.example/odeme',
  title: 'Ödeme',
  elements: [
    { i: 0, type: 'text', autocomplete: 'username', name: 'Kullanıcı adı' },
    { i: 1, type: 'password', autocomplete: 'current-password', name: 'Şifre' },
    { i: 2, type: 'text', autocomplete: 'cc-number', name: 'Kart numarası' },
    { i: 3, type: 'button', autocomplete: '', name: 'Siparişi tamamla' },
    { i: 4, type: 'button', autocomplete: '', name: 'Sonraki sayfa' },
  ],
};

// The extension's side: reads return PAGE, acts echo what they were asked, `wait` acts fail.
function answer(req) {
  if (req.method === 'browser_read') return { ok: true, data: PAGE };
  if (req.params?.type === 'wait') return { ok: false, error: 'sekme kapandı' };
  return { ok: true, data: { done: req.params } };
}

async function bridgedNode(t) {
  const extensions = [];
  t.after(async () => {
    for (const ext of extensions) await ext.close();
  });
  const ctx = await linkedNode(t, { level: 'auto', prefix: 'vm-e2e-ext-' });
  ctx.bridge = await readBridgeFile(ctx.home);
  ctx.extensions = extensions;
  return ctx;
}

async function health(bridge) {
  const res = await fetch(`${bridge.url}/v1/health`, { headers: { authorization: `Bearer ${bridge.token}` } });
  return res.json();
}

async function connectExtension(ctx, options) {
  const ext = fakeExtension(ctx.bridge.wsUrl, ctx.bridge.token, answer, options);
  ctx.extensions.push(ext);
  await ext.opened;
  assert.ok(await eventually(async () => (await health(ctx.bridge)).connected === true));
  return ext;
}

test('browser calls reach the extension and come back unchanged', async (t) => {
  const ctx = await bridgedNode(t);
  const before = await officeCall(ctx.office, 'browser_read');
  assert.deepEqual([before.ok, before.error], [false, NOT_CONNECTED]);

  const ext = await connectExtension(ctx, { headers: { origin: 'chrome-extension://abcdefghijklmnop' } });
  const read = await officeCall(ctx.office, 'browser_read', {});
  assert.equal(read.ok, true, JSON.stringify(read));
  assert.deepEqual(read.data, PAGE);
  const req = ext.frames.find((f) => f.type === 'req');
  assert.deepEqual(Object.keys(req), ['type', 'id', 'method']);
  assert.equal(req.method, 'browser_read');
  assert.match(req.id, UUID_V4);

  // Unknown members are dropped by validation; the rest reach the extension as given.
  const act = await officeCall(ctx.office, 'browser_act', { type: 'type', index: 0, text: 'ayşe', extra: true });
  assert.equal(act.ok, true, JSON.stringify(act));
  assert.deepEqual(act.data, { done: { type: 'type', index: 0, text: 'ayşe' } });
  const actReq = ext.frames.find((f) => f.type === 'req' && f.method === 'browser_act');
  assert.deepEqual(Object.keys(actReq), ['type', 'id', 'method', 'params']);

  const failed = await officeCall(ctx.office, 'browser_act', { type: 'wait', ms: 10 });
  assert.deepEqual([failed.ok, failed.error], [false, 'sekme kapandı']);
});

test('the hard floor refuses password, card and pay targets without asking the extension to act', async (t) => {
  const ctx = await bridgedNode(t);
  const ext = await connectExtension(ctx);
  const refused = [
    [{ type: 'type', index: 1, text: 'gizli' }, undefined],
    [{ type: 'type', index: 2, text: '4111111111111111' }, undefined],
    [{ type: 'click', index: 3 }, undefined],
    // An approval does not lift this check: the user must do it in the browser.
    [{ type: 'type', index: 1, text: 'gizli' }, 'onay-1'],
  ];
  for (const [params, approvalId] of refused) {
    const result = await officeCall(ctx.office, 'browser_act', params, { approvalId });
    assert.deepEqual([result.ok, result.error], [false, FLOOR_TARGET], JSON.stringify(params));
  }
  assert.equal(ext.frames.some((f) => f.method === 'browser_act'), false);
  assert.equal(ext.frames.filter((f) => f.method === 'browser_read').length, refused.length);

  // Harmless targets, and targets outside the page's list, go through.
  for (const params of [{ type: 'click', index: 4 }, { type: 'type', index: 0, text: 'ali' }, { type: 'type', index: 99, text: 'x' }]) {
    const result = await officeCall(ctx.office, 'browser_act', params);
    assert.equal(result.ok, true, JSON.stringify(result));
  }

  // With the floor off the office may type into the password field.
  ctx.office.send({ send: { t: 'config', level: 'auto', hardFloor: false } });
  await ctx.node.waitFor((l) => l.msg === 'bağlı · Tam otomatik · sert sınır kapalı');
  const typed = await officeCall(ctx.office, 'browser_act', { type: 'type', index: 1, text: 'gizli' });
  assert.deepEqual(typed.data, { done: { type: 'type', index: 1, text: 'gizli' } });
});

test('only the token holder without a foreign origin may join', async (t) => {
  const ctx = await bridgedNode(t);
  const attempts = [
    fakeExtension(ctx.bridge.wsUrl, 'f'.repeat(48), answer),
    fakeExtension(ctx.bridge.wsUrl, ctx.bridge.token, answer, { headers: { origin: 'https://kotu.example' } }),
    fakeExtension(ctx.bridge.wsUrl.replace('/v1/ws', '/v1/health'), ctx.bridge.token, answer),
  ];
  // Every refusal is awaited at once: one that comes while an earlier is awaited is no stray.
  await Promise.all(attempts.map((ext) => assert.rejects(ext.opened, /401/)));
  assert.equal((await health(ctx.bridge)).connected, false);
  const read = await officeCall(ctx.office, 'browser_read');
  assert.equal(read.error, NOT_CONNECTED);
});

test('the bridge file goes and the extension is let go when the node stops', async (t) => {
  const ctx = await bridgedNode(t);
  const ext = await connectExtension(ctx);
  const { code } = await ctx.node.signal('SIGTERM');
  assert.equal(code, 0);
  assert.equal(existsSync(bridgeFileOf(ctx.home)), false);
  await ext.closed;
});

test('a page read without data stops a guarded action, and answers without data carry none', async (t) => {
  const ctx = await bridgedNode(t);
  let readReply = { ok: true };
  const ext = fakeExtension(ctx.bridge.wsUrl, ctx.bridge.token, (req) => (req.method === 'browser_read' ? readReply : { ok: true }));
  ctx.extensions.push(ext);
  await ext.opened;
  assert.ok(await eventually(async () => (await health(ctx.bridge)).connected === true));

  for (const reply of [{ ok: true }, { ok: true, data: null }]) {
    readReply = reply;
    const result = await officeCall(ctx.office, 'browser_act', { type: 'type', index: 3, text: 'secret' });
    assert.equal(result.ok, false, JSON.stringify(result));
    assert.match(result.error, /sayfa verisi/);
  }
  assert.equal(ext.frames.some((f) => f.method === 'browser_act'), false);

  // Without a value the result has no `data`; a null the extension sent is a value and stays.
  readReply = { ok: true };
  const empty = await officeCall(ctx.office, 'browser_read');
  assert.deepEqual(Object.keys(empty), ['t', 'id', 'ok']);
  const act = await officeCall(ctx.office, 'browser_act', { type: 'reload' });
  assert.deepEqual(Object.keys(act), ['t', 'id', 'ok']);
  readReply = { ok: true, data: null };
  const nullData = await officeCall(ctx.office, 'browser_read');
  assert.deepEqual(nullData, { t: 'result', id: nullData.id, ok: true, data: null });
});
