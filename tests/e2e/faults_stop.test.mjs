// SIGTERM while the node's work waits where no child process shows it: an API turn inside a call
// to the office's tool endpoint that never answers, a CLI turn whose files are being written on a
// disk that does not answer, and a bot whose relay is flooded with large frames. Each time the
// node ends on its own inside its 10 s stop with exit code 0, leaves no process of its groups or
// sessions and no temporary or run folder, and no thread of its work was left running.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { chmod, mkdir, open, writeFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { nodeWithBots, skip as botsSkip } from './bots_support.mjs';
import { describeRows, killRows, listen, watchTree } from './faults_support.mjs';
import { eventually, pairedOffice, readBody } from './harness.mjs';

// The node's own cap on a stop is 10 s, and the normal build holds it to that. A sanitized build
// on a small machine is several times slower at everything it does on the way out: there the
// bound leaves room for that slowness.
const STOP_MS = process.env.VELMORAN_SANITIZED ? 20000 : 10000;

function sse(res, events) {
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  for (const e of events) res.write(`event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`);
  res.end();
}

// SIGTERM now: the node must end by itself in its stop's time with code 0, leaving no process
// and no thread behind.
async function stopAndCheck(ctx, watch, keep) {
  const lines = ctx.node.lines.length;
  const sent = Date.now();
  const { code, signal } = await ctx.node.signal('SIGTERM');
  const took = Date.now() - sent;
  assert.equal(signal, null, `killed by ${signal}`);
  assert.equal(code, 0, `the node ended with ${code}:\n${ctx.node.stderr().slice(-4000)}`);
  assert.ok(took < STOP_MS, `the stop took ${took} ms`);
  assert.ok(!ctx.node.lines.slice(lines).some((l) => l.msg === 'kapanışta bitmeyen iş parçacığı bırakıldı'), 'a thread outlived the stop');
  const cleared = await eventually(() => watch.leftovers(keep).length === 0, 5000);
  const left = watch.leftovers(keep);
  killRows(left);
  assert.ok(cleared, `left after the node stopped:\n${describeRows(left)}`);
}

function watching(t, ctx) {
  const watch = watchTree(ctx.node.proc.pid);
  const keep = new Set(watch.leftovers().map((r) => r.pid));
  t.after(() => {
    watch.stop();
    killRows(watch.leftovers(keep));
  });
  return { watch, keep };
}

test('stopped while an API turn waits for the office tool endpoint', async (t) => {
  const ctx = await pairedOffice(t, { level: 'auto', prefix: 'vm-e2e-stop-api-' });
  // Anthropic's Messages API: the first request of the turn calls the office's tool.
  const provider = http.createServer(async (req, res) => {
    await readBody(req);
    sse(res, [
      { type: 'message_start', message: { id: 'msg_1', usage: { input_tokens: 1 } } },
      { type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: 'tu_0', name: 'gorev', input: {} } },
      { type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: '{}' } },
      { type: 'message_delta', usage: { output_tokens: 1 } },
      { type: 'message_stop' },
    ]);
  });
  // The tool endpoint lists its tool and never answers a call.
  const calls = { open: 0, closed: 0 };
  const endpoint = http.createServer(async (req, res) => {
    const message = JSON.parse(await readBody(req));
    if (!('id' in message)) return res.writeHead(202).end();
    if (message.method === 'tools/call') {
      calls.open++;
      res.on('close', () => calls.closed++);
      return;
    }
    const result = message.method === 'tools/list' ? { tools: [{ name: 'gorev', inputSchema: { type: 'object' } }] } : {};
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ jsonrpc: '2.0', id: message.id, result }));
  });
  const providerUrl = await listen(provider);
  const endpointUrl = await listen(endpoint);
  t.after(() => {
    for (const server of [provider, endpoint]) {
      server.closeAllConnections();
      server.close();
    }
  });
  const key = { id: 'k1', provider: 'anthropic', label: 'e2e', fields: { apiKey: 'sk-ant-e2e-0123456789' }, createdAt: 1, check: null };
  await writeFile(path.join(path.dirname(ctx.home.configPath), 'api-keys.json'), JSON.stringify({ v: 1, keys: [key] }), { mode: 0o600 });
  await ctx.start({ env: { VELMORAN_TEST_PROVIDER_BASE: providerUrl }, timeoutMs: 60000 });
  const { watch, keep } = watching(t, ctx);

  ctx.office.send({ send: { t: 'run', id: 'api1', body: {
    runId: 'api1', agentId: 'ajan', cli: 'api', kind: 'work', model: 'anthropic/claude-e2e', prompt: 'görev aç',
    timeoutSec: 600, mcpUrl: `${endpointUrl}/mcp`, mcpToken: 'ofis-jetonu',
  } } });
  assert.ok(await eventually(() => calls.open === 1, 30000), 'the tool was never called');
  await stopAndCheck(ctx, watch, keep);
  assert.ok(await eventually(() => calls.closed === 1, 5000), 'the tool call outlived the node');
});

test('stopped while a turn\'s files are being written on a disk that does not answer', async (t) => {
  const ctx = await pairedOffice(t, { level: 'auto', prefix: 'vm-e2e-stop-prep-' });
  const bin = path.join(ctx.scratch, 'bin');
  const tmp = path.join(ctx.scratch, 'tmp');
  await mkdir(bin);
  await mkdir(tmp);
  const ran = path.join(ctx.scratch, 'ran');
  await writeFile(path.join(bin, 'claude'), `#!/bin/sh
if [ "$1" = "--version" ]; then echo '9.9.9 (Claude Code)'; exit 0; fi
touch '${ran}'
`);
  await chmod(path.join(bin, 'claude'), 0o755);
  // The preparation reads this FIFO to its end before it writes: opened by a writer that never
  // writes, it stands for a disk that hangs.
  const gate = path.join(ctx.scratch, 'disk');
  execFileSync('mkfifo', [gate]);
  await ctx.start({
    args: ['--work-root', path.join(ctx.scratch, 'work')],
    env: { PATH: `${bin}:${process.env.PATH}`, TMPDIR: tmp, VELMORAN_TEST_PREPARE_GATE: gate },
  });
  const { watch, keep } = watching(t, ctx);

  ctx.office.send({ send: { t: 'run', id: 'cli1', body: {
    runId: 'cli1', agentId: 'ajan', cli: 'claude', model: 'sonnet', prompt: 'bekle', timeoutSec: 600,
    mcpUrl: 'http://127.0.0.1:9/mcp', mcpToken: 'ofis-jetonu',
  } } });
  // Opening the write end waits for the preparation to open the read end.
  const disk = await open(gate, 'w');
  t.after(() => disk.close());
  await stopAndCheck(ctx, watch, keep);
  assert.deepEqual(readdirSync(tmp), []);
  assert.equal(existsSync(ran), false, 'the CLI started');
});

test('stopped during a relay flood of large frames', { skip: botsSkip, timeout: 240000 }, async (t) => {
  const ctx = await nodeWithBots(t);
  const { watch, keep } = watching(t, ctx);
  const after = ctx.office.events.length;
  // Frames above the relay's inline limit both ways, eight in flight at a time, without end.
  const source = `export default async function run({ page, log }) {
    const big = 'x'.repeat(1024 * 1024);
    log('akış');
    for (;;) {
      await Promise.all(Array.from({ length: 8 }, (_, i) =>
        i % 2 ? page.evaluate((s) => s.length, big) : page.evaluate(() => 'y'.repeat(1024 * 1024))));
    }
  }`;
  ctx.office.send({ send: {
    t: 'bot_run', runId: 'sel', botId: 'b', timeoutSec: 600,
    manifest: { name: 'sel', version: '1.0.0', sites: [] },
    files: { 'bot.json': JSON.stringify({ name: 'sel', version: '1.0.0' }), 'bot.js': source },
    input: {}, secrets: {},
  } });
  await ctx.office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'bot_event' && e.msg.runId === 'sel' && e.msg.type === 'log' && e.msg.text === 'akış', { after, timeoutMs: 120000 });
  // Under way: the relay is carrying frames.
  await new Promise((r) => setTimeout(r, 1500));
  assert.ok(!ctx.office.events.slice(after).some((e) => e.event === 'from-node' && e.msg.t === 'bot_event' && e.msg.type === 'exit'), 'the flood ended before the stop');
  await stopAndCheck(ctx, watch, keep);
  const runs = path.join(ctx.scratch, 'work', '.bots');
  assert.deepEqual(existsSync(runs) ? readdirSync(runs) : [], []);
});
