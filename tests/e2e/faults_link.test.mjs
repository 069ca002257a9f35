// The office drops the link in the middle of work: a CLI turn, an API turn (in a tool command
// and waiting for its provider), a command, a terminal, a verification and a bot run. Each time,
// within seconds, no process the node started is left (its tree, and every process group and
// session its children opened, so daemonised grandchildren count too), and the node comes back.
// And the office stalls (keeps the connection, reads nothing) under a CLI that prints as fast as
// it can: the node's memory stays bounded, and its ping deadline ends the link.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { eventually, linkedNode, pairedHome, startNode, startOffice, waitForHello } from './harness.mjs';
import { FAKE_CLAUDE, botsReady, chromiumCache, describeRows, killRows, lingering, listen, rssOf, waitingBotRun, watchTree } from './faults_support.mjs';


// How long the node has to clear its processes after the link went.
const CLEAR_MS = 5000;

function sse(res, type, data) {
  res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
}

// Anthropic's Messages API, streamed. `mode.next` chooses the reply to the next first request of
// a turn: a `run_command` tool call, or 'hang' (the stream starts and never ends). Requests that
// carry tool results get a closing text.
async function startProvider() {
  const state = { next: null, open: new Set(), closed: 0 };
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      const last = JSON.parse(body).messages.at(-1);
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      sse(res, 'message_start', { message: { id: 'msg', type: 'message', role: 'assistant', content: [], usage: { input_tokens: 1, output_tokens: 1 } } });
      if (state.next === 'hang' && typeof last.content === 'string') {
        state.open.add(res);
        res.on('close', () => {
          state.open.delete(res);
          state.closed++;
        });
        return;
      }
      if (state.next && typeof last.content === 'string') {
        sse(res, 'content_block_start', { index: 0, content_block: { type: 'tool_use', id: 'tu_1', name: 'run_command', input: {} } });
        sse(res, 'content_block_delta', { index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify({ command: state.next }) } });
        sse(res, 'content_block_stop', { index: 0 });
        sse(res, 'message_delta', { delta: { stop_reason: 'tool_use' }, usage: { output_tokens: 1 } });
      } else {
        sse(res, 'content_block_start', { index: 0, content_block: { type: 'text', text: '' } });
        sse(res, 'content_block_delta', { index: 0, delta: { type: 'text_delta', text: 'Bitti' } });
        sse(res, 'content_block_stop', { index: 0 });
        sse(res, 'message_delta', { delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 1 } });
      }
      sse(res, 'message_stop', {});
      res.end();
    });
  });
  const url = await listen(server);
  return {
    url,
    state,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

describe('the office drops the link mid-work', () => {
  const ctx = {};
  let nextReady = 0;

  before(async () => {
    ctx.scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-e2e-faults-'));
    ctx.work = path.join(ctx.scratch, 'work');
    ctx.provider = await startProvider();
    ctx.office = await startOffice({ devicesFile: path.join(ctx.scratch, 'devices.json'), codes: ['KOD'], level: 'auto' });
    ctx.home = await pairedHome(ctx.office, 'KOD');
    const keys = { v: 1, keys: [{ id: 'k1', provider: 'anthropic', label: 'e2e', fields: { apiKey: 'sk-ant-e2e-0123456789' }, createdAt: 1, check: null }] };
    await writeFile(path.join(path.dirname(ctx.home.configPath), 'api-keys.json'), JSON.stringify(keys), { mode: 0o600 });
    const bin = path.join(ctx.scratch, 'bin');
    await mkdir(bin);
    ctx.cliReady = path.join(ctx.scratch, 'cli.ready');
    await writeFile(path.join(bin, 'claude'), FAKE_CLAUDE(ctx.cliReady));
    await chmod(path.join(bin, 'claude'), 0o755);
    const env = {
      PATH: `${bin}:${process.env.PATH}`,
      SHELL: '/bin/bash',
      VELMORAN_EXTENSION_BRIDGE_PORT: '0',
      VELMORAN_TEST_PROVIDER_BASE: ctx.provider.url,
    };
    if (botsReady) env.PLAYWRIGHT_BROWSERS_PATH = await chromiumCache(ctx.scratch);
    ctx.node = startNode(['run', '--allow-terminal', '--work-root', ctx.work], { home: ctx.home, env });
    await waitForHello(ctx.office, { timeoutMs: 60000 });
    await ctx.node.waitFor((l) => l.msg === 'bağlı · Tam otomatik');
  });

  after(async () => {
    if (ctx.node) await ctx.node.stop();
    if (ctx.office) await ctx.office.stop();
    if (ctx.provider) await ctx.provider.close();
    if (ctx.home) await ctx.home.cleanup();
    if (ctx.scratch) await rm(ctx.scratch, { recursive: true, force: true });
  });

  function readyFile() {
    return path.join(ctx.scratch, `ready-${++nextReady}`);
  }

  // Starts the work with `begin`, waits for `running()`, drops the link and checks that the
  // node's processes are gone within CLEAR_MS and that the node says hello again.
  // `expect` checks the processes seen below the node before the drop.
  async function dropDuring(begin, running, { expect = (rows) => rows.some((r) => r.comm === 'sleep') } = {}) {
    const watch = watchTree(ctx.node.proc.pid);
    const keep = new Set(watch.leftovers().map((r) => r.pid));
    try {
      await begin();
      assert.ok(await eventually(running, 30000), 'the work never started');
      // The work's processes may still be starting when it says it runs.
      const live = () => {
        watch.sample();
        return watch.leftovers(keep);
      };
      assert.ok(await eventually(() => expect(live()), 30000), `not the expected processes below the node:\n${describeRows(live())}`);
      const lines = ctx.node.lines.length;
      const events = ctx.office.events.length;
      ctx.office.send({ close: true });
      await ctx.node.waitFor((l) => l.msg === 'offline', { after: lines });
      const cleared = await eventually(() => watch.leftovers(keep).length === 0, CLEAR_MS);
      const left = watch.leftovers(keep);
      killRows(left);
      assert.ok(cleared, `left after the link went:\n${describeRows(left)}`);
      await waitForHello(ctx.office, { after: events, timeoutMs: 30000 });
      await ctx.node.waitFor((l) => l.msg === 'bağlı · Tam otomatik', { after: lines });
    } finally {
      watch.stop();
      killRows(watch.leftovers(keep));
    }
  }

  test('mid CLI turn', async () => {
    await rm(ctx.cliReady, { force: true });
    await dropDuring(
      () => ctx.office.send({ send: { t: 'run', id: 'cli1', body: { runId: 'cli1', agentId: 'ajan', cli: 'claude', model: 'sonnet', prompt: 'bekle', timeoutSec: 600 } } }),
      () => existsSync(ctx.cliReady),
    );
  });

  test('mid API turn, in its tool command', async () => {
    const ready = readyFile();
    ctx.provider.state.next = lingering(ready);
    await dropDuring(
      () => ctx.office.send({ send: { t: 'run', id: 'api1', body: { runId: 'api1', agentId: 'ajan', cli: 'api', kind: 'work', model: 'anthropic/claude-e2e', prompt: 'çalış', timeoutSec: 600 } } }),
      () => existsSync(ready),
    );
  });

  test('mid API turn, waiting for its provider: the request is let go', async () => {
    ctx.provider.state.next = 'hang';
    const closed = ctx.provider.state.closed;
    await dropDuring(
      () => ctx.office.send({ send: { t: 'run', id: 'api2', body: { runId: 'api2', agentId: 'ajan', cli: 'api', kind: 'work', model: 'anthropic/claude-e2e', prompt: 'bekle', timeoutSec: 600 } } }),
      () => ctx.provider.state.open.size === 1,
      { expect: () => true },
    );
    assert.ok(await eventually(() => ctx.provider.state.closed > closed, CLEAR_MS), 'the provider request outlived the link');
  });

  test('mid command', async () => {
    const ready = readyFile();
    await dropDuring(
      () => ctx.office.send({ send: { t: 'call', id: 'cmd1', action: 'run_command', params: { command: lingering(ready), timeoutMs: 600000 } } }),
      () => existsSync(ready),
    );
  });

  test('mid terminal', async () => {
    const ready = readyFile();
    await dropDuring(
      async () => {
        const after = ctx.office.events.length;
        ctx.office.send({ send: { t: 'term_open', id: 'term1', cols: 80, rows: 24 } });
        await ctx.office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'term_opened' && e.msg.id === 'term1', { after });
        ctx.office.send({ send: { t: 'term_in', id: 'term1', data: `${lingering(ready)}\r` } });
      },
      () => existsSync(ready),
    );
  });

  test('mid verification', async () => {
    const ready = readyFile();
    await mkdir(path.join(ctx.work, 'dogrulayici'), { recursive: true });
    await dropDuring(
      () =>
        ctx.office.send({
          send: { t: 'verify', id: 'ver1', agentId: 'dogrulayici', steps: [{ id: 'uzun', label: 'Uzun', run: lingering(ready), kind: 'command', timeoutSec: 600 }] },
        }),
      () => existsSync(ready),
    );
  });

  test('mid bot run', { skip: !botsReady && 'bot runtime not installed' }, async () => {
    const site = http.createServer((req, res) => res.end('<title>Bekle</title>'));
    const origin = (await listen(site)).replace('127.0.0.1', 'localhost');
    try {
      let after = 0;
      await dropDuring(
        () => {
          after = ctx.office.events.length;
          ctx.office.send({ send: waitingBotRun(origin) });
        },
        () => ctx.office.events.slice(after).some((e) => e.event === 'from-node' && e.msg.t === 'bot_event' && e.msg.type === 'log' && e.msg.text === 'hazır'),
        { expect: (rows) => rows.some((r) => /chrom/.test(r.comm)) },
      );
    } finally {
      await new Promise((r) => site.close(r));
    }
  });

  // Last: it ends the node. Everything at once, then SIGTERM: the node's stop clears it all.
  test('the node stopped mid-work leaves nothing either', async () => {
    const ready = { cmd: readyFile(), term: readyFile(), ver: readyFile(), api: readyFile() };
    await rm(ctx.cliReady, { force: true });
    ctx.provider.state.next = lingering(ready.api);
    const watch = watchTree(ctx.node.proc.pid);
    const keep = new Set(watch.leftovers().map((r) => r.pid));
    try {
      const after = ctx.office.events.length;
      ctx.office.send({ send: { t: 'term_open', id: 'term2', cols: 80, rows: 24 } });
      await ctx.office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'term_opened' && e.msg.id === 'term2', { after });
      ctx.office.send({ send: { t: 'term_in', id: 'term2', data: `${lingering(ready.term)}\r` } });
      ctx.office.send({ send: { t: 'run', id: 'cli2', body: { runId: 'cli2', agentId: 'ajan', cli: 'claude', model: 'sonnet', prompt: 'bekle', timeoutSec: 600 } } });
      ctx.office.send({ send: { t: 'run', id: 'api3', body: { runId: 'api3', agentId: 'ajan2', cli: 'api', kind: 'work', model: 'anthropic/claude-e2e', prompt: 'çalış', timeoutSec: 600 } } });
      ctx.office.send({ send: { t: 'call', id: 'cmd2', action: 'run_command', params: { command: lingering(ready.cmd), timeoutMs: 600000 } } });
      ctx.office.send({
        send: { t: 'verify', id: 'ver2', agentId: 'dogrulayici', steps: [{ id: 'uzun', label: 'Uzun', run: lingering(ready.ver), kind: 'command', timeoutSec: 600 }] },
      });
      const all = [ctx.cliReady, ...Object.values(ready)];
      assert.ok(await eventually(() => all.every((f) => existsSync(f)), 30000), `not started: ${all.filter((f) => !existsSync(f))}`);
      // Each ready file is written just before its last sleep starts: wait for the sleeps too.
      const sleeping = () => {
        watch.sample();
        return watch.leftovers(keep).filter((r) => r.comm === 'sleep').length >= 15;
      };
      assert.ok(await eventually(sleeping, 30000), describeRows(watch.leftovers(keep)));
      const { code } = await ctx.node.signal('SIGTERM');
      assert.equal(code, 0, `the node ended with ${code}:\n${ctx.node.stderr().slice(-6000)}`);
      const cleared = await eventually(() => watch.leftovers(keep).length === 0, CLEAR_MS);
      assert.ok(cleared, `left after the node stopped:\n${describeRows(watch.leftovers(keep))}`);
    } finally {
      watch.stop();
      killRows(watch.leftovers(keep));
    }
  });
});

// Prints its init line, waits for the test's go, then prints as fast as a process can.
const FAST_CLAUDE = (go) => `#!/bin/sh
if [ "$1" = "--version" ]; then echo '9.9.9 (Claude Code)'; exit 0; fi
cat > /dev/null
echo '{"type":"system","subtype":"init"}'
while [ ! -e '${go}' ]; do sleep 0.05; done
exec yes 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'
`;

// The ping deadline the node runs with here: a ping after 4 s of silence, the link gone after 8.
const IDLE_MS = 8000;
// Far above what the node needs with its output held back (a few times its 8 MiB high mark), far
// below what 8 s of unthrottled output queued (~15 MB/s before output waited for the office).
// Sanitized programs start near 130 MB and grow with their shadow memory.
const RSS_BOUND = (process.env.VELMORAN_SANITIZED ? 400 : 200) * 1024 * 1024;

test('a stalled office: output waits for it, the ping deadline ends the link, nothing is left', async (t) => {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-e2e-stall-'));
  t.after(() => rm(scratch, { recursive: true, force: true }));
  const bin = path.join(scratch, 'bin');
  await mkdir(bin);
  const go = path.join(scratch, 'go');
  await writeFile(path.join(bin, 'claude'), FAST_CLAUDE(go));
  await chmod(path.join(bin, 'claude'), 0o755);
  const ctx = await linkedNode(t, {
    level: 'auto',
    prefix: 'vm-e2e-stall-node-',
    args: ['--work-root', path.join(scratch, 'work')],
    env: { PATH: `${bin}:${process.env.PATH}`, VELMORAN_TEST_LINK_IDLE_MS: String(IDLE_MS) },
    timeoutMs: 60000,
  });
  const pid = ctx.node.proc.pid;
  const watch = watchTree(pid);
  const keep = new Set(watch.leftovers().map((r) => r.pid));
  t.after(() => {
    watch.stop();
    killRows(watch.leftovers(keep));
  });
  const baseline = rssOf(pid);

  const after = ctx.office.events.length;
  ctx.office.send({ send: { t: 'run', id: 'hizli', body: { runId: 'hizli', agentId: 'ajan', cli: 'claude', model: 'sonnet', prompt: 'yaz', timeoutSec: 600 } } });
  await ctx.office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'run_event' && e.msg.id === 'hizli', { after, timeoutMs: 30000 });
  const lines = ctx.node.lines.length;
  const events = ctx.office.events.length;
  ctx.office.send({ stall: true });
  const stalled = await ctx.office.waitFor((e) => e.event === 'command' && 'stalled' in e, { after: events });
  assert.equal(stalled.stalled, 1);
  await writeFile(go, '');

  let peak = 0;
  const sampler = setInterval(() => (peak = Math.max(peak, rssOf(pid))), 50);
  try {
    const gaveUp = await ctx.node.waitFor((l) => l.msg === 'ofis bağlantısı bırakıldı', { after: lines, timeoutMs: IDLE_MS * 6 });
    assert.match(gaveUp.reason, /ping/);
    await ctx.node.waitFor((l) => l.msg === 'offline', { after: lines });
  } finally {
    clearInterval(sampler);
  }
  t.diagnostic(`RSS ${(baseline / 1048576).toFixed(1)} MB before, peak ${(peak / 1048576).toFixed(1)} MB while stalled`);
  assert.ok(peak < RSS_BOUND, `the node grew to ${(peak / 1048576).toFixed(1)} MB`);

  // The turn went with the link: its CLI is gone, and the node links up again.
  const cleared = await eventually(() => watch.leftovers(keep).length === 0, CLEAR_MS);
  assert.ok(cleared, `left after the link went:\n${describeRows(watch.leftovers(keep))}`);
  await waitForHello(ctx.office, { after: events, timeoutMs: 30000 });
});
