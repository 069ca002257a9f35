// Hostile bot packages that try to starve the node or break its limits: huge relay frames, memory,
// pages; and the bot's console, its own contexts and the smaller refusals. Real Node.js 24,
// playwright-core and Chromium; skipped where they are not installed or this machine cannot
// sandbox.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { alive, exitOf, nodeWithBots, pingDuring, resultOf, runBot, skip } from './bots_support.mjs';

test('hostile bots stay within their limits', { skip, timeout: 240000 }, async (t) => {
  // No display: a headful launch must say so.
  const ctx = await nodeWithBots(t, { env: { DISPLAY: '' } });

  await t.test('100 MB relay frames: refused, and the office link keeps answering', async () => {
    const { value: events, slowest } = await pingDuring(ctx, () => runBot(ctx, `
    export default async function run({ page }) {
      const big = 'x'.repeat(100 * 1024 * 1024);
      const tries = await Promise.allSettled([page.evaluate((s) => s.length, big),
                                             page.evaluate((s) => s.length, big)]);
      return tries.map((t) => t.status);
    }`));
    const text = JSON.stringify(events).slice(0, 4000);
    alive(ctx);
    // A sanitized runner is several times slower at everything, its answer to a ping included.
    assert.ok(slowest < (process.env.VELMORAN_SANITIZED ? 3000 : 1000), `pong after ${slowest} ms`);
    assert.ok(events.some((e) => e.type === 'log' && e.text.startsWith('engellendi: ileti çok büyük (en çok 72 MB)')), text);
    assert.ok(!text.includes('"fulfilled"'), text);
    assert.equal(exitOf(events).length, 1, text);
    const hwm = Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${ctx.node.proc.pid}/status`, 'utf8'))[1]);
    assert.ok(hwm < 768 * 1024, `runner peak memory ${hwm} kB`);
  });

  await t.test('2 GiB of array buffers: the run fails with the memory text', async () => {
    const events = await runBot(ctx, `export default async function run() {
      const held = [];
      for (let i = 0; i < 16; i++) held.push(new Uint8Array(128 * 1024 * 1024).fill(1));
      return held.length;
    }`);
    const text = JSON.stringify(events);
    alive(ctx);
    assert.equal(exitOf(events)[0].status, 'failed', text);
    assert.ok(events.some((e) => e.type === 'error' && e.message.includes('bot sürecinin bellek sınırı aşıldı')), text);
  });

  await t.test('too many pages: the run is cut off with the page text', async () => {
    const events = await runBot(ctx, `export default async function run({ context }) {
      for (let i = 0; i < 25; i++) await context.newPage();
      return 'hepsi';
    }`);
    const text = JSON.stringify(events);
    alive(ctx);
    assert.equal(exitOf(events)[0].status, 'failed', text);
    assert.ok(events.some((e) => e.type === 'log' && e.text === 'engellendi: sayfa sınırı aşıldı (çalışma başına en çok 20 sayfa)'), text);
  });

  await t.test('console, own contexts and pages, refused screencast recording', async () => {
    const events = await runBot(ctx, `export default async function run({ page, context }) {
      console.error('konsol', { b: 1 });
      console.log('bilgi');
      console.warn('uyari');
      await page.setContent('<script>console.log("sayfa-konsolu")</script><p>x</p>');
      const browser = context.browser();
      const own = await browser.newContext({ locale: 'tr-TR', viewport: { width: 500, height: 400 }, userAgent: 'ajan/1' });
      const ownPage = await own.newPage();
      const seen = await ownPage.evaluate(() => [navigator.userAgent, innerWidth, navigator.language]);
      const quick = await browser.newPage();
      await quick.setContent('<title>hizli</title>');
      let screencast = 'allowed';
      try { await page.screencast.start({ path: 'video.webm' }); } catch (e) { screencast = e.message; }
      return { seen, quick: await quick.title(), screencast };
    }`);
    const text = JSON.stringify(events);
    alive(ctx);
    assert.equal(exitOf(events)[0].status, 'ok', text);
    const logs = events.filter((e) => e.type === 'log');
    assert.deepEqual(logs.filter((e) => e.text.startsWith('konsol')).map((e) => [e.level, e.text]), [['error', 'konsol { b: 1 }']]);
    assert.ok(logs.some((e) => e.level === 'info' && e.text === 'bilgi'), text);
    assert.ok(logs.some((e) => e.level === 'warn' && e.text === 'uyari'), text);
    assert.ok(!text.includes('sayfa-konsolu') && !text.includes('--playwright--'), text);
    const output = resultOf(events);
    assert.deepEqual(output.seen, ['ajan/1', 500, 'tr-TR']);
    assert.equal(output.quick, 'hizli');
    assert.match(output.screencast, /screencastStart: düğüm diskine kayıt kapalı/);
  });

  await t.test('smaller texts: headful without a display, a package with lib and lib/a.js, a long multibyte line', async () => {
    const headful = await runBot(ctx, 'export default async () => 1;', { headless: false });
    assert.ok(headful.some((e) => e.type === 'error' && e.message.includes('görünür tarayıcı (headless: false) için ekran yok')), JSON.stringify(headful).slice(0, 2000));
    assert.ok(headful.every((e) => !JSON.stringify(e).includes('    at ')), 'a stack reached the office');
    const clash = await runBot(ctx, 'export default async () => 1;', { files: { lib: 'x', 'lib/a.js': 'y' } });
    const clashError = clash.find((e) => e.type === 'error').message;
    assert.match(clashError, /^paket geçersiz: /);
    assert.ok(!clashError.includes(ctx.scratch), clashError);
    const long = await runBot(ctx, `export default async function run() {
      await new Promise((r) => process.stdout.write('ğ'.repeat(8 * 1024 * 1024) + '\\n', r));
      return 'uzun';
    }`);
    assert.equal(exitOf(long)[0].status, 'ok', JSON.stringify(long).slice(0, 2000));
    alive(ctx);
  });
});
