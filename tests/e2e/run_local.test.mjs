// The README's demo (scripts/run-local --once runs exactly this with the freshly built node):
// pair, run, and the office's ping, list_dir and read_file calls answered.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { nodeBin } from './harness.mjs';

const demo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../tools/local-office/demo.js');

function runDemo() {
  const env = { ...process.env };
  delete env.VELMORAN_DESKTOP_BRIDGE_URL;
  delete env.VELMORAN_DESKTOP_BRIDGE_TOKEN;
  const proc = spawn(process.execPath, [demo, '--node', nodeBin, '--once'], { env });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (chunk) => (stdout += chunk));
  proc.stderr.on('data', (chunk) => (stderr += chunk));
  return new Promise((resolve) => proc.on('close', (code) => resolve({ code, stdout, stderr })));
}

test('run-local --once shows a full exchange', async (t) => {
  const result = await runDemo();
  if (result.stderr.includes('eklenti köprüsü henüz yok')) {
    t.skip('this build of velmoran-node has no extension bridge wired into run yet');
    return;
  }
  assert.equal(result.code, 0, result.stdout + result.stderr);
  assert.match(result.stdout, /eşlendi/);
  assert.match(result.stdout, /düğüm → ofis {2}hello · /);
  assert.match(result.stdout, /düğüm → ofis {2}\{"t":"pong"\}/);
  assert.match(result.stdout, /result c1 · ok · .*merhaba\.txt/);
  assert.match(result.stdout, /result c2 · ok · .*Merhaba, ofis!/);
  assert.match(result.stdout, /düğüm çıkış kodu: 0/);
});
