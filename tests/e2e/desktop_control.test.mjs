// Desktop control end to end: the office's screenshot, desktop_act and open_url calls travel
// through the real runner and the real shell's loopback bridge onto a display, and what happened
// there is checked on the display itself (pointer, overlay window, an xev window, a recording
// xdg-open). The shell runs on an Xvfb of its own. Skipped without DISPLAY (like the other
// display tests) or without the shell, Xvfb, xdotool or xev.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeNodeHome, nodeBin, officeCall, pairedHome, startOffice } from './harness.mjs';
import {
  WAIT_MS,
  displaySkipReason,
  fakeOpener,
  pngSize,
  pointerLocation,
  runX,
  runnerResourceDir,
  shellEnv,
  startShell,
  startXev,
  startXvfb,
  stopProcess,
  until,
  visibleWindows,
  writePairedSettings,
} from './desktop_harness.mjs';

const shellBin = process.env.VELMORAN_SHELL_BIN || path.join(path.dirname(nodeBin), 'velmoran');
const SCREEN = { width: 1152, height: 864 };
const OVERLAY_NAME = '^Velmoran İmleç$';
const TARGET = { name: 'velmoran-e2e-hedef', x: 600, y: 400, width: 320, height: 200 };

const skip = await displaySkipReason(shellBin, ['Xvfb', 'xdotool', 'xev']);

function assertOk(result) {
  assert.equal(result.ok, true, JSON.stringify(result));
  return result.data;
}

const call = (ctx, action, params) => officeCall(ctx.office, action, params, { timeoutMs: WAIT_MS });

describe('desktop control from the office through the runner and the shell', { skip }, () => {
  const ctx = {};

  before(async () => {
    ctx.xvfb = await startXvfb(SCREEN);
    ctx.office = await startOffice({ codes: ['MASA-1'], level: 'auto' });
    ctx.nodeHome = await pairedHome(ctx.office, 'MASA-1');
    ctx.home = await makeNodeHome();
    // Pre-paired, so the shell starts the runner against the office.
    await writePairedSettings(ctx.home, ctx.nodeHome);
    ctx.runner = await runnerResourceDir(ctx.home.root, nodeBin);
    ctx.opener = await fakeOpener(ctx.home.root);
    const env = shellEnv(ctx.home, {
      DISPLAY: ctx.xvfb.display,
      PATH: `${ctx.opener.bin}:${process.env.PATH}`,
      VELMORAN_RESOURCE_DIR: ctx.runner.dir,
    });
    ctx.shell = startShell(shellBin, env);
    await ctx.office.waitFor((e) => e.event === 'from-node' && e.msg && e.msg.t === 'hello', { timeoutMs: WAIT_MS });
    ctx.bridge = await ctx.runner.bridge();
    ctx.xev = startXev(ctx.xvfb.display, TARGET.name, `${TARGET.width}x${TARGET.height}+${TARGET.x}+${TARGET.y}`);
    ctx.xevWindow = await ctx.xev.window();
  });

  after(async () => {
    if (ctx.xev) await ctx.xev.stop();
    if (ctx.shell) await ctx.shell.quit();
    // The runner lives in a process group of its own; the shell's quit ends it, else we do.
    if (ctx.runner) await stopProcess(await ctx.runner.pid(), nodeBin);
    if (ctx.office) await ctx.office.stop();
    if (ctx.xvfb) await ctx.xvfb.stop();
    if (ctx.home) await ctx.home.cleanup();
    if (ctx.nodeHome) await ctx.nodeHome.cleanup();
  });

  test('the shell hands the runner a loopback bridge and its token', () => {
    assert.match(ctx.bridge.url, /^http:\/\/127\.0\.0\.1:[1-9]\d*$/);
    assert.match(ctx.bridge.token, /^[0-9a-f]{64}$/);
  });

  test('screenshot answers a PNG of the whole screen', async () => {
    const data = assertOk(await call(ctx, 'screenshot', {}));
    assert.deepEqual(Object.keys(data), ['mimeType', 'width', 'height', 'dataBase64']);
    assert.equal(data.mimeType, 'image/png');
    assert.equal(data.width, SCREEN.width);
    assert.equal(data.height, SCREEN.height);
    assert.match(data.dataBase64, /^[A-Za-z0-9+/]+={0,2}$/);
    assert.deepEqual(pngSize(Buffer.from(data.dataBase64, 'base64')), SCREEN);
  });

  test('move puts the pointer there and shows the overlay naming the agent; cursor_hide hides it', async () => {
    const params = { type: 'move', x: 123, y: 234, label: 'Formu dolduruyor', agentId: ' yazar ' };
    assert.deepEqual(assertOk(await call(ctx, 'desktop_act', params)), { ok: true, action: 'move', x: 123, y: 234 });
    assert.deepEqual(await pointerLocation(ctx.xvfb.display), { x: 123, y: 234 });

    const [overlay] = await until(() => visibleWindows(ctx.xvfb.display, OVERLAY_NAME).then((w) => w.length && w), 'the overlay window');
    // Beside the pointer, not under it.
    const { stdout } = await runX(ctx.xvfb.display, 'xdotool', ['getwindowgeometry', '--shell', overlay]);
    assert.match(stdout, /^X=137$/m);
    assert.match(stdout, /^Y=248$/m);
    // The first update leaves before the new window's page listens: it must still be the one shown.
    const texts = `(function () {
      var t = function (id) { var e = document.getElementById(id); return e ? e.textContent : null; };
      return { agent: t('agent-badge'), text: t('action-text'), action: document.getElementById('cursor-root').dataset.action };
    })()`;
    const shown = await until(async () => {
      const value = await ctx.shell.evaluate(texts, 'cursor-overlay');
      return value && value.text === 'Formu dolduruyor' && value;
    }, 'the overlay text');
    assert.deepEqual(shown, { agent: '@yazar', text: 'Formu dolduruyor', action: 'move' });

    assert.deepEqual(assertOk(await call(ctx, 'desktop_act', { type: 'cursor_hide' })), { ok: true, action: 'cursor_hide', x: null, y: null });
    await until(() => visibleWindows(ctx.xvfb.display, OVERLAY_NAME).then((w) => w.length === 0), 'the overlay to hide');
    assert.deepEqual(await pointerLocation(ctx.xvfb.display), { x: 123, y: 234 });
  });

  test('click presses the left button at the point, seen by the window there', async () => {
    const x = TARGET.x + 40;
    const y = TARGET.y + 30;
    const data = assertOk(await call(ctx, 'desktop_act', { type: 'click', x, y, agentId: 'tıklayıcı' }));
    assert.deepEqual(data, { ok: true, action: 'click', x, y });
    assert.deepEqual(await pointerLocation(ctx.xvfb.display), { x, y });
    const presses = await until(() => ctx.xev.presses().length && ctx.xev.presses(), 'the click in the xev window');
    assert.deepEqual(presses, [{ x, y, button: 1 }]);
    const badge = 'document.getElementById("agent-badge").textContent';
    await until(async () => (await ctx.shell.evaluate(badge, 'cursor-overlay')) === '@tıklayıcı', 'the clicking agent on the overlay');
    assertOk(await call(ctx, 'desktop_act', { type: 'cursor_hide' }));
  });

  test('double click, right click and the wheel reach the window under the pointer', async () => {
    const at = { x: TARGET.x + 100, y: TARGET.y + 50 };
    const cases = [
      { params: { type: 'double_click', ...at }, buttons: [1, 1] },
      { params: { type: 'right_click', ...at }, buttons: [3] },
      // The wheel turns where the pointer stands: 240 is two notches away from the user (X
      // button 4), no amount one notch toward the user (button 5).
      { params: { type: 'scroll', deltaY: 240 }, buttons: [4, 4] },
      { params: { type: 'scroll' }, buttons: [5] },
    ];
    const expected = ctx.xev.presses();
    for (const { params, buttons } of cases) {
      const data = assertOk(await call(ctx, 'desktop_act', params));
      assert.deepEqual(data, { ok: true, action: params.type, x: params.x ?? null, y: params.y ?? null });
      expected.push(...buttons.map((button) => ({ ...at, button })));
      await until(() => ctx.xev.presses().length >= expected.length, `${params.type} in the xev window`);
      assert.deepEqual(ctx.xev.presses(), expected, params.type);
    }
    assertOk(await call(ctx, 'desktop_act', { type: 'cursor_hide' }));
  });

  test('type sends the text to the focused window, Turkish letters included', async () => {
    const focus = await runX(ctx.xvfb.display, 'xdotool', ['windowfocus', '--sync', ctx.xevWindow]);
    assert.equal(focus.code, 0, focus.stderr);
    // xev loads the keyboard map at its first key press, and a map change that arrives while it
    // does is lost to it; an application in use has its map long loaded. One key first, then.
    await runX(ctx.xvfb.display, 'xdotool', ['key', 'Escape']);
    await until(() => ctx.xev.pressCount() > 0, 'the first key press in xev');
    const from = ctx.xev.pressCount();
    const text = 'Merhaba Dünya, şu an 42!';
    const data = assertOk(await call(ctx, 'desktop_act', { type: 'type', text }));
    assert.deepEqual(data, { ok: true, action: 'type', x: null, y: null });
    const typed = await until(() => {
      const sofar = ctx.xev.typed(from);
      if (sofar.length < text.length) throw new Error(`typed so far ${JSON.stringify(sofar)}; keys ${ctx.xev.keys().join(' ')}`);
      return sofar;
    }, 'the typed text');
    assert.equal(typed, text);
  });

  // More distinct characters than the keymap has spare keycodes: characters the keymap already
  // has must go on their own keycodes, and no keycode may be re-lent within one batch.
  test('type keeps a text with more distinct characters than spare keycodes', async () => {
    const focus = await runX(ctx.xvfb.display, 'xdotool', ['windowfocus', '--sync', ctx.xevWindow]);
    assert.equal(focus.code, 0, focus.stderr);
    const from = ctx.xev.pressCount();
    const text = 'abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789';
    assertOk(await call(ctx, 'desktop_act', { type: 'type', text }));
    const typed = await until(() => ctx.xev.typed(from).length >= text.length && ctx.xev.typed(from), 'the typed text');
    assert.equal(typed, text);
  });

  // xev is starved of CPU (pinned to one with two busy loops), so it reads its key presses late;
  // the text has more characters the keymap lacks than it has spare keycodes, so keycodes would
  // have to be lent again while xev may not have read their earlier presses. It cannot confirm
  // that it has (it answers no pings): the text must arrive exact, or the action fail with what
  // arrived being an exact beginning of it, never a character typed as another.
  test('type under CPU contention types exactly or fails', async () => {
    const focus = await runX(ctx.xvfb.display, 'xdotool', ['windowfocus', '--sync', ctx.xevWindow]);
    assert.equal(focus.code, 0, focus.stderr);
    const from = ctx.xev.pressCount();
    const text = 'ÇĞİÖŞÜ αβγδεζηθικλμνξοπρστυφχψω абвгдежзийклмнопрстуфхцчшщъыьэюя ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩ';
    const pin = await runX(ctx.xvfb.display, 'taskset', ['-p', '-c', '0', String(ctx.xev.pid)]);
    assert.equal(pin.code, 0, pin.stderr);
    const busy = [0, 1].map(() => spawn('taskset', ['-c', '0', 'sh', '-c', 'while :; do :; done'], { stdio: 'ignore' }));
    let result;
    try {
      result = await call(ctx, 'desktop_act', { type: 'type', text });
    } finally {
      for (const loop of busy) loop.kill('SIGKILL');
    }
    // Until xev has reported every press it got: no new one for a second.
    for (let seen = -1; seen !== ctx.xev.pressCount(); ) {
      seen = ctx.xev.pressCount();
      await new Promise((r) => setTimeout(r, 1000));
    }
    const typed = ctx.xev.typed(from);
    if (result.ok) {
      assert.equal(typed, text);
    } else {
      assert.equal(result.error, 'masaüstü köprü hatası (/desktop_act): Klavye girdisi tam iletilemedi');
      assert.ok(typed.length < text.length, typed);
      assert.equal(typed, text.slice(0, typed.length), 'a character came out as another');
    }
  });

  test('a failing action reaches the office with the shell\'s text', async () => {
    const result = await call(ctx, 'desktop_act', { type: 'type', x: 10, y: 10 });
    assert.equal(result.ok, false);
    assert.equal(result.error, 'masaüstü köprü hatası (/desktop_act): Yazılacak metin (text) eksik');
  });

  test('open_url hands an https address to xdg-open as one argument', async () => {
    const url = "https://ornek.example/ara?q=a&r=$(id);x='y'";
    assert.deepEqual(assertOk(await call(ctx, 'open_url', { url })), { opened: url });
    const calls = await until(() => ctx.opener.calls().then((c) => c.length && c), 'the xdg-open call');
    assert.deepEqual(calls, [[url]]);
  });

  test('a non-http address is refused and nothing is opened', async () => {
    const refused = await call(ctx, 'open_url', { url: 'ftp://ornek.example/dosya' });
    assert.equal(refused.ok, false);
    assert.match(refused.error, /^geçersiz çağrı: \S/);
    // The shell refuses it on its own, too, should anything else on the computer ask.
    const res = await fetch(`${ctx.bridge.url}/open_url`, {
      method: 'POST',
      headers: { authorization: `Bearer ${ctx.bridge.token}`, 'content-type': 'application/json' },
      body: JSON.stringify({ url: 'file:///etc/passwd' }),
    });
    assert.equal(res.status, 400);
    assert.deepEqual(await res.json(), { ok: false, error: 'Yalnız http:// veya https:// adresleri açılabilir' });
    assert.equal((await ctx.opener.calls()).length, 1);
  });

  test('the bridge refuses requests without the token', async () => {
    const before = await pointerLocation(ctx.xvfb.display);
    const requests = [
      { path: '/health', method: 'GET', headers: {} },
      { path: '/desktop_act', method: 'POST', headers: { authorization: 'Bearer 00' }, body: '{"type":"move","x":5,"y":5}' },
      { path: '/screenshot', method: 'POST', headers: { authorization: `Bearer ${ctx.bridge.token.toUpperCase()}` }, body: '{}' },
    ];
    for (const r of requests) {
      const res = await fetch(`${ctx.bridge.url}${r.path}`, { method: r.method, headers: r.headers, body: r.body });
      assert.equal(res.status, 401, r.path);
      assert.equal(await res.text(), '{"ok":false,"error":"yetkisiz"}');
    }
    assert.deepEqual(await pointerLocation(ctx.xvfb.display), before);
    const health = await fetch(`${ctx.bridge.url}/health`, { headers: { authorization: `Bearer ${ctx.bridge.token}` } });
    assert.equal(health.status, 200);
  });
});
