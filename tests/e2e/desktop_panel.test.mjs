// The product as a person meets it: the shell starts unpaired on a display of its own, the test
// types the local office's address and code into the pairing page and presses "Bağla", the
// panel page of the office loads in the shell's window and shows the node as connected, and the
// page's screenshot button brings a picture of the screen into the page. A screenshot of the
// display is kept under the build folder for a person to look at.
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

describe('pairing from the shell\'s page and using the local office\'s panel', { skip }, () => {
  const ctx = {};

  before(async () => {
    ctx.xvfb = await startXvfb(SCREEN);
    ctx.office = await startOffice({ codes: [CODE] });
    ctx.home = await makeNodeHome();
    ctx.runner = await runnerResourceDir(ctx.home.root, nodeBin);
    ctx.shell = startShell(shellBin, shellEnv(ctx.home, { DISPLAY: ctx.xvfb.display, VELMORAN_RESOURCE_DIR: ctx.runner.dir }));
    await ctx.shell.waitFor((l) => l.event === 'loaded' && l.label === 'main' && l.url === 'velmoran://localhost/pair.html');
    [ctx.window] = await until(() => visibleWindows(ctx.xvfb.display, '^Velmoran').then((w) => w.length && w), 'the main window');
  });

  after(async () => {
    if (ctx.shell) await ctx.shell.quit();
    if (ctx.runner) await stopProcess(await ctx.runner.pid(), nodeBin);
    if (ctx.office) await ctx.office.stop();
    if (ctx.xvfb) await ctx.xvfb.stop();
    if (ctx.home) await ctx.home.cleanup();
  });

  test('typing the address and code into the pairing page pairs and opens the panel', async () => {
    // The name field is filled by the shell's `info`; wait for it before typing.
    await until(() => ctx.shell.evaluate('document.getElementById("name").value !== ""'), 'the computer name');
    await click(ctx, 'details summary');
    await until(() => ctx.shell.evaluate('document.querySelector("details").open'), 'the code form to open');
    await typeInto(ctx, '#url', ctx.office.url);
    await typeInto(ctx, '#code', CODE);
    await click(ctx, '#go');
    await ctx.office.waitFor((e) => e.event === 'paired', { timeoutMs: WAIT_MS });
    await ctx.shell.waitFor((l) => l.event === 'loaded' && l.label === 'main' && l.url === `${ctx.office.url}/app`);
    const shown = await ctx.office.waitFor((e) => e.event === 'panel' && e.what === 'node', { timeoutMs: WAIT_MS });
    assert.equal(typeof shown.name, 'string');
    const status = await ctx.shell.poll('document.getElementById("status").textContent', (t) => /^Bağlı: /.test(t));
    assert.equal(status, `Bağlı: ${shown.name}`);
  });

  test('the panel\'s screenshot button shows a picture of this screen', async () => {
    await click(ctx, '#screenshot');
    const seen = await ctx.office.waitFor((e) => e.event === 'panel' && e.what === 'screenshot', { timeoutMs: WAIT_MS });
    assert.equal(seen.width, SCREEN.width);
    assert.equal(seen.height, SCREEN.height);
    assert.equal(seen.shownWidth, SCREEN.width);
    const img = await ctx.shell.evaluate('(function () { var i = document.getElementById("shot"); return i ? i.complete && i.naturalHeight : 0; })()');
    assert.equal(img, SCREEN.height);

    // What a person sees now, kept for looking at (the runner's own screenshot call).
    const data = (await officeCall(ctx.office, 'screenshot', {}, { timeoutMs: WAIT_MS })).data;
    const png = Buffer.from(data.dataBase64, 'base64');
    assert.deepEqual(pngSize(png), SCREEN);
    const out = path.resolve(path.dirname(nodeBin), '..', 'e2e-artifacts');
    await mkdir(out, { recursive: true });
    await writeFile(path.join(out, 'desktop-panel.png'), png);
  });
});
