// The real shell under a display (Xvfb): it shows pair.html and `info` fills its fields over the
// whole page-command road (page API, channel, permission check, command); a pre-paired settings
// file makes it start the real runner against the local office; the tray's quit ends both.
// Skipped without DISPLAY. Uses the shell's test hook (VELMORAN_TEST_HOOK=1, test builds).
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFile, stat, writeFile, mkdir } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import {
  WAIT_MS,
  runnerResourceDir,
  shellEnv,
  startShell as startShellProcess,
  until,
  writePairedSettings,
} from './desktop_harness.mjs';
import { makeNodeHome, nodeBin, pairedHome, processRunning as alive, startOffice } from './harness.mjs';

const shellBin = process.env.VELMORAN_SHELL_BIN || path.join(path.dirname(nodeBin), 'velmoran');
const skip = process.env.DISPLAY ? false : 'DISPLAY is not set (run under Xvfb)';

// `env` adds to (and overrides) the shell's environment; a value of undefined removes the name.
function startShell(home, { resourceDir = path.dirname(shellBin), env: extra = {} } = {}) {
  return startShellProcess(shellBin, shellEnv(home, { VELMORAN_RESOURCE_DIR: resourceDir, ...extra }));
}

// A session with no bus at all, as on a bare window manager or over ssh -X: no address, no bus
// socket in the runtime folder, and a dbus-launch that cannot start one.
async function noBusEnv(home) {
  const bin = path.join(home.root, 'nobus-bin');
  const runtime = path.join(home.root, 'runtime');
  await mkdir(bin, { recursive: true });
  await mkdir(runtime, { recursive: true, mode: 0o700 });
  await writeFile(path.join(bin, 'dbus-launch'), '#!/bin/sh\necho "dbus-launch: no bus here" >&2\nexit 1\n', { mode: 0o755 });
  return {
    DBUS_SESSION_BUS_ADDRESS: undefined,
    XDG_RUNTIME_DIR: runtime,
    PATH: `${bin}:${process.env.PATH}`,
  };
}

// A paired settings folder for the shell, the office it is paired with and a runner wrapper
// that reports its pid.
async function pairedShellHome(code) {
  const office = await startOffice({ codes: [code] });
  const nodeHome = await pairedHome(office, code);
  const home = await makeNodeHome();
  const { dir: settingsDir } = await writePairedSettings(home, nodeHome);
  const runner = await runnerResourceDir(home.root, nodeBin);
  return {
    office, home, runner, settingsDir,
    async cleanup() {
      const pid = await runner.pid();
      if (pid && alive(pid)) process.kill(pid, 'SIGKILL');
      await office.stop();
      await home.cleanup();
      await nodeHome.cleanup();
    },
  };
}

// A pre-paired shell whose runner has said hello to the office; torn down in t.after.
async function runningPairedShell(t, code) {
  const paired = await pairedShellHome(code);
  const shell = startShell(paired.home, { resourceDir: paired.runner.dir });
  t.after(async () => {
    await shell.stop();
    await paired.cleanup();
  });
  await paired.office.waitFor((e) => e.event === 'from-node' && e.msg && e.msg.t === 'hello', { timeoutMs: WAIT_MS });
  const { pid } = await paired.runner.bridge();
  return { paired, shell, pid };
}

const PAIR_FIELDS = `(function () {
  var v = function (id) { var e = document.getElementById(id); return e ? e.value : null; };
  var card = document.querySelector('.card');
  return { title: document.title, name: v('name'), url: v('url'),
           cardWidth: card ? getComputedStyle(card).maxWidth : null };
})()`;

test('unpaired shell shows pair.html and info fills the computer name', { skip }, async (t) => {
  const home = await makeNodeHome();
  const shell = startShell(home);
  t.after(async () => {
    await shell.stop();
    await home.cleanup();
  });
  await shell.waitFor((l) => l.event === 'loaded' && l.label === 'main' && l.url === 'velmoran://localhost/pair.html');
  const fields = await shell.poll(PAIR_FIELDS, (f) => f && f.name !== '');
  assert.equal(fields.title, 'Velmoran — bilgisayarı bağla');
  assert.equal(fields.name, os.hostname());
  assert.equal(fields.url, 'https://ofis.velmoran.com');
  // The page's one style block ran under the served policy (its nonce matched).
  assert.equal(fields.cardWidth, '420px');
  // Closing the main window only hides it; the tray's "Paneli aç" brings it back.
  shell.close('main');
  await shell.poll('document.visibilityState', (v) => v === 'hidden');
  shell.tray('open_panel');
  await shell.poll('document.visibilityState', (v) => v === 'visible');
  shell.tray('quit');
  assert.deepEqual(await shell.exited, { code: 0, signal: null });
});

test('pre-paired shell starts the runner against the office; quit stops it', { skip }, async (t) => {
  const office = await startOffice({ codes: ['SHELL-1'] });
  const nodeHome = await pairedHome(office, 'SHELL-1');
  const paired = JSON.parse(await readFile(nodeHome.configPath, 'utf8'));
  const home = await makeNodeHome();
  const settingsDir = path.join(home.env.XDG_CONFIG_HOME, 'app.velmoran.desktop');
  await mkdir(settingsDir, { recursive: true });
  const settings = {
    panel_url: paired.panelUrl,
    device_id: paired.deviceId,
    token: paired.token,
    token_in_keyring: null,
    open_at_login: null,
    allow_terminal: null,
    work_root: path.join(home.root, 'work'),
    max_turns: null,
  };
  await writeFile(path.join(settingsDir, 'ayarlar.json'), JSON.stringify(settings, null, 2));
  const shell = startShell(home);
  t.after(async () => {
    await shell.stop();
    await office.stop();
    await home.cleanup();
    await nodeHome.cleanup();
  });

  const hello = await office.waitFor((e) => e.event === 'from-node' && e.msg && e.msg.t === 'hello', { timeoutMs: WAIT_MS });
  assert.ok(hello);
  const saved = JSON.parse(await readFile(path.join(settingsDir, 'ayarlar.json'), 'utf8'));
  assert.equal(saved.token, undefined);
  assert.equal(saved.token_in_keyring, true);
  const tokenFile = await stat(path.join(settingsDir, 'token.secret'));
  assert.equal(tokenFile.mode & 0o777, 0o600);
  assert.equal((await stat(path.join(settingsDir, 'dugum.json'))).mode & 0o077, 0);
  await shell.waitFor((l) => l.event === 'loaded' && l.label === 'main' && l.url === `${paired.panelUrl.replace(/\/+$/, '')}/app`);

  shell.tray('quit');
  assert.deepEqual(await shell.exited, { code: 0, signal: null });
  await office.waitFor((e) => e.event === 'disconnected', { timeoutMs: WAIT_MS });
  const log = await readFile(path.join(settingsDir, 'dugum.log'), 'utf8');
  assert.match(log, /"msg"/);
});

test('a remote panel page cannot move the window onto the shell\'s own pages', { skip }, async (t) => {
  const server = http.createServer((req, res) => {
    res.setHeader('content-type', 'text/html; charset=utf-8');
    res.end('<!doctype html><p>uzak panel</p>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const panelUrl = `http://127.0.0.1:${server.address().port}`;
  const home = await makeNodeHome();
  const settingsDir = path.join(home.env.XDG_CONFIG_HOME, 'app.velmoran.desktop');
  await mkdir(settingsDir, { recursive: true });
  await writeFile(path.join(settingsDir, 'ayarlar.json'), JSON.stringify({ panel_url: panelUrl, device_id: 'd', token: 't' }));
  // No runner: the panel page is all this test needs.
  const shell = startShell(home, { resourceDir: path.join(home.root, 'no-resources') });
  t.after(async () => {
    await shell.stop();
    server.close();
    await home.cleanup();
  });
  await shell.waitFor((l) => l.event === 'loaded' && l.url === `${panelUrl}/app`);
  await shell.evaluate('location.href = "velmoran://localhost/pair.html"; true');
  await shell.evaluate('window.open("velmoran://localhost/login.html"); true');
  for (let i = 0; i < 5; i += 1) assert.equal(await shell.evaluate('location.href'), `${panelUrl}/app`);
  // The shell itself still can (tray item "repair").
  shell.tray('repair');
  await shell.waitFor((l) => l.event === 'loaded' && l.url === 'velmoran://localhost/pair.html');
  shell.tray('quit');
  assert.deepEqual(await shell.exited, { code: 0, signal: null });
});

test('pairing from pair.html with a code connects the runner and opens the panel', { skip }, async (t) => {
  const office = await startOffice({ codes: ['PAGE-42'] });
  const home = await makeNodeHome();
  // Where no session bus runs the pairing must still be kept: the token in the owner-only file.
  const shell = startShell(home, { env: await noBusEnv(home) });
  const settingsDir = path.join(home.env.XDG_CONFIG_HOME, 'app.velmoran.desktop');
  t.after(async () => {
    await shell.stop();
    await office.stop();
    await home.cleanup();
  });
  await shell.waitFor((l) => l.event === 'loaded' && l.url === 'velmoran://localhost/pair.html');
  await shell.poll(PAIR_FIELDS, (f) => f && f.name !== '');
  // A refused address first: the shell's text shows under the form.
  const fill = (url, code) => `(function () {
    document.getElementById('url').value = ${JSON.stringify(url)};
    document.getElementById('code').value = ${JSON.stringify(code)};
    document.getElementById('f').requestSubmit();
    return true;
  })()`;
  await shell.evaluate(fill('ftp://ofis.example', 'PAGE-42'));
  const refused = await shell.poll('document.getElementById("err").textContent', (text) => text !== '');
  assert.equal(refused, 'Geçerli bir http:// veya https:// adresi giriniz');

  await shell.evaluate(fill(`  ${office.url} `, ' PAGE-42 '));
  await office.waitFor((e) => e.event === 'paired', { timeoutMs: WAIT_MS });
  await office.waitFor((e) => e.event === 'from-node' && e.msg && e.msg.t === 'hello', { timeoutMs: WAIT_MS });
  await shell.waitFor((l) => l.event === 'loaded' && l.url === `${office.url}/app`);
  const node = JSON.parse(await readFile(path.join(settingsDir, 'dugum.json'), 'utf8'));
  const saved = JSON.parse(await readFile(path.join(settingsDir, 'ayarlar.json'), 'utf8'));
  assert.equal(saved.panel_url, office.url);
  assert.equal(saved.device_id, node.deviceId);
  assert.equal(saved.token_in_keyring, true);
  assert.equal(saved.token, undefined);
  const tokenFile = path.join(settingsDir, 'token.secret');
  assert.equal((await stat(tokenFile)).mode & 0o777, 0o600);
  assert.equal(await readFile(tokenFile, 'utf8'), `velmoran-owner-only\n${node.token}`);
  // The terminal switch is kept as well.
  shell.tray('terminal');
  await until(async () => JSON.parse(await readFile(path.join(settingsDir, 'ayarlar.json'), 'utf8')).allow_terminal === true,
    'allow_terminal saved');
  shell.tray('quit');
  assert.deepEqual(await shell.exited, { code: 0, signal: null });
});

test('a plain token is moved out of ayarlar.json where no session bus runs', { skip }, async (t) => {
  const home = await makeNodeHome();
  const settingsDir = path.join(home.env.XDG_CONFIG_HOME, 'app.velmoran.desktop');
  await mkdir(settingsDir, { recursive: true });
  // No panel address: the pairing page shows and no runner starts; only the settings matter.
  await writeFile(path.join(settingsDir, 'ayarlar.json'), JSON.stringify({ device_id: 'd', token: 'plain-tok' }));
  const shell = startShell(home, { resourceDir: path.join(home.root, 'no-resources'), env: await noBusEnv(home) });
  t.after(async () => {
    await shell.stop();
    await home.cleanup();
  });
  await shell.waitFor((l) => l.event === 'loaded' && l.label === 'main' && l.url === 'velmoran://localhost/pair.html');
  const saved = JSON.parse(await readFile(path.join(settingsDir, 'ayarlar.json'), 'utf8'));
  assert.equal(saved.token, undefined);
  assert.equal(saved.token_in_keyring, true);
  assert.equal(await readFile(path.join(settingsDir, 'token.secret'), 'utf8'), 'velmoran-owner-only\nplain-tok');
  shell.tray('quit');
  assert.deepEqual(await shell.exited, { code: 0, signal: null });
});

for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  test(`${signal} to the shell ends the runner before the shell exits`, { skip }, async (t) => {
    const { paired, shell, pid } = await runningPairedShell(t, `SIG-${signal}`);
    assert.ok(alive(pid));
    shell.proc.kill(signal);
    assert.deepEqual(await shell.exited, { code: 0, signal: null });
    assert.equal(alive(pid), false, 'the runner outlived the shell');
    await paired.office.waitFor((e) => e.event === 'disconnected', { timeoutMs: WAIT_MS });
  });
}

test('a shell killed outright takes its runner with it', { skip }, async (t) => {
  const { paired, shell, pid } = await runningPairedShell(t, 'KILLED-1');
  shell.proc.kill('SIGKILL');
  await shell.exited;
  await until(() => !alive(pid), 'the orphaned runner to end');
  await paired.office.waitFor((e) => e.event === 'disconnected', { timeoutMs: WAIT_MS });
});
