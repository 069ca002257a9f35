// The node's own agent loop end to end: the local office sends an `api` turn; the node takes its
// key from api-keys.json, talks to a fake Anthropic server and a fake office tool endpoint on
// loopback, runs local tools in the agent's work folder and stores the conversation.
import assert from 'node:assert/strict';
import { mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { pairedOffice, readBody, runOutputLines, runTurn } from './harness.mjs';

const KEY = 'sk-ant-e2e-secret-0123456789';
const TOKEN = 'ofis-jetonu-e2e-987654';
const FLOOR_COMMAND = 'shutdown -h now';

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}`)));
}

// Anthropic's Messages API, streamed: the first request of a turn asks for `calls`, the next
// (whose last message carries tool results) ends with a text.
async function startFakeProvider(calls) {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const body = JSON.parse(await readBody(req));
    requests.push({ path: req.url, headers: req.headers, body });
    const last = body.messages.at(-1);
    const events = [{ type: 'message_start', message: { id: `msg_${requests.length}`, usage: { input_tokens: 11 } } }];
    if (typeof last.content === 'string') {
      calls.forEach(([name, input], index) => {
        events.push({ type: 'content_block_start', index, content_block: { type: 'tool_use', id: `tu_${index}`, name, input: {} } });
        const json = JSON.stringify(input);
        events.push({ type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: json.slice(0, 5) } });
        events.push({ type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: json.slice(5) } });
      });
    } else {
      events.push({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
      events.push({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'Bitti' } });
    }
    events.push({ type: 'message_delta', usage: { output_tokens: 3 } });
    events.push({ type: 'message_stop' });
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    for (const e of events) res.write(`event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`);
    res.end();
  });
  const url = await listen(server);
  return { url, requests, close: () => new Promise((r) => server.close(r)) };
}

// The office's tool endpoint: one tool, `gorev`, answered over an event stream.
async function startFakeEndpoint() {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const message = JSON.parse(await readBody(req));
    requests.push({ headers: req.headers, message });
    if (!('id' in message)) return res.writeHead(202).end();
    const results = {
      initialize: { protocolVersion: '2025-06-18', capabilities: { tools: {} }, serverInfo: { name: 'office', version: '1' } },
      'tools/list': { tools: [{ name: 'gorev', description: 'Ofis görevi', inputSchema: { type: 'object', properties: { baslik: { type: 'string' } } } }] },
      'tools/call': { content: [{ type: 'text', text: `görev açıldı: ${message.params?.arguments?.baslik}` }] },
    };
    res.writeHead(200, { 'content-type': 'text/event-stream', 'mcp-session-id': 'oturum-e2e' });
    res.end(`event: message\ndata: ${JSON.stringify({ jsonrpc: '2.0', id: message.id, result: results[message.method] })}\n\n`);
  });
  const url = await listen(server);
  return { url: `${url}/mcp`, requests, close: () => new Promise((r) => server.close(r)) };
}

async function setUp(t, { level, calls }) {
  // Registered first, so the node is gone before the fake servers close.
  const ctx = await pairedOffice(t, { level, prefix: 'vm-e2e-api-' });
  const provider = await startFakeProvider(calls);
  const endpoint = await startFakeEndpoint();
  t.after(async () => {
    await provider.close();
    await endpoint.close();
  });
  Object.assign(ctx, { provider, endpoint });
  const keysFile = path.join(path.dirname(ctx.home.configPath), 'api-keys.json');
  const key = { id: 'k1', provider: 'anthropic', label: 'e2e', fields: { apiKey: KEY }, createdAt: 1, check: null };
  await writeFile(keysFile, JSON.stringify({ v: 1, keys: [key] }), { mode: 0o600 });
  await ctx.start({ env: { VELMORAN_TEST_PROVIDER_BASE: provider.url }, timeoutMs: 60000 });
  return ctx;
}

function runApiTurn(ctx, body) {
  const turn = { agentId: 'ajan', cli: 'api', kind: 'work', model: 'anthropic/claude-e2e', timeoutSec: 120, ...body };
  return runTurn(ctx.office, turn, { idPrefix: 'api', timeoutMs: 60000 }).done;
}

test('an api turn reads a file, calls an office tool, is refused a floor command and stores its conversation', async (t) => {
  const ctx = await setUp(t, {
    level: 'auto',
    calls: [
      ['read_file', { path: 'girdi.txt' }],
      ['gorev', { baslik: 'Rapor' }],
      ['run_command', { command: FLOOR_COMMAND }],
    ],
  });
  const workRoot = ctx.hello.runner.workRoot;
  await mkdir(path.join(workRoot, 'ajan'), { recursive: true });
  await writeFile(path.join(workRoot, 'ajan', 'girdi.txt'), 'dosyadaki satır\n');

  const events = await runApiTurn(ctx, {
    prompt: 'Dosyayı oku',
    conversationId: 'e2e-konu',
    mcpUrl: ctx.endpoint.url,
    mcpToken: TOKEN,
  });
  assert.deepEqual(events.filter((e) => e.type === 'exit' || e.type === 'error'), [{ type: 'exit', exitCode: 0 }]);
  assert.equal(events.at(-1).type, 'exit');

  const lines = runOutputLines(events);
  assert.deepEqual(lines.map((l) => l.type), ['system', 'assistant', 'user', 'user', 'user', 'assistant', 'result']);
  assert.deepEqual(lines[0].tools, ['mcp__office__gorev', 'read_file', 'list_dir', 'grep', 'write_file', 'edit_file', 'run_command']);
  assert.equal(lines[0].permissionMode, 'auto');
  assert.deepEqual(lines[1].message.content.map((c) => c.name), ['read_file', 'mcp__office__gorev', 'run_command']);
  const results = lines.slice(2, 5).map((l) => l.message.content[0].content);
  assert.equal(results[0], 'dosyadaki satır\n');
  assert.equal(results[1], 'görev açıldı: Rapor');
  assert.match(results[2], /^Sert sınır \(kapatma \/ yeniden başlatma\): kullanıcı onayı gerekli\.$/);
  assert.equal(lines[6].result, 'Bitti');
  assert.equal(lines[6].session_id, 'e2e-konu');

  // The provider got the key, the tool endpoint the token and its session id.
  assert.equal(ctx.provider.requests[0].path, '/anthropic/v1/messages');
  assert.equal(ctx.provider.requests[0].headers['x-api-key'], KEY);
  assert.deepEqual(ctx.endpoint.requests.map((r) => r.message.method), ['initialize', 'notifications/initialized', 'tools/list', 'tools/call']);
  assert.equal(ctx.endpoint.requests[3].headers.authorization, `Bearer ${TOKEN}`);
  assert.equal(ctx.endpoint.requests[3].headers['mcp-session-id'], 'oturum-e2e');

  const file = path.join(workRoot, '.api-oturum', 'e2e-konu.json');
  const stored = JSON.parse(await readFile(file, 'utf8'));
  assert.deepEqual(stored.map((m) => m.role), ['user', 'assistant', 'tool', 'tool', 'tool', 'assistant']);
  assert.equal(stored.at(-1).content, 'Bitti');
  assert.equal((await stat(file)).mode & 0o777, 0o600);

  const everything = JSON.stringify(events) + JSON.stringify(stored) + ctx.node.lines.join('\n') + ctx.node.stderr();
  assert.ok(!everything.includes(KEY), 'the key leaked');
  assert.ok(!everything.includes(TOKEN), 'the office token leaked');
});

test('at level read the same turn offers no write tools and refuses a write', async (t) => {
  const ctx = await setUp(t, { level: 'read', calls: [['write_file', { path: 'x.txt', content: 'x' }]] });
  const events = await runApiTurn(ctx, { prompt: 'Yaz', mcpUrl: ctx.endpoint.url, mcpToken: TOKEN });
  assert.deepEqual(events.filter((e) => e.type === 'exit' || e.type === 'error'), [{ type: 'exit', exitCode: 0 }]);
  const lines = runOutputLines(events);
  assert.deepEqual(lines[0].tools, ['mcp__office__gorev', 'read_file', 'list_dir', 'grep']);
  assert.deepEqual(ctx.provider.requests[0].body.tools.map((tool) => tool.name), ['gorev', 'read_file', 'list_dir', 'grep']);
  assert.equal(lines[2].message.content[0].content, 'bilinmeyen araç: write_file');
  // A turn without a conversation id starts one under a fresh id and stores it.
  const id = lines[0].session_id;
  assert.match(id, /^[0-9a-f-]{36}$/);
  assert.ok(JSON.parse(await readFile(path.join(ctx.hello.runner.workRoot, '.api-oturum', `${id}.json`), 'utf8')).length === 4);
});

// A provider that answers each request with the next scripted reply.
async function startScriptedProvider() {
  const requests = [];
  const replies = [];
  const server = http.createServer(async (req, res) => {
    const text = await readBody(req);
    if (req.method !== 'POST') return res.writeHead(404).end();
    requests.push({ path: req.url, headers: req.headers, body: JSON.parse(text) });
    const reply = replies.shift() ?? { status: 500, body: 'no reply scripted' };
    res.writeHead(reply.status, reply.headers ?? {});
    res.end(reply.body);
  });
  const url = await listen(server);
  return { url, requests, replies, close: () => new Promise((r) => server.close(r)) };
}

function anthropicText(text) {
  const events = [
    { type: 'message_start', message: { id: 'msg_s', usage: { input_tokens: 2 } } },
    { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } },
    { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } },
    { type: 'message_stop' },
  ];
  return {
    status: 200,
    headers: { 'content-type': 'text/event-stream' },
    body: events.map((e) => `event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`).join(''),
  };
}

const ADMIN_KEY = 'sk-ant-admin-e2e-2468';
const OPENAI_KEY = 'sk-proj-e2e-openai-1357';

function terminal(events) {
  return events.filter((e) => e.type === 'exit' || e.type === 'error');
}

test('provider faults end as failures at the office and no key or token reaches it', async (t) => {
  const ctx = await pairedOffice(t, { level: 'read', prefix: 'vm-e2e-api-faults-' });
  const provider = await startScriptedProvider();
  const endpoint = await startFakeEndpoint();
  t.after(async () => {
    await provider.close();
    await endpoint.close();
  });
  const keysFile = path.join(path.dirname(ctx.home.configPath), 'api-keys.json');
  const writeKeys = (keys) => writeFile(keysFile, JSON.stringify({ v: 1, keys }), { mode: 0o600 });
  const ok = { status: 'ok', at: 1 };
  const adminOnly = { id: 'admin', provider: 'anthropic', label: 'yönetim', fields: { adminKey: ADMIN_KEY }, createdAt: 1, check: ok };
  const full = { id: 'full', provider: 'anthropic', label: 'tam', fields: { apiKey: KEY, adminKey: ADMIN_KEY }, createdAt: 1, check: ok };
  const openai = { id: 'oa', provider: 'openai', label: 'oa', fields: { apiKey: OPENAI_KEY }, createdAt: 1, check: ok };
  await writeKeys([adminOnly, full, openai]);
  await ctx.start({ env: { VELMORAN_TEST_PROVIDER_BASE: provider.url }, timeoutMs: 60000 });
  const workRoot = ctx.hello.runner.workRoot;
  const all = [];
  const turn = async (body, ...replies) => {
    provider.replies.push(...replies);
    const sent = provider.requests.length;
    const events = await runApiTurn(ctx, { prompt: 'Merhaba', mcpUrl: endpoint.url, mcpToken: TOKEN, ...body });
    all.push(...events);
    return { events, requests: provider.requests.slice(sent), lines: runOutputLines(events) };
  };

  // An admin-only key checked `ok` comes first in the store, yet the turn takes the key that can
  // serve it.
  let r = await turn({}, anthropicText('Bitti'));
  assert.deepEqual(terminal(r.events), [{ type: 'exit', exitCode: 0 }]);
  assert.equal(r.requests[0].headers['x-api-key'], KEY);
  assert.equal(r.lines.at(-1).result, 'Bitti');
  // With only the admin key, the turn says what is missing and asks nothing of the provider.
  await writeKeys([adminOnly, openai]);
  r = await turn({});
  assert.deepEqual(r.requests, []);
  assert.deepEqual(
    r.events.filter((e) => e.type !== 'heartbeat'),
    [
      {
        type: 'stderr',
        text: 'Bu düğümde API key taşıyan kullanılabilir anthropic anahtarı yok; yönetim anahtarıyla API turu çalışmaz (Yapay zekâ → API anahtarları).',
      },
      { type: 'exit', exitCode: 1 },
    ],
  );
  await writeKeys([adminOnly, full, openai]);

  // A provider that echoes the refused key (and whatever else it was sent) reaches the office
  // masked.
  r = await turn(
    { model: 'openai/gpt-e2e' },
    {
      status: 401,
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ error: { message: `Incorrect API key provided: ${OPENAI_KEY}. Token ${TOKEN}.`, type: 'invalid_request_error' } }),
    },
  );
  assert.deepEqual(terminal(r.events), [{ type: 'exit', exitCode: 1 }]);
  const refused = r.events.find((e) => e.type === 'stderr').text;
  assert.match(refused, /^openai Invalid API key: .*Incorrect API key provided: \*\*\*\. Token \*\*\*\./);
  r = await turn({}, { status: 403, body: `invalid x-api-key ${KEY} / ${ADMIN_KEY}` });
  assert.equal(r.events.find((e) => e.type === 'stderr').text, 'anthropic Invalid API key: invalid x-api-key *** / ***\n');

  // A 200 that carries an error is a failure, and the conversation stays as it was.
  const sessionDir = path.join(workRoot, '.api-oturum');
  await mkdir(sessionDir, { recursive: true });
  const kept = JSON.stringify([{ role: 'user', content: 'eski' }, { role: 'assistant', content: 'yanıt' }]);
  const sessionFile = path.join(sessionDir, 'e2e-hata.json');
  await writeFile(sessionFile, kept, { mode: 0o600 });
  const carried = [
    [
      'anthropic/claude-e2e',
      {
        status: 200,
        headers: { 'content-type': 'text/event-stream' },
        body: `event: error\ndata: ${JSON.stringify({ type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } })}\n\n`,
      },
      'anthropic yanıtta hata (overloaded_error)',
      'Overloaded',
    ],
    [
      'openai/gpt-e2e',
      {
        status: 200,
        headers: { 'content-type': 'text/event-stream' },
        body: `data: ${JSON.stringify({ error: { message: 'upstream error', code: 502 } })}\n\ndata: [DONE]\n\n`,
      },
      'openai yanıtta hata (502)',
      'upstream error',
    ],
    ['openai/gpt-e2e', { status: 200, headers: { 'content-type': 'application/json' }, body: '[1,2]' }, 'openai yanıtı bir JSON nesnesi değil', '[1,2]'],
  ];
  for (const [model, reply, kind, detail] of carried) {
    r = await turn({ model, conversationId: 'e2e-hata' }, reply);
    assert.deepEqual(terminal(r.events), [{ type: 'exit', exitCode: 1 }], kind);
    assert.equal(r.events.find((e) => e.type === 'stderr').text, `${kind}: ${detail}\n`);
    const result = r.lines.at(-1);
    assert.deepEqual([result.type, result.subtype, result.is_error, result.result], ['result', 'error', true, kind]);
    assert.equal(await readFile(sessionFile, 'utf8'), kept, kind);
  }

  // A Retry-After no number type holds ends the turn the normal way, without a hint.
  for (const nines of [30, 400]) {
    r = await turn({}, { status: 429, headers: { 'retry-after': '9'.repeat(nines) }, body: 'yavaş' });
    assert.deepEqual(terminal(r.events), [{ type: 'exit', exitCode: 1 }], `${nines}`);
    assert.equal(r.lines.at(-1).result, 'anthropic status 429 Too Many Requests');
  }

  // A JSON reply behind a byte-order mark is read as JSON.
  r = await turn(
    { model: 'openai/gpt-e2e', conversationId: 'e2e-hata' },
    { status: 200, headers: { 'content-type': 'application/json; charset=utf-8' }, body: `\uFEFF${JSON.stringify({ choices: [{ message: { content: 'tamam' } }] })}` },
  );
  assert.deepEqual(terminal(r.events), [{ type: 'exit', exitCode: 0 }]);
  assert.equal(r.lines.at(-1).result, 'tamam');
  assert.deepEqual(JSON.parse(await readFile(sessionFile, 'utf8')).at(-1), { role: 'assistant', content: 'tamam' });

  const everything = JSON.stringify(all) + JSON.stringify(ctx.office.events.filter((e) => e.event === 'from-node')) + ctx.node.lines.join('\n') + ctx.node.stderr();
  for (const secret of [KEY, ADMIN_KEY, OPENAI_KEY, TOKEN]) assert.ok(!everything.includes(secret), `${secret} leaked`);
});
