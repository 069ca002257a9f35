// `cmake --install` of this build into a scratch prefix: the programs land where they look for
// each other and run from there. The bot runtime (a large copy) is its own component and left out.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, lstatSync, mkdtempSync, readFileSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { nodeBin } from './harness.mjs';

const buildDir = path.resolve(path.dirname(nodeBin), '..');
const skip = !existsSync(path.join(buildDir, 'cmake_install.cmake')) && `no cmake build at ${buildDir}`;

test('cmake --install puts the programs, the bot files and the desktop entry in place', { skip }, (t) => {
  const prefix = mkdtempSync(path.join(tmpdir(), 'vm-install-'));
  t.after(() => rmSync(prefix, { recursive: true, force: true }));
  const install = spawnSync('cmake', ['--install', buildDir, '--prefix', prefix, '--component', 'Unspecified'], { encoding: 'utf8' });
  assert.equal(install.status, 0, install.stdout + install.stderr);

  const runnerDir = path.join(prefix, 'lib/velmoran/runner');
  for (const file of ['velmoran-node', 'bot-runner.ts', 'bot-sites.ts', 'bot-browser-server.mjs']) {
    assert.ok(existsSync(path.join(runnerDir, file)), file);
  }
  const link = path.join(prefix, 'bin/velmoran-node');
  assert.ok(lstatSync(link).isSymbolicLink());
  assert.equal(realpathSync(link), realpathSync(path.join(runnerDir, 'velmoran-node')));

  const home = path.join(prefix, 'home');
  const env = { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache') };
  const help = spawnSync(link, ['run', '--help'], { env, encoding: 'utf8' });
  assert.equal(help.status, 0, help.stderr);
  const status = spawnSync(link, ['status'], { env, encoding: 'utf8' });
  assert.equal(status.status, 1, status.stderr);
  assert.match(status.stdout, /^Eşli değil/m);
  assert.doesNotMatch(status.stdout, /deploy\/node\/install\.sh/);
  assert.match(status.stdout, new RegExp(`^Botlar: Chromium kurulu değil \\(bot çalışmaz; aranan: ${path.join(home, '.cache/ms-playwright')}/chromium-`, 'm'));

  const shell = path.join(prefix, 'lib/velmoran/velmoran');
  if (existsSync(path.join(path.dirname(nodeBin), 'velmoran'))) {
    // The shell starts its runner from runner/ in its own folder, which it finds through the
    // link in bin.
    assert.equal(realpathSync(path.join(prefix, 'bin/velmoran')), realpathSync(shell));
    const entry = readFileSync(path.join(prefix, 'share/applications/velmoran.desktop'), 'utf8');
    assert.match(entry, /^\[Desktop Entry\]$/m);
    assert.match(entry, new RegExp(`^Exec=${prefix}/bin/velmoran$`, 'm'));
    assert.ok(existsSync(path.join(prefix, 'share/velmoran/velmoran.png')));
  }
});
