// Loads the pi bridge as pi would, against a fake office tool endpoint (JSON-RPC over streamable
// HTTP, answering with SSE or plain JSON), with a stub `typebox` and a fake pi object.
// Usage: node pi_bridge_harness.mjs <bridge.mjs>; exits 0 when every check holds.
import assert from 'node:assert/strict';
import http from 'node:http';
import { pathToFileURL } from 'node:url';

const bridgePath = process.argv[2];
const seen = [];
let mode = 'sse';

const server = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (c) => (raw += c));
  req.on('end', () => {
    const body = JSON.parse(raw);
    seen.push({ headers: req.headers, body });
    if (req.url === '/yonlen') {
      res.writeHead(307, { location: '/mcp' });
      return res.end();
    }
    if (body.method === 'notifications/initialized') {
      res.writeHead(202);
      return res.end();
    }
    let result;
    if (body.method === 'initialize') {
      result = { protocolVersion: '2025-06-18', capabilities: {}, serverInfo: { name: 'ofis' } };
    } else if (body.method === 'tools/list') {
      result = {
        tools: [
          {
            name: 'gorev_ekle',
            description: 'x'.repeat(1200),
            inputSchema: { type: 'object', properties: { baslik: { type: 'string' } } },
          },
          { name: 'bos_arac' },
        ],
      };
    } else if (body.method === 'tools/call') {
      if (body.params.name === 'bos_arac') {
        res.writeHead(500);
        return res.end('çöktü');
      }
      if (mode === 'error') {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ jsonrpc: '2.0', id: body.id, error: { message: 'yasak' } }));
      }
      if (mode === 'garbage') {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        return res.end('event: message\ndata: {bozuk\n\ndata: {"jsonrpc":"2.0","id":999}\n\n');
      }
      result = {
        content: [
          { type: 'text', text: 'eklendi: ' + body.params.arguments.baslik },
          { type: 'image', data: 'AAAA' },
        ],
        isError: mode === 'isError',
      };
    }
    const reply = JSON.stringify({ jsonrpc: '2.0', id: body.id, result });
    if (body.method === 'tools/list') {
      res.writeHead(200, { 'content-type': 'application/json', 'mcp-session-id': 'oturum-2' });
      return res.end(reply);
    }
    res.writeHead(200, { 'content-type': 'text/event-stream', 'mcp-session-id': 'oturum-1' });
    res.write(': ping\n\n');
    res.write('event: message\ndata: {"jsonrpc":"2.0","method":"notifications/progress"}\n\n');
    res.end('event: message\r\ndata: ' + reply + '\r\n\r\n');
  });
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

// Without the endpoint variables the bridge registers nothing and asks nothing.
delete process.env.VELMORAN_OFFICE_MCP_URL;
delete process.env.VELMORAN_OFFICE_MCP_TOKEN;
const registered = [];
const fakePi = { registerTool: (tool) => registered.push(tool) };
{
  const bare = await import(pathToFileURL(bridgePath).href + '?bos');
  await bare.default(fakePi);
  assert.equal(registered.length, 0);
  assert.equal(seen.length, 0);
}

process.env.VELMORAN_OFFICE_MCP_URL = base + '/mcp';
process.env.VELMORAN_OFFICE_MCP_TOKEN = 'jeton-1';
const bridge = await import(pathToFileURL(bridgePath).href + '?tam');
await bridge.default(fakePi);

assert.deepEqual(
  seen.map((s) => [s.body.method, s.body.id, s.headers['mcp-session-id']]),
  [
    ['initialize', 1, undefined],
    ['notifications/initialized', undefined, 'oturum-1'],
    ['tools/list', 2, 'oturum-1'],
  ],
);
for (const s of seen) {
  assert.equal(s.headers.authorization, 'Bearer jeton-1');
  assert.equal(s.headers['content-type'], 'application/json');
  assert.equal(s.headers.accept, 'application/json, text/event-stream');
  assert.equal(s.body.jsonrpc, '2.0');
}
assert.deepEqual(seen[0].body.params, {
  protocolVersion: '2025-06-18',
  capabilities: {},
  clientInfo: { name: 'velmoran-pi', version: '1' },
});
assert.equal('params' in seen[1].body, false);
assert.deepEqual(seen[2].body.params, {});

assert.deepEqual(registered.map((t) => [t.name, t.label, t.description.length]), [
  ['gorev_ekle', 'gorev_ekle', 1000],
  ['bos_arac', 'bos_arac', 0],
]);
assert.deepEqual(registered[0].parameters, {
  unsafe: { type: 'object', properties: { baslik: { type: 'string' } } },
});
assert.deepEqual(registered[1].parameters, { unsafe: { type: 'object', properties: {} } });

const call = (tool, params) => tool.execute('cagri-1', params, undefined, () => {}, {});
assert.deepEqual(await call(registered[0], { baslik: 'rapor' }), {
  content: [{ type: 'text', text: 'eklendi: rapor\n[image]' }],
  details: {},
});
const last = seen.at(-1);
assert.deepEqual(last.body.params, { name: 'gorev_ekle', arguments: { baslik: 'rapor' } });
assert.equal(last.body.id, 3);
assert.equal(last.headers['mcp-session-id'], 'oturum-2');

mode = 'isError';
assert.equal((await call(registered[0], { baslik: 'b' })).content[0].text, 'HATA: eklendi: b\n[image]');
mode = 'error';
await assert.rejects(call(registered[0], { baslik: 'c' }), { message: 'yasak' });
mode = 'garbage';
await assert.rejects(call(registered[0], { baslik: 'd' }), { message: 'ofis MCP yanıtı okunamadı' });
await assert.rejects(call(registered[1], undefined), { message: 'ofis MCP 500' });
assert.deepEqual(seen.at(-1).body.params, { name: 'bos_arac', arguments: {} });

// A failing request while loading fails the loading; a redirect is never followed.
process.env.VELMORAN_OFFICE_MCP_URL = base + '/yonlen';
const redirected = await import(pathToFileURL(bridgePath).href + '?yonlen');
const before = seen.length;
await assert.rejects(redirected.default(fakePi));
assert.equal(seen.length, before + 1);

server.close();
console.log('tamam');
