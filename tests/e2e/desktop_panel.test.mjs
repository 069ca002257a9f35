// The product as a person meets it in the desktop demo (scripts/run-local --desktop): the shell
// starts unpaired on a display of its own with the local office as its service, "Hesabınla giriş
// yap" opens the office's sign-in page, which pairs the computer; the test also types the
// office's address and code into the pairing page and presses "Bağla", the panel page of the
// office loads in the shell's window and shows the node as connected, and its buttons work on
// first use. Screenshots of each page are kept under build/e2e-artifacts for a person to look at.
// Skipped without DISPLAY (like the other display tests) or without the shell, Xvfb or xdotool.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeNodeHome, nodeBin, officeCall, startOffice } from './harness.mjs';
import {
  WAIT_MS,
  displaySkipReason,
  pngSize,
  runX,
  runnerResourceDir,
  shellEnv,
  startShell,
  startXvfb,
  stopProcess,
  until,
  visibleWindows,
} from './desktop_harness.mjs';

const shellBin = process.env.VELMORAN_SHELL_BIN || path.join(path.dirname(nodeBin), 'velmoran');
const SCREEN = { width: 1280, height: 800 };
const CODE = 'PANO-2026';

const skip = await displaySkipReason(shellBin, ['Xvfb', 'xdotool']);
const ARTIFACTS = path.resolve(path.dirname(nodeBin), '..', 'e2e-artifacts');

// What a person sees now (the runner's own screenshot call), kept for looking at.
async function keepScreen(ctx, name) {
  const data = (await officeCall(ctx.office, 'screenshot', {}, { timeoutMs: WAIT_MS })).data;
  const png = Buffer.from(data.dataBase64, 'base64');
  assert.deepEqual(pngSize(png), SCREEN);
  await mkdir(ARTIFACTS, { recursive: true });
  await writeFile(path.join(ARTIFACTS, name), png);
}

// Waits for the main window to load `url` after the shell's line `after`.
function mainLoaded(ctx, url, after) {
  return ctx.shell.waitFor((l) => l.event === 'loaded' && l.label === 'main' && l.url === url, WAIT_MS, after);
}

const PAIR_PAGE = 'velmoran://localhost/pair.html';

// The centre of an element of the main window's page, in screen coordinates.
async function screenPoint(ctx, selector) {
  const rect = await ctx.shell.evaluate(`(function () {
    var r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  })()`);
  const { stdout } = await runX(ctx.xvfb.display, 'xdotool', ['getwindowgeometry', '--shell', ctx.window]);
  const at = (name) => Number((stdout.match(new RegExp(`^${name}=(-?\\d+)$`, 'm')) || [])[1]);
  return { x: Math.round(at('X') + rect.x), y: Math.round(at('Y') + rect.y) };
}

async function click(ctx, selector) {
  const { x, y } = await screenPoint(ctx, selector);
  await runX(ctx.xvfb.display, 'xdotool', ['mousemove', '--sync', String(x), String(y), 'click', '1']);
}

// Clicks into a field, selects what it holds and types `text` over it.
async function typeInto(ctx, selector, text) {
  await click(ctx, selector);
  await until(() => ctx.shell.evaluate(`document.activeElement === document.querySelector(${JSON.stringify(selector)})`), `focus on ${selector}`);
  await runX(ctx.xvfb.display, 'xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
  await runX(ctx.xvfb.display, 'xdotool', ['type', '--delay', '20', text]);
  await until(async () => (await ctx.shell.evaluate(`document.querySelector(${JSON.stringify(selector)}).value`)) === text, `${selector} to hold the typed text`);
}

describe('pairing from the shell\'s pages and using the local office\'s panel', { skip }, () => {
  const ctx = {};

  before(async () => {
    ctx.xvfb = await startXvfb(SCREEN);
    ctx.office = await startOffice({ codes: [CODE] });
    ctx.home = await makeNodeHome();
    ctx.runner = await runnerResourceDir(ctx.home.root, nodeBin);
    ctx.shell = startShell(
      shellBin,
      shellEnv(ctx.home, { DISPLAY: ctx.xvfb.display, VELMORAN_RESOURCE_DIR: ctx.runner.dir, VELMORAN_SERVICE_ADDRESS: ctx.office.url }),
    );
    await mainLoaded(ctx, PAIR_PAGE, 0);
    [ctx.window] = await until(() => visibleWindows(ctx.xvfb.display, '^Velmoran').then((w) => w.length && w), 'the main window');
  });

  after(async () => {
    if (ctx.shell) await ctx.shell.quit();
    if (ctx.runner) await stopProcess(await ctx.runner.pid(), nodeBin);
    if (ctx.office) await ctx.office.stop();
    if (ctx.xvfb) await ctx.xvfb.stop();
    if (ctx.home) await ctx.home.cleanup();
  });

  test('"Hesabınla giriş yap" opens the office\'s sign-in page, which pairs the computer', async () => {
    await until(() => ctx.shell.evaluate('document.getElementById("name").value !== ""'), 'the computer name');
    const before = ctx.shell.lineCount();
    await click(ctx, '#login');
    await mainLoaded(ctx, `${ctx.office.url}/app?masaustu=bagla`, before);
    await ctx.office.waitFor((e) => e.event === 'panel' && e.what === 'signin' && e.shell === true, { timeoutMs: WAIT_MS });
    assert.equal(await ctx.shell.evaluate('document.querySelector("h2").textContent'), 'Bu ofiste hesap yok');
    await typeInto(ctx, '#name', 'giris-pc');
    const loaded = ctx.shell.lineCount();
    await click(ctx, '#pair');
    const paired = await ctx.office.waitFor((e) => e.event === 'paired', { timeoutMs: WAIT_MS });
    assert.equal(paired.name, 'giris-pc');
    await mainLoaded(ctx, `${ctx.office.url}/app`, loaded);
    const status = await ctx.shell.poll('document.getElementById("status").textContent', (t) => /^Bağlı: /.test(t));
    assert.equal(status, 'Bağlı: giris-pc');
  });

  test('the pairing and sign-in pages as a person sees them', async () => {
    let before = ctx.shell.lineCount();
    ctx.shell.tray('repair');
    await mainLoaded(ctx, PAIR_PAGE, before);
    await until(() => ctx.shell.evaluate('document.getElementById("name").value !== ""'), 'the computer name');
    await keepScreen(ctx, 'demo-1-pair.png');
    before = ctx.shell.lineCount();
    await click(ctx, '#login');
    await mainLoaded(ctx, `${ctx.office.url}/app?masaustu=bagla`, before);
    await until(() => ctx.shell.evaluate('document.getElementById("name").value !== "Bu bilgisayar"'), 'the computer name on the sign-in page');
    await keepScreen(ctx, 'demo-2-signin.png');
    before = ctx.shell.lineCount();
    ctx.shell.tray('repair');
    await mainLoaded(ctx, PAIR_PAGE, before);
  });

  test('typing the address and code into the pairing page pairs and opens the panel', async () => {
    // The name field is filled by the shell's `info`; wait for it before typing.
    await until(() => ctx.shell.evaluate('document.getElementById("name").value !== ""'), 'the computer name');
    await click(ctx, 'details summary');
    await until(() => ctx.shell.evaluate('document.querySelector("details").open'), 'the code form to open');
    await typeInto(ctx, '#url', ctx.office.url);
    await typeInto(ctx, '#code', CODE);
    await typeInto(ctx, '#name', 'demo-pc');
    const events = ctx.office.events.length;
    const before = ctx.shell.lineCount();
    await click(ctx, '#go');
    await ctx.office.waitFor((e) => e.event === 'paired', { timeoutMs: WAIT_MS, after: events });
    await mainLoaded(ctx, `${ctx.office.url}/app`, before);
    const shown = await ctx.office.waitFor((e) => e.event === 'panel' && e.what === 'node', { timeoutMs: WAIT_MS, after: events });
    assert.equal(typeof shown.name, 'string');
    // The name chosen at pairing, not the host name the node reports.
    const status = await ctx.shell.poll('document.getElementById("status").textContent', (t) => t === 'Bağlı: demo-pc');
    assert.equal(status, 'Bağlı: demo-pc');
  });

  test('the panel\'s buttons work on first use', async () => {
    // The folder field holds the node's work root, which exists from the start.
    const dir = await ctx.shell.poll('document.getElementById("dir").value', (v) => v !== '');
    await click(ctx, '#list');
    await ctx.office.waitFor((e) => e.event === 'panel' && e.what === 'list', { timeoutMs: WAIT_MS });
    const answer = await ctx.shell.evaluate('document.getElementById("answer").textContent');
    assert.ok(answer.startsWith(dir), answer);
    // Symbols some fonts lack are not used.
    assert.doesNotMatch(answer, /[\u{1F300}-\u{1FAFF}]/u);
    // An agent turn is offered only with a coding CLI; else the page says why.
    const turn = await ctx.shell.evaluate(`(function () {
      var s = document.getElementById('turn-cli');
      return { options: Array.from(s.options).map(function (o) { return o.value; }), disabled: document.getElementById('turn-run').disabled,
        note: document.getElementById('turn-note').textContent, node: document.getElementById('node').textContent };
    })()`);
    assert.ok(!turn.options.includes('api'), JSON.stringify(turn));
    if (turn.options.length === 0) {
      assert.equal(turn.disabled, true);
      assert.match(turn.note, /kodlama CLI'si gerekir/);
    }
    assert.doesNotMatch(turn.node, /CLI: api/);
    await keepScreen(ctx, 'demo-3-panel.png');
  });

  test('the panel\'s terminal shows the shell\'s output without escape codes', async () => {
    const events = ctx.office.events.length;
    ctx.shell.tray('terminal');
    // The runner restarts with the permission and says so in a new hello.
    await ctx.office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'hello' && e.msg.terminal && e.msg.terminal.allowed, { timeoutMs: WAIT_MS, after: events });
    await ctx.shell.poll('document.getElementById("terminal-box").hidden', (hidden) => hidden === false);
    // A read-only device opens no terminal: the page says so.
    await click(ctx, '#term-open');
    await ctx.shell.poll('document.getElementById("terminal").textContent', (t) => /kabuk kapandı: Bu cihaz yalnız okumaya açık; terminal kapalı\./.test(t));
    // The level switch, then the terminal.
    await ctx.shell.evaluate('document.getElementById("level").value = "approve"; true');
    await click(ctx, '#apply-level');
    await ctx.shell.poll('document.getElementById("answer").textContent', (t) => t === 'Cihaz düzeyi: Onaylı');
    await click(ctx, '#term-open');
    await until(() => ctx.shell.evaluate('!document.getElementById("term-input").disabled'), 'the terminal input');
    await click(ctx, '#term-input');
    await runX(ctx.xvfb.display, 'xdotool', ['type', '--delay', '20', 'printf "\\033[1;31mkirmizi\\033[0m tamam\\n"']);
    await runX(ctx.xvfb.display, 'xdotool', ['key', 'Return']);
    const text = await ctx.shell.poll('document.getElementById("terminal").textContent', (t) => /^kirmizi tamam$/m.test(t));
    // The typed line is echoed as typed; the printed one comes without its colour codes, and
    // the prompt without its title and mode sequences.
    assert.doesNotMatch(text, /\x1b|\x07|\[\?2004[hl]/);
    await keepScreen(ctx, 'demo-4-terminal.png');
  });

  test('the panel\'s screenshot button shows a picture of this screen', async () => {
    await click(ctx, '#screenshot');
    const seen = await ctx.office.waitFor((e) => e.event === 'panel' && e.what === 'screenshot', { timeoutMs: WAIT_MS });
    assert.equal(seen.width, SCREEN.width);
    assert.equal(seen.height, SCREEN.height);
    assert.equal(seen.shownWidth, SCREEN.width);
    const img = await ctx.shell.evaluate('(function () { var i = document.getElementById("shot"); return i ? i.complete && i.naturalHeight : 0; })()');
    assert.equal(img, SCREEN.height);
    await keepScreen(ctx, 'desktop-panel.png');
  });
});
