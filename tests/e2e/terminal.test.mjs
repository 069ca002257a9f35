// Terminals end to end from the local office: a node run with --allow-terminal opens a shell on
// a pseudo-terminal, runs commands, follows a resize and closes it; a node without the
// permission refuses every shell; invalid terminal messages get no answer.
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { eventually, linkedNode as linkedNodeAt, processRunning } from './harness.mjs';

const NOT_ALLOWED =
  'Bu düğümde terminal kapalı. Masaüstünde tepsi menüsünden "Terminale izin ver"i aç (başsızda: velmoran-node run --allow-terminal).';

async function linkedNode(t, { level, args, env = {} }) {
  const ctx = await linkedNodeAt(t, { level, args, env: { SHELL: '/bin/sh', ENV: '', ...env }, prefix: 'vm-e2e-term-' });
  // The level arrives with welcome; terminal messages before it would meet read.
  await ctx.node.waitFor((l) => typeof l.msg === 'string' && l.msg.startsWith('bağlı'));
  return ctx;
}

function fromNode(office, match, after) {
  return office.waitFor((e) => e.event === 'from-node' && match(e.msg), { after });
}

// Everything a terminal printed since `after`.
function outputOf(office, id, after) {
  return office.events
    .slice(after)
    .filter((e) => e.event === 'from-node' && e.msg.t === 'term_out' && e.msg.id === id)
    .map((e) => e.msg.data)
    .join('');
}

async function typeAndWait(office, id, text, expected) {
  const after = office.events.length;
  office.send({ send: { t: 'term_in', id, data: text } });
  const seen = await eventually(() => outputOf(office, id, after).includes(expected));
  assert.ok(seen, `no "${expected}" in: ${JSON.stringify(outputOf(office, id, after))}`);
}

test('open, run ls and echo, resize, close', async (t) => {
  // The desktop bridge's token is the runner's alone: no shell may see it.
  const bridge = { VELMORAN_DESKTOP_BRIDGE_URL: 'http://127.0.0.1:9', VELMORAN_DESKTOP_BRIDGE_TOKEN: 'gizli-jeton' };
  const ctx = await linkedNode(t, { level: 'approve', args: ['--allow-terminal'], env: bridge });
  const { office, home } = ctx;
  assert.deepEqual(ctx.hello.terminal, { allowed: true, pty: true });
  await writeFile(path.join(home.root, 'görünen-dosya.txt'), 'x');

  let after = office.events.length;
  office.send({ send: { t: 'term_dirs', id: 'd1' } });
  const dirs = (await fromNode(office, (m) => m.t === 'result' && m.id === 'd1', after)).msg;
  assert.equal(dirs.ok, true);
  assert.deepEqual(dirs.data[0], { path: home.root, label: `Ev klasörü (${home.root})`, kind: 'home' });

  after = office.events.length;
  office.send({ send: { t: 'term_open', id: 't1', cols: 80, rows: 24 } });
  const opened = (await fromNode(office, (m) => m.id === 't1', after)).msg;
  assert.deepEqual(opened, { t: 'term_opened', id: 't1', cwd: home.root, shell: 'sh', pty: true });
  await ctx.node.waitFor((l) => l.msg === `terminal açıldı · ${home.root}`);

  await typeAndWait(office, 't1', 'ls\r', 'görünen-dosya.txt');
  await typeAndWait(office, 't1', 'echo "merhaba-$((6*7))"\r', 'merhaba-42\r\n');
  await typeAndWait(office, 't1', 'echo "[${VELMORAN_DESKTOP_BRIDGE_TOKEN-yok}|$TERM]"\r', '[yok|xterm-256color]\r\n');
  await typeAndWait(office, 't1', 'stty size\r', '24 80\r\n');
  office.send({ send: { t: 'term_resize', id: 't1', cols: 132, rows: 43 } });
  await typeAndWait(office, 't1', 'stty size\r', '43 132\r\n');

  after = office.events.length;
  await typeAndWait(office, 't1', 'echo "pid=$$"\r', '\r\npid=');
  const pid = Number(/\r\npid=(\d+)/.exec(outputOf(office, 't1', after))?.[1]);
  assert.ok(pid > 0 && processRunning(pid));

  after = office.events.length;
  office.send({ send: { t: 'term_close', id: 't1' } });
  const closed = (await fromNode(office, (m) => m.t === 'term_exit' && m.id === 't1', after)).msg;
  assert.deepEqual(closed, { t: 'term_exit', id: 't1', code: null });
  await ctx.node.waitFor((l) => l.msg === 'terminal kapandı');
  assert.ok(await eventually(() => !processRunning(pid)), `shell ${pid} still runs`);

  // A shell that exits by itself reports its code.
  after = office.events.length;
  office.send({ send: { t: 'term_open', id: 't2', cwd: '~', cols: 80, rows: 24 } });
  await fromNode(office, (m) => m.t === 'term_opened' && m.id === 't2', after);
  office.send({ send: { t: 'term_in', id: 't2', data: 'exit 3\r' } });
  const ended = (await fromNode(office, (m) => m.t === 'term_exit' && m.id === 't2', after)).msg;
  assert.deepEqual(ended, { t: 'term_exit', id: 't2', code: 3 });

  // Limits count code points: 600 emoji (1,200 UTF-16 units) are a valid start folder, and a
  // keyboard text of 131,073 emoji (262,146 units) a valid input; both are answered or delivered.
  const emoji = '\u{1F600}';
  after = office.events.length;
  const farCwd = emoji.repeat(600);
  office.send({ send: { t: 'term_open', id: 'e1', cwd: farCwd, cols: 80, rows: 24 } });
  const noFolder = (await fromNode(office, (m) => m.id === 'e1', after)).msg;
  assert.equal(noFolder.t, 'term_exit');
  assert.ok(noFolder.reason.startsWith(`klasör yok ya da açılamıyor: ${emoji}`), noFolder.reason);

  after = office.events.length;
  office.send({ send: { t: 'term_open', id: 'e2', cols: 80, rows: 24 } });
  await fromNode(office, (m) => m.t === 'term_opened' && m.id === 'e2', after);
  const big = emoji.repeat(131073);
  const bytes = Buffer.byteLength(big);
  // Raw mode: the terminal hands every byte on, without its line length limit.
  await typeAndWait(
    office,
    'e2',
    `stty raw -echo; echo "hazir-$((1+1))"; head -c ${bytes} > big.txt; stty sane; echo "son-$((2*3))"\r`,
    'hazir-2',
  );
  office.send({ send: { t: 'term_in', id: 'e2', data: big } });
  assert.ok(await eventually(() => outputOf(office, 'e2', after).includes('son-6')), 'the input never arrived');
  assert.equal(await readFile(path.join(home.root, 'big.txt'), 'utf8'), big);
  office.send({ send: { t: 'term_close', id: 'e2' } });

  // The runner's stop closes what is still open, while the link is still up.
  after = office.events.length;
  office.send({ send: { t: 'term_open', id: 't3', cols: 80, rows: 24 } });
  await fromNode(office, (m) => m.t === 'term_opened' && m.id === 't3', after);
  ctx.node.signal('SIGTERM');
  const stopped = (await fromNode(office, (m) => m.t === 'term_exit' && m.id === 't3', after)).msg;
  assert.deepEqual(stopped, { t: 'term_exit', id: 't3', code: null, reason: 'düğüm kapandı' });
});

test('without the permission every shell is refused; invalid messages get no answer', async (t) => {
  const ctx = await linkedNode(t, { level: 'auto', args: [] });
  const { office } = ctx;
  assert.deepEqual(ctx.hello.terminal, { allowed: false, pty: true });

  const after = office.events.length;
  for (const bad of [
    { t: 'term_open', id: 'x1', cols: 1, rows: 24 },
    { t: 'term_open', id: 'x2', cwd: '', cols: 80, rows: 24 },
    { t: 'term_open', id: 'x'.repeat(65), cols: 80, rows: 24 },
    { t: 'term_dirs', id: 'x3', repo: 'a/b/c' },
    { t: 'term_nope', id: 'x4' },
  ]) {
    office.send({ send: bad });
  }
  office.send({ send: { t: 'term_open', id: 'ok1', cols: 80, rows: 24 } });
  const refused = (await fromNode(office, (m) => m.id === 'ok1', after)).msg;
  assert.deepEqual(refused, { t: 'term_exit', id: 'ok1', code: null, reason: NOT_ALLOWED });
  const answers = office.events.slice(after).filter((e) => e.event === 'from-node' && /^x/.test(e.msg.id ?? ''));
  assert.deepEqual(answers, []);
});
