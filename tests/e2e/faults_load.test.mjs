// Local processes and office frames that try to starve the node: a flood of idle connections to
// the extension bridge (more than the descriptors a default soft limit allows), and one office
// frame built to make the node's JSON work quadratic. The node keeps answering the office.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import { test } from 'node:test';

import { eventually, linkedNode, officeCall, officeRequest, readBridgeFile } from './harness.mjs';

function openFiles(pid) {
  return readdirSync(`/proc/${pid}/fd`).length;
}

function fileLimits(pid) {
  const line = readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  const [soft, hard] = line.slice('Max open files'.length).trim().split(/\s+/);
  return { soft, hard };
}

test('1,100 idle bridge connections: the node keeps its descriptors and answers the office', async (t) => {
  // Started with the soft limit most desktops give (1024): the node raises it for itself.
  const ctx = await linkedNode(t, { level: 'auto', prefix: 'vm-e2e-load-', args: ['--allow-terminal'], launcher: ['prlimit', '--nofile=1024:'] });
  const pid = ctx.node.proc.pid;
  const limits = fileLimits(pid);
  assert.equal(limits.soft, limits.hard, 'the soft descriptor limit was not raised');
  const bridge = await readBridgeFile(ctx.home);
  const { port } = new URL(bridge.url);

  const sockets = [];
  let closedByNode = 0;
  t.after(() => sockets.forEach((s) => s.destroy()));
  const connected = [];
  for (let i = 0; i < 1100; i++) {
    const socket = net.connect(Number(port), '127.0.0.1');
    socket.on('error', () => {});
    socket.on('close', () => closedByNode++);
    sockets.push(socket);
    connected.push(new Promise((resolve) => socket.once('connect', resolve).once('close', resolve)));
  }
  await Promise.all(connected);
  const held = openFiles(pid);
  t.diagnostic(`descriptors of the node with 1,100 idle connections: ${held}`);
  assert.ok(held < 400, `the node holds ${held} descriptors`);

  // Office work needs pipes, pseudo-terminals and sockets: all of it still works. Children get
  // the limit the node was given.
  const command = await officeCall(ctx.office, 'run_command', { command: 'echo "tamam $(ulimit -Sn)"', timeoutMs: 20000 });
  assert.equal(command.ok, true, JSON.stringify(command));
  assert.match(JSON.stringify(command.data), /tamam 1024/);
  const after = ctx.office.events.length;
  ctx.office.send({ send: { t: 'term_open', id: 'yuk1', cols: 80, rows: 24 } });
  const opened = await ctx.office.waitFor((e) => e.event === 'from-node' && e.msg.id === 'yuk1', { after });
  assert.equal(opened.msg.t, 'term_opened', JSON.stringify(opened.msg));
  ctx.office.send({ send: { t: 'term_close', id: 'yuk1' } });

  // The bridge itself still serves the extension, and lets the idle ones go within seconds.
  const res = await fetch(`${bridge.url}/v1/health`, { headers: { authorization: `Bearer ${bridge.token}` } });
  assert.equal(res.status, 200);
  assert.ok(await eventually(() => closedByNode === sockets.length, 30000), `${sockets.length - closedByNode} idle connections still open`);
});

test('a call with 100,000 keys and a lone surrogate is answered at once', async (t) => {
  const ctx = await linkedNode(t, { level: 'auto', prefix: 'vm-e2e-keys-' });
  const params = { path: '/yok' };
  for (let i = 0; i < 100000; i++) params[`k${i}`] = i;
  params['\ud800'] = '\ud800';
  const started = Date.now();
  const { result } = await officeRequest(ctx.office, { t: 'call', action: 'read_file', params }, { timeoutMs: 60000 });
  const took = Date.now() - started;
  t.diagnostic(`answered in ${took} ms`);
  assert.equal(result.ok, false);
  // Under a second on a quiet machine; the quadratic pass took about a minute. The bound is wide
  // so that a loaded machine (or a sanitized build) does not fail it by itself.
  assert.ok(took < (process.env.VELMORAN_SANITIZED ? 120000 : 30000), `the node took ${took} ms`);
  // The link is alive and quick behind it.
  const ping = Date.now();
  const after = ctx.office.events.length;
  ctx.office.send({ send: { t: 'ping' } });
  await ctx.office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'pong', { after, timeoutMs: 5000 });
  t.diagnostic(`pong after ${Date.now() - ping} ms`);
});
