// The notes mirror and verification recipes end to end: the local office lists, reads, writes
// and deletes notes in a vault that the notes application's config names, and runs a recipe
// whose failing compiler step carries the compiler's finding in its summary.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { chmod, mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { eventually, officeRequest, pairedOffice, WAIT_MS } from './harness.mjs';

// Sends one office message with a fresh id and resolves with the node's `result` for it.
async function ask(office, message, timeoutMs = WAIT_MS) {
  return (await officeRequest(office, message, { idPrefix: 'm', timeoutMs })).result;
}

function data(result) {
  assert.equal(result.ok, true, JSON.stringify(result));
  assert.deepEqual(Object.keys(result), ['t', 'id', 'ok', 'data']);
  return result.data;
}

const sha = (text) => createHash('sha256').update(text).digest('hex');

test('mirror and verify from the local office', async (t) => {
  const ctx = await pairedOffice(t, { level: 'auto', prefix: 'vm-e2e-mirror-' });
  const { office, home, scratch } = ctx;
  const vault = path.join(scratch, 'Notlar');
  const workRoot = path.join(scratch, 'work');
  await mkdir(path.join(vault, 'Günlük'), { recursive: true });
  await mkdir(path.join(vault, '.obsidian'), { recursive: true });
  await writeFile(path.join(vault, 'b.md'), 'ikinci\r\n');
  await writeFile(path.join(vault, 'Günlük', 'a.md'), 'birinci\n');
  await writeFile(path.join(vault, '.obsidian', 'app.md'), 'gizli');
  await mkdir(path.join(home.root, 'config', 'obsidian'), { recursive: true });
  await writeFile(
    path.join(home.root, 'config', 'obsidian', 'obsidian.json'),
    JSON.stringify({ vaults: { x1: { path: vault, ts: 1, open: true }, x2: { path: path.join(scratch, 'yok') } } }),
  );

  // What a user keeps beside a note, however like a temporary file it is named, and the
  // copies that writes cut short by a dead runner left (its own names: pid and random part).
  const userFiles = ['Plan.md.20240101.tmp', 'Plan.md.99999.backup.tmp', 'Plan.md.999999999.tmp'];
  for (const name of ['Plan.md', ...userFiles]) await writeFile(path.join(vault, name), 'kullanıcının');
  await chmod(path.join(vault, 'Plan.md'), 0o600);
  const cutNote = path.join(vault, 'Günlük', 'a.md.999999999.0011aabb.tmp');
  const sessions = path.join(workRoot, '.api-oturum');
  const cutSession = path.join(sessions, 'k1.json.999999998.00ff00ff.tmp');
  await mkdir(sessions, { recursive: true });
  await writeFile(cutNote, 'yarım not');
  await writeFile(cutSession, '[{"role":"user"');

  const hello = await ctx.start({ args: ['--work-root', workRoot] });
  assert.equal(hello.verify, true);
  // Swept at start, before the office asked for anything.
  assert.ok(await eventually(() => !existsSync(cutNote) && !existsSync(cutSession)), 'cut copies left');

  // Vault discovery reads the notes application's config of this home.
  assert.deepEqual(data(await ask(office, { t: 'mirror', op: 'mirror_vaults' })), {
    vaults: [{ path: vault, name: 'Notlar', open: true }],
  });

  const list = async () => data(await ask(office, { t: 'mirror', op: 'mirror_list', root: vault })).files;
  assert.deepEqual(await list(), [
    { path: 'b.md', sha: sha('ikinci\n'), size: 8 },
    { path: 'Günlük/a.md', sha: sha('birinci\n'), size: 8 },
    { path: 'Plan.md', sha: sha('kullanıcının'), size: 15 },
  ]);

  // A write of the note leaves the user's files beside it alone and keeps the note's mode; a
  // note named like an agent's skill file is a note.
  const plan = await ask(office, {
    t: 'mirror',
    op: 'mirror_write',
    root: vault,
    files: [
      { path: 'Plan.md', content: 'plan' },
      { path: 'Skill.md', content: 'beceri notu' },
    ],
  });
  assert.deepEqual(data(plan), { written: 2 });
  for (const name of userFiles) assert.equal(await readFile(path.join(vault, name), 'utf8'), 'kullanıcının', name);
  assert.equal((await stat(path.join(vault, 'Plan.md'))).mode & 0o777, 0o600);
  assert.equal(await readFile(path.join(vault, 'Skill.md'), 'utf8'), 'beceri notu');
  assert.deepEqual(data(await ask(office, { t: 'mirror', op: 'mirror_delete', root: vault, paths: ['Skill.md'] })), {
    deleted: 1,
  });
  const nul = await ask(office, { t: 'mirror', op: 'mirror_delete', root: vault, paths: ['a\u0000b.md'] });
  assert.equal(nul.error, 'aynaya girmeyen yol: a\\u0000b.md');

  const written = await ask(office, {
    t: 'mirror',
    op: 'mirror_write',
    root: vault,
    files: [{ path: 'Yeni\\not.md', content: 'merhaba' }],
  });
  assert.deepEqual(data(written), { written: 1 });
  assert.equal(await readFile(path.join(vault, 'Yeni', 'not.md'), 'utf8'), 'merhaba');
  const read = await ask(office, { t: 'mirror', op: 'mirror_read', root: vault, paths: ['Yeni\\not.md', 'yok.md'] });
  assert.deepEqual(data(read), {
    files: [
      { path: 'Yeni\\not.md', content: 'merhaba' },
      { path: 'yok.md', content: null },
    ],
  });
  const deleted = await ask(office, { t: 'mirror', op: 'mirror_delete', root: vault, paths: ['b.md', 'yok.md'] });
  assert.deepEqual(data(deleted), { deleted: 1 });
  assert.deepEqual(
    (await list()).map((f) => f.path),
    ['Günlük/a.md', 'Plan.md', 'Yeni/not.md'],
  );

  const escape = await ask(office, { t: 'mirror', op: 'mirror_read', root: vault, paths: ['../dışarı.md'] });
  assert.equal(escape.ok, false);
  assert.equal(escape.error, 'aynaya girmeyen yol: ../dışarı.md');
  const invalid = await ask(office, { t: 'mirror', op: 'mirror_read', root: vault, paths: [] });
  assert.equal(invalid.error, 'geçersiz ayna çağrısı: Too small: expected array to have >=1 items');
  await ctx.node.waitFor((line) => line.msg === 'ayna · mirror_write' || line.msg === 'ayna · mirror_delete');

  // A recipe whose compiler step fails: the finding stands in the step's summary, the rest is
  // skipped.
  const agentDir = path.join(workRoot, 'derleyici');
  await mkdir(agentDir, { recursive: true });
  await writeFile(path.join(agentDir, 'bad.c'), 'int main(void) { return undefined_thing; }\n');
  const verify = await ask(
    office,
    {
      t: 'verify',
      agentId: 'derleyici',
      steps: [
        { id: 'hazir', label: 'Hazırlık', run: 'echo hazır', kind: 'command' },
        { id: 'derle', label: 'Derle', run: 'cc -c bad.c -o /dev/null', kind: 'build', timeoutSec: 120 },
        { id: 'test', label: 'Test', run: 'echo asla', kind: 'test' },
      ],
    },
    60000,
  );
  const result = data(verify);
  assert.equal(result.ok, false);
  assert.deepEqual(
    result.steps.map((s) => [s.id, s.status]),
    [
      ['hazir', 'passed'],
      ['derle', 'failed'],
      ['test', 'skipped'],
    ],
  );
  const failed = result.steps[1];
  assert.equal(failed.exitCode, 1);
  assert.match(failed.tail, /\n\nKod tanıları: 1 hata, 0 uyarı\n- \[ERROR\] bad\.c:1:\d+ — .*undefined_thing/);
  assert.equal(existsSync(path.join(agentDir, 'bad.o')), false);

  const floor = await ask(office, {
    t: 'verify',
    agentId: 'derleyici',
    steps: [{ id: 'sil', label: 'Sil', run: 'rm -rf /tmp/x', kind: 'command' }],
  });
  assert.equal(
    floor.error,
    'geçersiz doğrulama: komut sert sınıra takılıyor (silme, yönetici yetkisi, indirip çalıştırma…)',
  );
});
