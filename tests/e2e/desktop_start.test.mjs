// The shell started where there is no display: it ends at once with the Turkish start-up
// failure and code 101, starting no runner. Needs only the built shell (no Xvfb).
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { makeNodeHome, nodeBin } from './harness.mjs';
import { runnerResourceDir, shellEnv, startShell, within } from './desktop_harness.mjs';

const shellBin = process.env.VELMORAN_SHELL_BIN || path.join(path.dirname(nodeBin), 'velmoran');

test('without a display the shell says so in Turkish and ends with 101', { skip: !existsSync(shellBin) && `no shell at ${shellBin}` }, async (t) => {
  const home = await makeNodeHome();
  t.after(() => home.cleanup());
  const runner = await runnerResourceDir(home.root, nodeBin);
  const shell = startShell(shellBin, shellEnv(home, { DISPLAY: undefined, WAYLAND_DISPLAY: undefined, VELMORAN_RESOURCE_DIR: runner.dir }));
  const exited = await within(shell.exited, 20000);
  if (!exited) await shell.stop();
  assert.ok(exited, 'the shell kept running without a display');
  assert.equal(exited.code, 101);
  assert.match(shell.stderr(), /^velmoran: uygulama başlatılırken bir hata oluştu: ekran yok \(DISPLAY ve WAYLAND_DISPLAY boş/m);
  assert.equal(await runner.pid(), null);
});
