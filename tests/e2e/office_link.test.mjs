// The office link end to end: pairing, `hello`, device calls at each level behind the local safety
// gate, reconnection after a lost link or an office restart, revocation, and cancellation of a
// running command when the link drops.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, readdir, readFile, stat, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  bridgeFileOf,
  eventually,
  linkedNode as linkedNodeAt,
  officeCall,
  processRunning,
  startOffice,
  waitForHello,
} from './harness.mjs';

const READ_ONLY = 'Bu cihaz yalnız okumaya açık.';
const APPROVAL_GATE = 'Onay kapısı: kullanıcı onayı olmadan yazma yapılmaz.';
const FLOOR_DELETE = 'Sert sınır (silme): kullanıcı onayı gerekli.';
const FLOOR_GIT = 'Sert sınır (geri alınamaz git işlemi): kullanıcı onayı gerekli.';
const PERMANENT_CLAUDE =
  'Kalıcı yasak (onay sistemi: Claude Code ayarı / kancası / skill’i): kullanıcı onayı gerekli.';

// A node paired with a fresh office at `level` and running until it has said hello. Everything
// is torn down in t.after, whatever the test did.
function linkedNode(t, level) {
  return linkedNodeAt(t, { level, prefix: 'vm-e2e-office-' });
}

function assertRefused(result, text) {
  assert.equal(result.ok, false, JSON.stringify(result));
  assert.equal(result.error, text);
  assert.deepEqual(Object.keys(result), ['t', 'id', 'ok', 'error']);
}

function assertOk(result) {
  assert.equal(result.ok, true, JSON.stringify(result));
  assert.deepEqual(Object.keys(result), ['t', 'id', 'ok', 'data']);
  return result.data;
}

test('pairing, then hello with every field in order', async (t) => {
  const ctx = await linkedNode(t, 'read');
  const paired = ctx.office.events.find((e) => e.event === 'paired');
  assert.equal(paired.platform, 'linux');
  assert.equal(paired.arch, process.arch);

  const { hello } = ctx;
  // Services whose engine this build lacks are left out (the office reads a missing part as not
  // offered); whatever is present keeps the protocol's order.
  const ORDER = ['t', 'name', 'platform', 'arch', 'version', 'runner', 'verify', 'bots', 'terminal'];
  const keys = Object.keys(hello);
  assert.deepEqual(keys.slice(0, 5), ORDER.slice(0, 5));
  assert.deepEqual(keys, ORDER.filter((k) => keys.includes(k)), keys.join(','));
  assert.equal(hello.name, os.hostname());
  assert.equal(hello.platform, 'linux');
  assert.equal(hello.arch, process.arch);
  assert.equal(hello.version, '0.1.0');
  assert.equal(typeof hello.verify, 'boolean');
  if (hello.runner) {
    assert.deepEqual(Object.keys(hello.runner), ['clis', 'workRoot']);
    assert.ok(path.isAbsolute(hello.runner.workRoot), hello.runner.workRoot);
    // No AI key is stored in a fresh home: the node's own loop is offered but not signed in.
    const api = hello.runner.clis.at(-1);
    assert.deepEqual([api.name, api.version, api.signedIn], ['api', '1', false]);
  }
  if (hello.bots) {
    assert.deepEqual(Object.keys(hello.bots), ['chromium', 'max']);
    assert.equal(hello.bots.max, 2);
  }
  if (hello.terminal) assert.deepEqual(Object.keys(hello.terminal), ['allowed', 'pty']);

  await ctx.node.waitFor((l) => l.msg === 'bağlı · Yalnız oku');
  const after = ctx.office.events.length;
  ctx.office.send({ send: { t: 'ping' } });
  const pong = await ctx.office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'pong', { after });
  assert.deepEqual(pong.msg, { t: 'pong' });
});

test('level read: reads work, writes and commands are refused', async (t) => {
  const ctx = await linkedNode(t, 'read');
  await writeFile(path.join(ctx.home.root, 'note.txt'), 'merhaba\n');
  await mkdir(path.join(ctx.home.root, 'box'));

  const read = assertOk(await officeCall(ctx.office, 'read_file', { path: 'note.txt' }));
  assert.deepEqual(read, { path: path.join(ctx.home.root, 'note.txt'), size: 8, truncated: false, content: 'merhaba\n' });

  const listed = assertOk(await officeCall(ctx.office, 'list_dir', { path: '~' }));
  assert.equal(listed.path, ctx.home.root);
  const names = listed.entries.map((e) => `${e.name}:${e.kind}`);
  assert.ok(names.includes('note.txt:dosya') && names.includes('box:klasör'), names.join(' '));
  assert.equal(listed.total, listed.entries.length);

  const target = path.join(ctx.home.root, 'written.txt');
  for (const approvalId of [undefined, 'onay-1']) {
    assertRefused(await officeCall(ctx.office, 'write_file', { path: target, content: 'x' }, { approvalId }), READ_ONLY);
    assertRefused(await officeCall(ctx.office, 'run_command', { command: `touch ${target}` }, { approvalId }), READ_ONLY);
  }
  assert.equal(existsSync(target), false);
  await ctx.node.waitFor((l) => typeof l.msg === 'string' && l.msg.startsWith(`reddedildi · write_file · ${READ_ONLY}`));
});

test('a malformed call is answered with the validation problem', async (t) => {
  const ctx = await linkedNode(t, 'auto');
  const cases = [
    ['read_file', {}],
    ['read_file', { path: '' }],
    ['run_command', { command: 'true', timeoutSec: 500 }],
    ['open_url', { url: 'file:///etc/passwd' }],
    ['format_disk', { path: '/' }],
  ];
  for (const [action, params] of cases) {
    const result = await officeCall(ctx.office, action, params);
    assert.equal(result.ok, false, JSON.stringify(result));
    assert.match(result.error, /^geçersiz çağrı: \S/, `${action} ${JSON.stringify(params)}`);
  }
  // The link goes on: a valid call after the bad ones is served.
  assertOk(await officeCall(ctx.office, 'list_dir', { path: '~' }));
});

test('level approve: writes need an approval id', async (t) => {
  const ctx = await linkedNode(t, 'approve');
  const target = path.join(ctx.home.root, 'approved.txt');
  for (const approvalId of [undefined, '', 7]) {
    assertRefused(await officeCall(ctx.office, 'write_file', { path: target, content: 'x' }, { approvalId }), APPROVAL_GATE);
  }
  assert.equal(existsSync(target), false);

  const written = assertOk(await officeCall(ctx.office, 'write_file', { path: target, content: 'onaylı' }, { approvalId: 'onay-1' }));
  assert.deepEqual(written, { path: target, bytes: 7, overwritten: false });
  assert.equal(await readFile(target, 'utf8'), 'onaylı');

  // With an approval even a floor command runs at this level.
  const victim = path.join(ctx.home.root, 'build');
  await mkdir(victim);
  const ran = assertOk(await officeCall(ctx.office, 'run_command', { command: `rm -rf ${victim}` }, { approvalId: 'onay-2' }));
  assert.equal(ran.exitCode, 0);
  assert.equal(existsSync(victim), false);
});

test('level auto: writes and commands run; the hard floor holds floor commands', async (t) => {
  const ctx = await linkedNode(t, 'auto');
  const target = path.join(ctx.home.root, 'auto.txt');
  assertOk(await officeCall(ctx.office, 'write_file', { path: target, content: 'bir' }));
  assert.equal(await readFile(target, 'utf8'), 'bir');
  const again = await officeCall(ctx.office, 'write_file', { path: target, content: 'iki' });
  assert.equal(again.error, `${target} zaten var; üstüne yazmak için overwrite: true ver`);
  assert.equal(assertOk(await officeCall(ctx.office, 'write_file', { path: target, content: 'iki', overwrite: true })).overwritten, true);

  const ran = assertOk(await officeCall(ctx.office, 'run_command', { command: 'echo çıktı; echo hata >&2; exit 3' }));
  assert.deepEqual(ran, { exitCode: 3, timedOut: false, stdout: 'çıktı\n', stderr: 'hata\n' });

  const victim = path.join(ctx.home.root, 'victim');
  await mkdir(victim);
  assertRefused(await officeCall(ctx.office, 'run_command', { command: `rm -rf ${victim}` }), FLOOR_DELETE);
  assertRefused(await officeCall(ctx.office, 'run_command', { command: 'git push --force origin main' }), FLOOR_GIT);
  assertRefused(await officeCall(ctx.office, 'run_command', { command: 'echo x > .claude/settings.json' }), PERMANENT_CLAUDE);
  assert.ok(existsSync(victim));

  assertOk(await officeCall(ctx.office, 'run_command', { command: `rm -rf ${victim}` }, { approvalId: 'onay-1' }));
  assert.equal(existsSync(victim), false);

  // Hard floor off: floor commands pass without approval, protected configuration never does.
  ctx.office.send({ send: { t: 'config', level: 'auto', hardFloor: false } });
  await ctx.node.waitFor((l) => l.msg === 'bağlı · Tam otomatik · sert sınır kapalı');
  await mkdir(victim);
  assertOk(await officeCall(ctx.office, 'run_command', { command: `rm -rf ${victim}` }));
  assert.equal(existsSync(victim), false);
  assertRefused(await officeCall(ctx.office, 'run_command', { command: 'echo x > .claude/settings.json' }), PERMANENT_CLAUDE);
  assert.equal(existsSync(path.join(ctx.home.root, '.claude')), false);
});

test('an id holding a lone surrogate comes back unchanged', async (t) => {
  const ctx = await linkedNode(t, 'read');
  for (const id of ['s\ud800x', '\udfff', 'a\udc00\ud800b', 'çift \ud83d\ude00']) {
    const after = ctx.office.events.length;
    ctx.office.send({ send: { t: 'call', id, action: 'list_dir', params: { path: '~' } } });
    const seen = await ctx.office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'result', { after });
    assert.equal(seen.msg.id, id, JSON.stringify(seen.msg.id));
    assert.equal(seen.msg.ok, true);
  }
});

test('commands whose background child keeps the output leave no descriptors behind', async (t) => {
  const ctx = await linkedNode(t, 'auto');
  const fdCount = () => readdir(`/proc/${ctx.node.proc.pid}/fd`).then((fds) => fds.length);
  const pids = [];
  t.after(() => {
    for (const pid of pids) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
  });
  assertOk(await officeCall(ctx.office, 'list_dir', { path: '~' }));
  const baseline = await fdCount();
  const results = await Promise.all(
    Array.from({ length: 20 }, () => officeCall(ctx.office, 'run_command', { command: 'sleep 60 & echo $!' })),
  );
  for (const result of results) pids.push(Number(assertOk(result).stdout));
  assert.ok(pids.every((pid) => processRunning(pid)), 'the background sleeps still run');
  assert.ok(await eventually(async () => (await fdCount()) <= baseline, 5000), `${await fdCount()} open, ${baseline} before`);
});

describe('losing the office', () => {
  test('a dropped socket and an office restart are retried with back-off, then hello again', async (t) => {
    const ctx = await linkedNode(t, 'approve');
    let lines = ctx.node.lines.length;
    const events = ctx.office.events.length;
    ctx.office.send({ close: true });
    const offline = await ctx.node.waitFor((l) => l.msg === 'offline', { after: lines });
    assert.equal(offline.retryInMs, 1000);
    await waitForHello(ctx.office, { after: events });

    // The office goes away: every failed attempt doubles the wait.
    const port = ctx.office.port;
    lines = ctx.node.lines.length;
    await ctx.office.stop();
    await ctx.node.waitFor((l) => l.msg === 'offline' && l.retryInMs === 1000, { after: lines });
    await ctx.node.waitFor((l) => l.msg === 'offline' && l.retryInMs === 2000, { after: lines });
    const retries = ctx.node.lines.slice(lines).filter((l) => l.msg === 'offline').map((l) => l.retryInMs);
    assert.deepEqual(retries.slice(0, 2), [1000, 2000]);

    // Back on the same port with the same device tokens: the node comes back and says hello.
    ctx.office = await startOffice({ port, devicesFile: ctx.devicesFile, level: 'auto' });
    const hello = await waitForHello(ctx.office, { timeoutMs: 30000 });
    assert.deepEqual(Object.keys(hello.msg), Object.keys(ctx.hello));
    await ctx.node.waitFor((l) => l.msg === 'bağlı · Tam otomatik', { after: lines });
    assertOk(await officeCall(ctx.office, 'write_file', { path: path.join(ctx.home.root, 'back.txt'), content: 'x' }));
    assert.equal(ctx.node.proc.exitCode, null);
  });

  test('revocation ends the node with 3 and removes the bridge file', async (t) => {
    const ctx = await linkedNode(t, 'read');
    await stat(bridgeFileOf(ctx.home));
    ctx.office.send({ revoke: true });
    const { code } = await ctx.node.exited;
    assert.equal(code, 3);
    await ctx.office.waitFor((e) => e.event === 'disconnected' && e.code === 4001);
    assert.equal(existsSync(bridgeFileOf(ctx.home)), false);
  });

  test('a lost link cancels a running command and leaves no process behind', async (t) => {
    const ctx = await linkedNode(t, 'auto');
    const pidFile = path.join(ctx.home.root, 'sleep.pid');
    const id = 'uzun-komut';
    ctx.office.send({
      send: { t: 'call', id, action: 'run_command', params: { command: `sleep 30 & echo $! > ${pidFile}; wait` } },
    });
    assert.ok(await eventually(async () => /^\d+\n$/.test(await readFile(pidFile, 'utf8').catch(() => ''))));
    const pid = Number(await readFile(pidFile, 'utf8'));
    assert.ok(processRunning(pid), `sleep ${pid} should run`);

    ctx.office.send({ close: true });
    await ctx.node.waitFor((l) => l.msg === 'offline');
    assert.ok(await eventually(() => !processRunning(pid), 5000), `sleep ${pid} outlived the link`);
    // The answer belonged to the closed socket: the office never sees it.
    await waitForHello(ctx.office, { after: ctx.office.events.findIndex((e) => e.event === 'disconnected') });
    assert.equal(ctx.office.events.some((e) => e.event === 'from-node' && e.msg.id === id), false);
  });
});
