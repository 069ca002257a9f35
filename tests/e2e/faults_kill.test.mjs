// kill -9 of the node while it writes: its key store, the API loop's conversation files, its
// settings (the pairing's config, the extension bridge file) and mirrored notes. Many writes are
// in flight and the kill comes at a random moment, 20 times per kind; each file must read back
// whole (its old or its new content), no temporary file may pile up beside it, and the node must
// start again each time.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { pairedHome, runNode, startNode, startOffice, waitForHello } from './harness.mjs';

const KILLS = 20;
const SECRET = 'sk-e2e-kill-secret-0123456789';

const delay = (ms) => new Promise((r) => setTimeout(r, ms));
const randomBelow = (ms) => Math.floor(Math.random() * ms);

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}`)));
}

// A provider on loopback for both the key checks (OpenAI's model list) and API turns
// (Anthropic's Messages API, streamed, answering with `replyText`).
async function startProvider(replyText = 'Tamam') {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      if (req.url.startsWith('/openai/v1/models')) {
        res.setHeader('content-type', 'application/json');
        return res.end('{"data":[{"id":"gpt-x"}]}');
      }
      if (req.url === '/anthropic/v1/messages') {
        const sse = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        sse('message_start', { message: { id: 'msg', usage: { input_tokens: 1 } } });
        sse('content_block_start', { index: 0, content_block: { type: 'text', text: '' } });
        sse('content_block_delta', { index: 0, delta: { type: 'text_delta', text: replyText } });
        sse('message_delta', { delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 1 } });
        sse('message_stop', {});
        return res.end();
      }
      res.statusCode = 404;
      res.end('{"error":{"message":"yok"}}');
    });
  });
  const url = await listen(server);
  return {
    url,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

async function setUp(t, { replyText, codes = ['KOD'] } = {}) {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-e2e-kill-'));
  const provider = await startProvider(replyText);
  const office = await startOffice({ devicesFile: path.join(scratch, 'devices.json'), codes, level: 'auto' });
  const ctx = { scratch, provider, office, work: path.join(scratch, 'work') };
  t.after(async () => {
    if (ctx.node) await ctx.node.stop();
    await office.stop();
    await provider.close();
    if (ctx.home) await ctx.home.cleanup();
    await rm(scratch, { recursive: true, force: true });
  });
  ctx.home = await pairedHome(office, codes[0]);
  ctx.configDir = path.dirname(ctx.home.configPath);
  ctx.env = { VELMORAN_EXTENSION_BRIDGE_PORT: '0', VELMORAN_TEST_PROVIDER_BASE: provider.url };
  // Starts the node and resolves once it is linked (and, when asked, has announced its keys).
  ctx.start = async ({ keys = false } = {}) => {
    const after = office.events.length;
    ctx.node = startNode(['run', '--work-root', ctx.work], { home: ctx.home, env: ctx.env });
    await waitForHello(office, { after });
    if (keys) await office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'api_keys', { after });
  };
  return ctx;
}

// `text` as JSON; a failure names the file and what it held.
function parsed(text, what) {
  try {
    return JSON.parse(text);
  } catch (error) {
    assert.fail(`${what} does not read back whole (${error.message}): ${JSON.stringify(text.slice(0, 200))} (${text.length} bytes)`);
  }
}

// Runs `send` and resolves with the milliseconds until every id in `ids` has its answer (a
// `result`, or a run's last event).
async function timed(office, send, ids) {
  const after = office.events.length;
  const started = Date.now();
  await send();
  for (const id of ids) {
    await office.waitFor(
      (e) => e.event === 'from-node' && e.msg.id === id && (e.msg.t === 'result' || (e.msg.t === 'run_event' && ['exit', 'error'].includes(e.msg.event.type))),
      { after, timeoutMs: 60000 },
    );
  }
  return Math.max(Date.now() - started, 1);
}

// Names in `dir` that look like a writer's temporary file.
async function tempsIn(dir) {
  const names = await readdir(dir).catch(() => []);
  return names.filter((n) => /\.tmp$/.test(n));
}

test('a node killed while it writes its key store leaves it whole', async (t) => {
  const ctx = await setUp(t);
  const keysFile = path.join(ctx.configDir, 'api-keys.json');
  // Adds, checks and removals in flight: each rewrites the file.
  const burst = async (round) => {
    const before = existsSync(keysFile) ? JSON.parse(await readFile(keysFile, 'utf8')) : { keys: [] };
    for (let i = 0; i < 8; i++) {
      const ops = [
        { op: 'keys_add', provider: 'openai', label: `r${round}`, fields: { apiKey: `${SECRET}-${round}-${i}` } },
        { op: 'keys_check' },
        before.keys[i] ? { op: 'keys_remove', keyId: before.keys[i].id } : { op: 'keys_list' },
      ];
      ctx.office.send({ send: { t: 'keys', id: `w${round}-${i}`, ...ops[i % 3] } });
    }
  };
  // One whole burst first: its length on this machine spans the kill moments.
  await ctx.start({ keys: true });
  const span = await timed(ctx.office, () => burst(0), Array.from({ length: 8 }, (_, i) => `w0-${i}`));
  await ctx.node.signal('SIGKILL');
  const seen = [];
  for (let round = 1; round <= KILLS; round++) {
    await ctx.start({ keys: true });
    await burst(round);
    const wait = randomBelow(span);
    seen.push(wait);
    await delay(wait);
    await ctx.node.signal('SIGKILL');
    const text = await readFile(keysFile, 'utf8').catch(() => null);
    if (text === null) continue;  // no write finished yet
    const stored = parsed(text, `api-keys.json, round ${round} (kill after ${wait} ms)`);
    assert.equal(stored.v, 1);
    assert.ok(Array.isArray(stored.keys));
    for (const key of stored.keys) {
      assert.deepEqual(Object.keys(key), ['id', 'provider', 'label', 'fields', 'createdAt', 'check']);
      assert.match(key.fields.apiKey, new RegExp(`^${SECRET}-\\d+-\\d+$`));
    }
  }
  await ctx.start({ keys: true });
  // A crash's temporary copies (which hold the keys of their moment, removed ones too) go.
  assert.deepEqual(await tempsIn(ctx.configDir), [], `kills after ${seen.join(', ')} ms`);
  const stored = JSON.parse(await readFile(keysFile, 'utf8'));
  assert.ok(stored.keys.length > 0, 'no write ever finished');
});

test('a node killed while it writes conversation files leaves each whole', async (t) => {
  // A long reply makes each conversation file large, so kills land inside its write too.
  const ctx = await setUp(t, { replyText: 'ş'.repeat(60000) });
  const keys = { v: 1, keys: [{ id: 'k1', provider: 'anthropic', label: 'e2e', fields: { apiKey: SECRET }, createdAt: 1, check: null }] };
  await writeFile(path.join(ctx.configDir, 'api-keys.json'), JSON.stringify(keys), { mode: 0o600 });
  const folder = path.join(ctx.work, '.api-oturum');
  let turn = 0;
  const burst = () => {
    const ids = [];
    for (let i = 0; i < 4; i++) {
      const id = `k${++turn}`;
      ids.push(id);
      ctx.office.send({
        send: {
          t: 'run',
          id,
          body: { runId: id, agentId: 'ajan', cli: 'api', kind: 'work', model: 'anthropic/claude-e2e', prompt: `tur ${turn}`, conversationId: `konu-${i % 2}`, timeoutSec: 60 },
        },
      });
    }
    return ids;
  };
  await ctx.start();
  let ids;
  const span = await timed(ctx.office, () => (ids = burst()), ['k1', 'k2', 'k3', 'k4']);
  assert.deepEqual(ids, ['k1', 'k2', 'k3', 'k4']);
  await ctx.node.signal('SIGKILL');
  const seen = [];
  for (let round = 0; round < KILLS; round++) {
    await ctx.start();
    burst();
    const wait = randomBelow(span);
    seen.push(wait);
    await delay(wait);
    await ctx.node.signal('SIGKILL');
    for (const name of (await readdir(folder).catch(() => [])).filter((n) => n.endsWith('.json'))) {
      const text = await readFile(path.join(folder, name), 'utf8');
      const messages = parsed(text, `${name}, round ${round} (kill after ${wait} ms)`);
      assert.ok(Array.isArray(messages) && messages.length > 0);
      assert.equal(messages[0].role, 'user');
      for (const m of messages) assert.ok(['user', 'assistant', 'tool'].includes(m.role));
    }
  }
  // The node starts again and carries a stored conversation on.
  await ctx.start();
  const history = JSON.parse(await readFile(path.join(folder, 'konu-0.json'), 'utf8'));
  const after = ctx.office.events.length;
  ctx.office.send({
    send: { t: 'run', id: 'son', body: { runId: 'son', agentId: 'ajan', cli: 'api', kind: 'work', model: 'anthropic/claude-e2e', prompt: 'son', conversationId: 'konu-0', timeoutSec: 60 } },
  });
  const end = await ctx.office.waitFor(
    (e) => e.event === 'from-node' && e.msg.t === 'run_event' && e.msg.id === 'son' && ['exit', 'error'].includes(e.msg.event.type),
    { after },
  );
  assert.deepEqual(end.msg.event, { type: 'exit', exitCode: 0 });
  const now = JSON.parse(await readFile(path.join(folder, 'konu-0.json'), 'utf8'));
  // The stored history, cut to what the file keeps, then the new exchange.
  assert.deepEqual(now.slice(0, -2), history.slice(history.length - (now.length - 2)));
  assert.equal(now.at(-2).content, 'son');
  assert.equal(now.at(-1).role, 'assistant');
  const left = (await tempsIn(folder)).filter((n) => n.startsWith('konu-0.json.'));
  assert.deepEqual(left, [], `kills after ${seen.join(', ')} ms`);
});

test('a node killed while it writes its settings leaves them whole', async (t) => {
  const codes = Array.from({ length: KILLS + 2 }, (_, i) => `KOD${i}`);
  const ctx = await setUp(t, { codes });
  const configs = [];
  const config = async () => {
    return parsed(await readFile(ctx.home.configPath, 'utf8'), 'node.json');
  };
  configs.push((await config()).deviceId);

  // Pairing again rewrites the config: killed at any moment, it holds one pairing or the next.
  // One whole pairing first: its length on this machine spans the kill moments.
  const started = Date.now();
  assert.equal((await runNode(['pair', '--url', ctx.office.url, '--code', codes[1]], { home: ctx.home })).code, 0);
  const span = Date.now() - started;
  const seen = [];
  for (let round = 2; round <= KILLS + 1; round++) {
    const result = await runNode(['pair', '--url', ctx.office.url, '--code', codes[round]], { home: ctx.home, timeoutMs: randomBelow(span) + 1 });
    seen.push(result.signal ? 'killed' : 'done');
    const paired = ctx.office.events.filter((e) => e.event === 'paired').map((e) => e.deviceId);
    const doc = await config();
    assert.ok(paired.includes(doc.deviceId), `round ${round}: ${doc.deviceId} not among ${paired}`);
    assert.ok(doc.panelUrl && doc.token);
  }
  assert.ok(seen.includes('killed'), seen.join(','));
  // What a killed pairing left beside the config (a copy of it, token and all) goes when the
  // node next starts.
  await ctx.start();
  assert.deepEqual(await tempsIn(ctx.configDir), []);
  await ctx.node.stop();

  // The extension bridge file is written as the node starts.
  const bridgeFile = path.join(ctx.configDir, 'extension-bridge.json');
  for (let round = 0; round < KILLS; round++) {
    const node = startNode(['run', '--work-root', ctx.work], { home: ctx.home, env: ctx.env });
    await delay(randomBelow(150));
    await node.signal('SIGKILL');
    const text = await readFile(bridgeFile, 'utf8').catch(() => null);
    if (text === null) continue;
    const doc = parsed(text, `extension-bridge.json, round ${round}`);
    assert.deepEqual(Object.keys(doc), ['url', 'wsUrl', 'token']);
  }
  // The last kill may leave its temporary beside the file; the next start clears it.
  await ctx.start();
  assert.deepEqual(await tempsIn(ctx.configDir), []);
});

test('a node killed while it mirrors notes leaves each note whole', async (t) => {
  const ctx = await setUp(t);
  const vault = path.join(ctx.scratch, 'Notlar');
  await mkdir(vault);
  const body = (round, i) => `# ${round}/${i}\n${String(round % 10).repeat(400000)}\n`;
  const names = Array.from({ length: 6 }, (_, i) => `not-${i}.md`);
  const write = (round) =>
    ctx.office.send({
      send: { t: 'mirror', id: `m${round}`, op: 'mirror_write', root: vault, files: names.map((p, i) => ({ path: p, content: body(round, i) })) },
    });
  await ctx.start();
  const span = await timed(ctx.office, () => write(0), ['m0']);
  await ctx.node.signal('SIGKILL');
  const seen = [];
  for (let round = 1; round <= KILLS; round++) {
    await ctx.start();
    write(round);
    const wait = randomBelow(span);
    seen.push(wait);
    await delay(wait);
    await ctx.node.signal('SIGKILL');
    for (const [i, name] of names.entries()) {
      const text = await readFile(path.join(vault, name), 'utf8').catch(() => null);
      if (text === null) continue;
      const m = /^# (\d+)\/(\d+)\n/.exec(text);
      assert.ok(m, `${name}, round ${round}: ${text.slice(0, 40)}`);
      assert.equal(text, body(Number(m[1]), i), `${name} is cut (round ${round}, kill after ${wait} ms)`);
    }
  }
  // The node starts again; its next write of the notes also clears what the kills left.
  await ctx.start();
  const after = ctx.office.events.length;
  ctx.office.send({ send: { t: 'mirror', id: 'son', op: 'mirror_write', root: vault, files: names.map((p, i) => ({ path: p, content: body(99, i) })) } });
  const done = await ctx.office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'result' && e.msg.id === 'son', { after });
  assert.deepEqual(done.msg.data, { written: names.length });
  for (const [i, name] of names.entries()) assert.equal(await readFile(path.join(vault, name), 'utf8'), body(99, i));
  assert.deepEqual(await tempsIn(vault), [], `kills after ${seen.join(', ')} ms`);
});
