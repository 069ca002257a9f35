// velmoran-node's sub-commands against the local office: usage and exit codes, pairing, status
// and the refusal to run unpaired.
import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeNodeHome, pairedHome, runNode, startOffice } from './harness.mjs';

const USAGE =
  'Kullanım:\n' +
  '  velmoran-node pair --url <panel adresi> --code <eşleşme kodu> [--name <ad>]\n' +
  '  velmoran-node run [--work-root <klasör>] [--max-turns <n>] [--cards-dir <klasör>] [--allow-terminal]\n' +
  '  velmoran-node status\n';

describe('usage and exit codes', () => {
  const cases = [
    { args: [], code: 0 },
    { args: ['help'], code: 0 },
    { args: ['--help'], code: 0 },
    { args: ['foo'], code: 2 },
    { args: ['--url', 'x', 'pair'], code: 2 },
    { args: ['pair', '--url', 'https://office.example'], code: 2 },
    { args: ['pair', '--url', 'https://office.example', '--code', ''], code: 2 },
  ];
  for (const { args, code } of cases) {
    test(`${JSON.stringify(args)} -> ${code}`, async () => {
      const home = await makeNodeHome();
      const result = await runNode(args, { home });
      await home.cleanup();
      assert.equal(result.code, code);
      assert.equal(result.stderr, USAGE);
      assert.equal(result.stdout, '');
    });
  }

  test('option errors end with 1 and the parser message', async () => {
    const home = await makeNodeHome();
    for (const args of [['run', '--bogus'], ['run', '--allow-terminal=yes'], ['status', 'x'], ['run', '--work-root', '-x']]) {
      const result = await runNode(args, { home });
      assert.equal(result.code, 1, JSON.stringify(args));
      assert.notEqual(result.stderr, '');
      assert.ok(!result.stderr.startsWith('Kullanım:'), result.stderr);
      assert.match(result.stderr, new RegExp(`Yardım: velmoran-node ${args[0]} --help\n$`));
    }
    await home.cleanup();
  });

  test('a sub-command with --help shows its own usage and ends with 0, doing nothing else', async () => {
    const home = await makeNodeHome();
    const cases = [
      { args: ['pair', '--help'], first: 'Kullanım: velmoran-node pair --url <panel adresi> --code <eşleşme kodu> [--name <ad>]', option: '--code' },
      { args: ['pair', '--url', 'https://x.example', '-h'], first: 'Kullanım: velmoran-node pair', option: '--name' },
      { args: ['run', '--help'], first: 'Kullanım: velmoran-node run [--work-root <klasör>]', option: '--allow-terminal' },
      { args: ['status', '--help'], first: 'Kullanım: velmoran-node status', option: 'CLI' },
    ];
    for (const c of cases) {
      const result = await runNode(c.args, { home });
      assert.equal(result.code, 0, JSON.stringify(c.args));
      assert.ok(result.stderr.startsWith(c.first), result.stderr);
      assert.ok(result.stderr.includes(c.option), result.stderr);
      assert.doesNotMatch(result.stderr, /Unknown option/);
      assert.equal(result.stdout, '');
    }
    // run --help of an unpaired node is help, not "Eşli değil".
    await assert.rejects(stat(home.configPath));
    await home.cleanup();
  });
});

describe('pairing and status', () => {
  let office;
  before(async () => {
    office = await startOffice({ codes: ['KOD-1', 'KOD-2', 'KOD-3'], level: 'approve' });
  });
  after(() => office.stop());

  test('status of an unpaired node', async () => {
    const home = await makeNodeHome();
    const result = await runNode(['status'], { home });
    await home.cleanup();
    assert.equal(result.code, 1);
    const lines = result.stdout.trimEnd().split('\n');
    assert.equal(lines.length, 8);
    assert.equal(lines[0], `Ayar dosyası: ${home.configPath}`);
    assert.equal(lines[1], 'Eşli değil (velmoran-node pair --url … --code …)');
    assert.equal(lines[2], `Çalışma kökü: ${path.join(home.root, 'velmoran', 'work')}`);
    assert.equal(lines[3], 'Eşzamanlı tur: 2');
    assert.match(lines[5], /^CLI'ler: /);
    assert.match(lines[6], /^Botlar: /);
    assert.match(lines[7], /^Bot tarayıcı ilkesi: /);
  });

  test('pair writes a private config, status then reports it', async () => {
    const home = await makeNodeHome();
    const result = await runNode(['pair', '--url', `${office.url}/app/ignored`, '--code', 'KOD-1', '--name', 'test-makine'], { home });
    assert.equal(result.code, 0, result.stderr);
    const line = JSON.parse(result.stdout.trim());
    assert.equal(line.msg, 'eşlendi');
    assert.equal(line.panelUrl, office.url);
    assert.equal(line.level, 'Onay kapısı');
    assert.equal(line.config, home.configPath);
    assert.match(line.at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

    const paired = await office.waitFor((e) => e.event === 'paired' && e.deviceId === line.deviceId);
    assert.equal(paired.name, 'test-makine');
    assert.equal(paired.platform, 'linux');
    assert.ok(['x64', 'arm64'].includes(paired.arch));

    const config = JSON.parse(await readFile(home.configPath, 'utf8'));
    assert.deepEqual(Object.keys(config), ['panelUrl', 'deviceId', 'token']);
    assert.equal((await stat(home.configPath)).mode & 0o777, 0o600);
    assert.equal((await stat(path.dirname(home.configPath))).mode & 0o777, 0o700);

    const status = await runNode(['status'], { home });
    assert.equal(status.code, 0);
    assert.equal(status.stdout.split('\n')[1], `Eşli: ${office.url} · cihaz ${line.deviceId}`);
    await home.cleanup();
  });

  test('re-pairing keeps the other settings', async () => {
    const home = await pairedHome(office, 'KOD-2');
    const before = JSON.parse(await readFile(home.configPath, 'utf8'));
    await writeFile(home.configPath, JSON.stringify({ maxTurns: 5, ...before, allowTerminal: true }));
    await runNode(['pair', '--url', office.url, '--code', 'KOD-3'], { home });
    const afterPair = JSON.parse(await readFile(home.configPath, 'utf8'));
    assert.deepEqual(Object.keys(afterPair), ['maxTurns', 'panelUrl', 'deviceId', 'token', 'allowTerminal']);
    assert.notEqual(afterPair.token, before.token);
    const status = await runNode(['status'], { home });
    assert.equal(status.stdout.split('\n')[3], 'Eşzamanlı tur: 5');
    assert.equal(status.stdout.split('\n')[4], 'Terminal: izinli (panelden kabuk açılabilir)');
    await home.cleanup();
  });

  test('a wrong or used code fails and leaves no config', async () => {
    const home = await makeNodeHome();
    const result = await runNode(['pair', '--url', office.url, '--code', 'KOD-1'], { home });
    assert.equal(result.code, 1);
    assert.deepEqual(JSON.parse(result.stderr), { msg: 'eşleşme başarısız', error: 'Eşleşme kodu geçersiz' });
    await assert.rejects(stat(home.configPath));
    await home.cleanup();
  });
});

test('pairing with an unreachable office', async () => {
  const office = await startOffice();
  const url = office.url;
  await office.stop();
  const home = await makeNodeHome();
  const result = await runNode(['pair', '--url', url, '--code', 'X'], { home });
  await home.cleanup();
  assert.equal(result.code, 1);
  const line = JSON.parse(result.stderr);
  assert.equal(line.msg, 'eşleşme başarısız');
  assert.match(line.error, /^Panele ulaşılamadı: /);
});

test('plain http off this computer is refused before anything is sent', async () => {
  const home = await makeNodeHome();
  const result = await runNode(['pair', '--url', 'http://office.example', '--code', 'X'], { home });
  await home.cleanup();
  assert.equal(result.code, 1);
  assert.equal(JSON.parse(result.stderr).error, 'Panel adresi https olmalı (yerel kurulumda http://localhost olabilir).');
});

test('run refuses an unpaired node', async () => {
  const home = await makeNodeHome();
  const result = await runNode(['run'], { home });
  await home.cleanup();
  assert.equal(result.code, 1);
  assert.equal(result.stderr, `Eşli değil. Önce: velmoran-node pair --url <panel> --code <kod>\n(${home.configPath})\n`);
});

test('run checks the turn limit', async () => {
  const office = await startOffice({ codes: ['K'] });
  const home = await pairedHome(office, 'K');
  for (const value of ['0', '17', '2.5', 'abc']) {
    const result = await runNode(['run', '--max-turns', value], { home });
    assert.equal(result.code, 2, value);
    assert.equal(result.stderr, '--max-turns 1..16 arasında bir tam sayı olmalı\n');
  }
  await home.cleanup();
  await office.stop();
});

test('an empty VELMORAN_NODE_CONFIG falls back to the default path', async () => {
  const home = await makeNodeHome();
  const result = await runNode(['status'], { home, env: { VELMORAN_NODE_CONFIG: '' } });
  await home.cleanup();
  assert.equal(result.stdout.split('\n')[0], `Ayar dosyası: ${home.configPath}`);
});

test("the desktop bridge's token never reaches a child", async () => {
  const home = await makeNodeHome();
  const bin = path.join(home.root, 'bin');
  await mkdir(bin);
  const seen = path.join(home.root, 'child-env.txt');
  await writeFile(path.join(bin, 'claude'), `#!/bin/sh\nenv > '${seen}'\necho 1.0.0\n`);
  await chmod(path.join(bin, 'claude'), 0o755);
  const result = await runNode(['status'], {
    home,
    env: {
      PATH: `${bin}:${process.env.PATH}`,
      VELMORAN_DESKTOP_BRIDGE_URL: 'http://127.0.0.1:5',
      VELMORAN_DESKTOP_BRIDGE_TOKEN: 'f'.repeat(64),
    },
  });
  const childEnv = await readFile(seen, 'utf8');
  await home.cleanup();
  assert.match(result.stdout, /CLI'ler: claude 1\.0\.0/);
  assert.ok(childEnv.includes('PATH='));
  assert.ok(!childEnv.includes('VELMORAN_DESKTOP_BRIDGE'), childEnv);
});
