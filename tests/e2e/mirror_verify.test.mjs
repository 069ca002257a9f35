// The notes mirror and verification recipes end to end: the local office lists, reads, writes
// and deletes notes in a vault that the notes application's config names, and runs a recipe
// whose failing compiler step carries the compiler's finding in its summary.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { officeRequest, pairedOffice, WAIT_MS } from './harness.mjs';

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

  const hello = await ctx.start({ args: ['--work-root', workRoot] });
  assert.equal(hello.verify, true);

  // Vault discovery reads the notes application's config of this home.
  assert.deepEqual(data(await ask(office, { t: 'mirror', op: 'mirror_vaults' })), {
    vaults: [{ path: vault, name: 'Notlar', open: true }],
  });

  const list = async () => data(await ask(office, { t: 'mirror', op: 'mirror_list', root: vault })).files;
  assert.deepEqual(await list(), [
    { path: 'b.md', sha: sha('ikinci\n'), size: 8 },
    { path: 'Günlük/a.md', sha: sha('birinci\n'), size: 8 },
  ]);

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
    ['Günlük/a.md', 'Yeni/not.md'],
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
