// The README's demo (scripts/run-local --once runs exactly this with the freshly built node):
// pair, run, and the office's ping, list_dir and read_file calls answered. And the script's own
// answers to a new user: usage before any build, the build's progress and its compiler error.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { nodeBin } from './harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const demo = path.join(root, 'tools/local-office/demo.js');
const runLocal = path.join(root, 'scripts/run-local');

function collect(proc) {
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (chunk) => (stdout += chunk));
  proc.stderr.on('data', (chunk) => (stderr += chunk));
  return new Promise((resolve) => proc.on('close', (code) => resolve({ code, stdout, stderr })));
}

function runDemo() {
  const env = { ...process.env };
  delete env.VELMORAN_DESKTOP_BRIDGE_URL;
  delete env.VELMORAN_DESKTOP_BRIDGE_TOKEN;
  return collect(spawn(process.execPath, [demo, '--node', nodeBin, '--once'], { env }));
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

// run-local with a stand-in `cmake` first on PATH: it records each call and, for a build, fails
// the way a compiler error does, so the script's own output can be checked without a real build.
function runScript(args, env = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'vm-run-local-'));
  const calls = path.join(dir, 'calls');
  const fake = path.join(dir, 'cmake');
  writeFileSync(
    fake,
    `#!/bin/sh
echo "$*" >> "${calls}"
case "$*" in
  *--build*)
    echo "[1/3] Building CXX object src/runner/CMakeFiles/x.dir/run.cpp.o"
    echo "FAILED: src/runner/CMakeFiles/x.dir/run.cpp.o"
    echo "src/runner/run.cpp:12:3: error: expected ';' before '}' token"
    exit 1 ;;
esac
exit 0
`,
  );
  chmodSync(fake, 0o755);
  const fullEnv = { ...process.env, PATH: `${dir}:${process.env.PATH}`, BUILD_DIR: path.join(dir, 'build'), ...env };
  return collect(spawn('bash', [runLocal, ...args], { env: fullEnv })).then((result) => {
    const built = existsSync(calls);
    rmSync(dir, { recursive: true, force: true });
    return { ...result, built };
  });
}

test('run-local answers --help, a typo and --desktop without a display before building', async () => {
  const cases = [
    { args: ['--help'], env: {}, code: 0, out: /Kullanım: scripts\/run-local[\s\S]*--once[\s\S]*--desktop/ },
    { args: ['--onse'], env: {}, code: 2, err: /bilinmeyen seçenek: --onse[\s\S]*Kullanım:/ },
    { args: ['--desktop'], env: { DISPLAY: '', WAYLAND_DISPLAY: '' }, code: 1, err: /--desktop bir ekran ister/ },
  ];
  for (const c of cases) {
    const result = await runScript(c.args, c.env);
    assert.equal(result.code, c.code, `${c.args}: ${result.stdout}${result.stderr}`);
    if (c.out) assert.match(result.stdout, c.out);
    if (c.err) assert.match(result.stderr, c.err);
    assert.equal(result.built, false, `${c.args} ran cmake`);
    assert.doesNotMatch(result.stderr, /at .*\.js:\d+/, 'no Node stack trace');
  }
});

test('run-local shows each step, the build progress and the compiler error of a failed build', async () => {
  const result = await runScript(['--once']);
  assert.equal(result.code, 1, result.stdout + result.stderr);
  const all = result.stdout + result.stderr;
  assert.match(result.stdout, /run-local: eksik paketler denetleniyor/);
  assert.match(result.stdout, /run-local: derleniyor: velmoran-node/);
  assert.match(all, /\[1\/3\] Building CXX/);
  assert.match(all, /run\.cpp:12:3: error: expected ';'/);
  assert.match(result.stderr, /derleme başarısız/);
  assert.doesNotMatch(result.stdout, /yerel ofis ve düğüm başlatılıyor/);
});
