// The shell's runner crashes in a loop: a runner stand-in that exits at once. The shell restarts
// it no sooner than its back-off says (5 s, then 10 s, plus the poll), and meanwhile its window,
// tray and desktop bridge keep answering; quitting still ends everything. Skipped without DISPLAY
// (like the other display tests) or without the shell or Xvfb.
import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeNodeHome, nodeBin, pairedHome, startOffice } from './harness.mjs';
import { WAIT_MS, displaySkipReason, startShell, startXvfb, until, within } from './desktop_harness.mjs';

const shellBin = process.env.VELMORAN_SHELL_BIN || path.join(path.dirname(nodeBin), 'velmoran');
const skip = await displaySkipReason(shellBin, ['Xvfb']);

// The shell's restart delays after the first and second crash (restartDelay(0), (1)).
const FIRST_DELAY_MS = 5000;
const SECOND_DELAY_MS = 10000;

describe('a runner that crashes at once, again and again', { skip }, () => {
  const ctx = {};

  before(async () => {
    ctx.xvfb = await startXvfb({ width: 1024, height: 768 });
    ctx.office = await startOffice({ codes: ['COKME-1'] });
    ctx.nodeHome = await pairedHome(ctx.office, 'COKME-1');
    const paired = JSON.parse(await readFile(ctx.nodeHome.configPath, 'utf8'));
    ctx.panelUrl = paired.panelUrl.replace(/\/+$/, '');
    ctx.home = await makeNodeHome();
    const settingsDir = path.join(ctx.home.env.XDG_CONFIG_HOME, 'app.velmoran.desktop');
    await mkdir(settingsDir, { recursive: true });
    await writeFile(
      path.join(settingsDir, 'ayarlar.json'),
      JSON.stringify({ panel_url: paired.panelUrl, device_id: paired.deviceId, token: paired.token, work_root: path.join(ctx.home.root, 'work') }),
    );
    // Each start appends its time (ns), pid and the bridge it was given, then fails.
    ctx.starts = path.join(ctx.home.root, 'starts.txt');
    const resources = path.join(ctx.home.root, 'resources');
    await mkdir(path.join(resources, 'runner'), { recursive: true });
    const runner = path.join(resources, 'runner', 'velmoran-node');
    await writeFile(runner, `#!/bin/sh\necho "$(date +%s%N) $$ $VELMORAN_DESKTOP_BRIDGE_URL $VELMORAN_DESKTOP_BRIDGE_TOKEN" >> '${ctx.starts}'\nexit 1\n`);
    await chmod(runner, 0o700);
    const env = {
      ...process.env,
      ...ctx.home.env,
      DISPLAY: ctx.xvfb.display,
      VELMORAN_TEST_HOOK: '1',
      VELMORAN_RESOURCE_DIR: resources,
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/velmoran-test-bus',
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    };
    for (const name of ['VELMORAN_NODE_CONFIG', 'VELMORAN_DESKTOP_BRIDGE_URL', 'VELMORAN_DESKTOP_BRIDGE_TOKEN']) delete env[name];
    ctx.shell = startShell(shellBin, env);
  });

  after(async () => {
    if (ctx.shell) {
      ctx.shell.tray('quit');
      if (!(await within(ctx.shell.exited, 10000))) await ctx.shell.stop();
    }
    if (ctx.office) await ctx.office.stop();
    if (ctx.xvfb) await ctx.xvfb.stop();
    if (ctx.home) await ctx.home.cleanup();
    if (ctx.nodeHome) await ctx.nodeHome.cleanup();
  });

  async function starts() {
    const text = await readFile(ctx.starts, 'utf8').catch(() => '');
    return text
      .split('\n')
      .filter(Boolean)
      .map((line) => {
        const [ns, pid, url, token] = line.split(' ');
        return { ms: Number(BigInt(ns) / 1000000n), pid: Number(pid), url, token };
      });
  }

  test('restarts keep the back-off while the window, tray and bridge answer', { timeout: 120000 }, async () => {
    await ctx.shell.waitFor((l) => l.event === 'loaded' && l.label === 'main' && l.url === `${ctx.panelUrl}/app`);
    const [first] = await until(async () => {
      const seen = await starts();
      return seen.length >= 1 && seen;
    }, 'the first runner start');
    assert.match(first.url, /^http:\/\/127\.0\.0\.1:\d+$/);

    // Everything else answers while the runner keeps failing: checked until the third start.
    let checks = 0;
    let seen = await starts();
    const deadline = Date.now() + FIRST_DELAY_MS + SECOND_DELAY_MS + 20000;
    while (seen.length < 3 && Date.now() < deadline) {
      assert.equal(await ctx.shell.evaluate('document.readyState'), 'complete');
      const health = await fetch(`${first.url}/health`, { headers: { authorization: `Bearer ${first.token}` } });
      assert.equal(health.status, 200);
      await health.arrayBuffer();
      ctx.shell.close('main');
      await ctx.shell.poll('document.visibilityState', (v) => v === 'hidden');
      ctx.shell.tray('open_panel');
      await ctx.shell.poll('document.visibilityState', (v) => v === 'visible');
      checks++;
      seen = await starts();
    }
    assert.ok(seen.length >= 3, `only ${seen.length} starts`);
    assert.ok(checks >= 3, `the shell answered ${checks} rounds of checks only`);
    const gaps = seen.slice(1).map((s, i) => s.ms - seen[i].ms);
    assert.ok(gaps[0] >= FIRST_DELAY_MS, `second start ${gaps[0]} ms after the first`);
    assert.ok(gaps[1] >= SECOND_DELAY_MS, `third start ${gaps[1]} ms after the second`);
    // Every start had the same bridge, which still answers.
    for (const s of seen) assert.deepEqual([s.url, s.token], [first.url, first.token]);
  });

  test('quitting during the back-off ends the shell and starts no runner', async () => {
    const before = (await starts()).length;
    ctx.shell.tray('quit');
    assert.deepEqual(await within(ctx.shell.exited, WAIT_MS), { code: 0, signal: null });
    assert.equal((await starts()).length, before, 'a runner started after quitting');
  });
});
