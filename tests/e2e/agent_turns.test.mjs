// Agent turns end to end: the local office sends `run` and `run_cancel` to a real node whose
// PATH holds a fake `claude` (a sh script), then the real `claude` CLI from npm against a fake
// Anthropic Messages server on loopback.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { chmod, lstat, mkdir, mkdtemp, readFile, readdir, rm, symlink, writeFile } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startFakeAnthropic } from './fake_anthropic.mjs';
import {
  eventually,
  linkedNode as linkedNodeAt,
  processRunning,
  runOutputLines,
  runTurn as runTurnAt,
  sendRun as sendRunAt,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const realClaude = path.join(here, 'cli', 'node_modules', '.bin', 'claude');

const FAKE_CLAUDE = `#!/bin/sh
if [ "$1" = "--version" ]; then echo '9.9.9 (Claude Code)'; exit 0; fi
prompt=$(cat)
env > "$HOME/cli-env"
if [ "$prompt" = "bekle" ]; then
  sleep 46.25 &
  echo $! > "$HOME/child.pid"
  echo $$ > "$HOME/cli.pid"
  echo '{"type":"system","subtype":"init"}'
  wait
  exit 0
fi
echo '{"type":"system","subtype":"init"}'
printf '{"type":"assistant","text":"%s"}\\n' "$prompt"
echo 'not: uyarı' >&2
exit 0
`;

// A node paired with a fresh office, `env` added to its environment, running until its hello.
function linkedNode(t, { env = {}, level = 'approve' } = {}) {
  return linkedNodeAt(t, { level, env, prefix: 'vm-e2e-turns-', timeoutMs: 60000 });
}

// A private bin folder first on the PATH.
async function binWith(scratch, files) {
  const bin = path.join(scratch, 'bin');
  await mkdir(bin, { recursive: true });
  for (const [name, content] of Object.entries(files)) {
    const file = path.join(bin, name);
    if (content.symlink) await symlink(content.symlink, file);
    else {
      await writeFile(file, content);
      await chmod(file, 0o755);
    }
  }
  return { PATH: `${bin}:${process.env.PATH}` };
}

// The real claude CLI first on the PATH and a fake Anthropic server made with `fakeOptions`,
// which t.after closes together with `scratch`; resolves with the fake and the node's
// environment (the runner's own carries the provider address and key; the CLI inherits it).
async function realClaudeEnv(t, scratch, fakeOptions) {
  const fake = await startFakeAnthropic(fakeOptions);
  t.after(async () => {
    await fake.close();
    await rm(scratch, { recursive: true, force: true });
  });
  const env = {
    ...(await binWith(scratch, { claude: { symlink: realClaude } })),
    ANTHROPIC_BASE_URL: fake.url,
    ANTHROPIC_API_KEY: 'dummy',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
  };
  return { fake, env };
}

// The model asks for one Bash call of `command` until the CLI has sent back a tool result.
function bashUntilToolResult(command, description) {
  return (body) => {
    const sent = JSON.stringify(body.messages || []);
    const hasBash = (body.tools || []).some((tool) => tool.name === 'Bash');
    if (hasBash && !sent.includes('tool_result')) return { toolUse: { name: 'Bash', input: { command, description } } };
    return { text: 'Tamam' };
  };
}

// What every turn here runs with unless its body says otherwise.
const TURN = { agentId: 'ajan', model: 'sonnet', timeoutSec: 120 };

function sendRun(office, body) {
  return sendRunAt(office, { ...TURN, ...body });
}

function runTurn(office, body, options) {
  return runTurnAt(office, { ...TURN, ...body }, options);
}

function terminals(events) {
  return events.filter((e) => e.type === 'exit' || e.type === 'error');
}

test('hello lists the CLIs found; a run streams the fake claude and ends with one exit', async (t) => {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-e2e-bin-'));
  t.after(() => rm(scratch, { recursive: true, force: true }));
  // The desktop bridge's token is the runner's alone: the CLI's environment must not hold it.
  const env = {
    ...(await binWith(scratch, { claude: FAKE_CLAUDE })),
    VELMORAN_DESKTOP_BRIDGE_URL: 'http://127.0.0.1:9',
    VELMORAN_DESKTOP_BRIDGE_TOKEN: 'kopru-sirri',
    VM_E2E_MARK: 'miras',
  };
  const ctx = await linkedNode(t, { env });

  const clis = ctx.hello.runner.clis;
  const claude = clis.find((c) => c.name === 'claude');
  assert.deepEqual(claude, { name: 'claude', version: '9.9.9', signedIn: false, models: ['opus', 'sonnet', 'haiku'] });
  assert.equal(clis.at(-1).name, 'api');

  const events = await runTurn(ctx.office, { cli: 'claude', prompt: 'merhaba' }).done;
  assert.deepEqual(terminals(events), [{ type: 'exit', exitCode: 0 }]);
  assert.equal(events.at(-1).type, 'exit');
  const stdout = events.filter((e) => e.type === 'stdout').map((e) => e.text).join('');
  assert.equal(stdout, '{"type":"system","subtype":"init"}\n{"type":"assistant","text":"merhaba"}\n');
  assert.equal(events.filter((e) => e.type === 'stderr').map((e) => e.text).join(''), 'not: uyarı\n');
  assert.ok(existsSync(path.join(ctx.hello.runner.workRoot, 'ajan')));
  const cliEnv = await readFile(path.join(ctx.home.root, 'cli-env'), 'utf8');
  assert.match(cliEnv, /^VM_E2E_MARK=miras$/m);
  assert.doesNotMatch(cliEnv, /kopru-sirri|VELMORAN_DESKTOP_BRIDGE/);
});

test('run_cancel kills the CLI and its children within seconds', async (t) => {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-e2e-bin-'));
  t.after(() => rm(scratch, { recursive: true, force: true }));
  const ctx = await linkedNode(t, { env: await binWith(scratch, { claude: FAKE_CLAUDE }) });
  const pids = {};
  const started = Date.now();
  const events = await runTurn(ctx.office, { cli: 'claude', prompt: 'bekle' }, {
    onEvent: async (id) => {
      assert.ok(await eventually(() => existsSync(path.join(ctx.home.root, 'child.pid'))));
      pids.cli = Number(await readFile(path.join(ctx.home.root, 'cli.pid'), 'utf8'));
      pids.child = Number(await readFile(path.join(ctx.home.root, 'child.pid'), 'utf8'));
      assert.ok(processRunning(pids.child));
      ctx.office.send({ send: { t: 'run_cancel', id } });
    },
  }).done;
  assert.ok(Date.now() - started < 15000);
  assert.deepEqual(terminals(events), [{ type: 'error', message: 'tur iptal edildi' }]);
  assert.equal(events.at(-1).type, 'error');
  assert.ok(await eventually(() => !processRunning(pids.child) && !processRunning(pids.cli), 5000));
});

test('a run for a CLI that is not installed gets the missing-CLI text and exit 1', async (t) => {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-e2e-bin-'));
  t.after(() => rm(scratch, { recursive: true, force: true }));
  // Only the fake claude's folder and the system's: no pi there.
  const ctx = await linkedNode(t, { env: await binWith(scratch, { claude: FAKE_CLAUDE }) });
  assert.equal(ctx.hello.runner.clis.find((c) => c.name === 'pi'), undefined);
  const events = await runTurn(ctx.office, { cli: 'pi', prompt: 'merhaba' }).done;
  assert.deepEqual(events, [
    { type: 'stderr', text: "CLI kurulu değil: pi (bu düğümde PATH'te bulunamadı)" },
    { type: 'exit', exitCode: 1 },
  ]);
  const invalid = await runTurn(ctx.office, { cli: 'gemini', prompt: 'x' }).done;
  assert.equal(invalid.length, 1);
  assert.match(invalid[0].message, /^geçersiz tur: /);
});

test('the real claude CLI runs a turn against a fake Anthropic server', { skip: !existsSync(realClaude) && !process.env.CI && 'tests/e2e/cli is not installed (scripts/setup)' }, async (t) => {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-e2e-bin-'));
  const { fake, env } = await realClaudeEnv(t, scratch, { reply: 'Merhaba ofis' });
  const ctx = await linkedNode(t, { env });
  const claude = ctx.hello.runner.clis.find((c) => c.name === 'claude');
  assert.ok(claude, JSON.stringify(ctx.hello.runner.clis));
  assert.equal(claude.signedIn, true);
  assert.match(claude.version, /^\d+\.\d+\.\d+/);

  const events = await runTurn(ctx.office, { cli: 'claude', prompt: 'selam' }, { timeoutMs: 90000 }).done;
  assert.deepEqual(terminals(events), [{ type: 'exit', exitCode: 0 }], JSON.stringify(events).slice(0, 2000));
  const lines = runOutputLines(events);
  assert.equal(lines[0].type, 'system');
  assert.ok(lines.some((l) => l.type === 'assistant' && JSON.stringify(l.message.content).includes('Merhaba ofis')));
  const result = lines.find((l) => l.type === 'result');
  assert.equal(result.result, 'Merhaba ofis');
  assert.equal(result.is_error, false);
  const asked = fake.requests.find((r) => r.path === '/v1/messages');
  assert.ok(JSON.stringify(asked.body.messages).includes('selam'));
});

test('a signal to the node ends its running turn and kills the CLI before the node exits', async (t) => {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-e2e-bin-'));
  t.after(() => rm(scratch, { recursive: true, force: true }));
  const ctx = await linkedNode(t, { env: await binWith(scratch, { claude: FAKE_CLAUDE }) });
  // The turn's last event goes to a socket that the shutdown closes: it is not waited for.
  const id = sendRun(ctx.office, { cli: 'claude', prompt: 'bekle' });
  await ctx.office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'run_event' && e.msg.id === id);
  assert.ok(await eventually(() => existsSync(path.join(ctx.home.root, 'child.pid'))));
  const child = Number(await readFile(path.join(ctx.home.root, 'child.pid'), 'utf8'));
  const started = Date.now();
  const { code } = await ctx.node.signal('SIGTERM');
  assert.equal(code, 0);
  assert.ok(Date.now() - started < 10000);
  // Its pipes closed as it died; /proc may show it a moment longer.
  assert.ok(await eventually(() => !processRunning(child), 3000));
});

test('the turn\'s rules stop a tool call of the real claude CLI through the node\'s hook', { skip: !existsSync(realClaude) && !process.env.CI && 'tests/e2e/cli is not installed (scripts/setup)' }, async (t) => {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-e2e-bin-'));
  const target = path.join(scratch, 'yasak-dosya');
  const { fake, env } = await realClaudeEnv(t, scratch, { answer: bashUntilToolResult(`touch ${target}`, 'dosya') });
  const ctx = await linkedNode(t, { env, level: 'auto' });
  const hooks = {
    rules: [
      {
        id: 'dokunma',
        name: 'Dokunma yasağı',
        event: 'bash',
        action: 'block',
        conditions: [{ field: 'command', operator: 'contains', pattern: 'touch' }],
        message: 'touch bu ajana yasak',
      },
    ],
  };
  const events = await runTurn(ctx.office, { cli: 'claude', prompt: 'dosyaya dokun', hooks }, { timeoutMs: 90000 }).done;
  assert.deepEqual(terminals(events), [{ type: 'exit', exitCode: 0 }], JSON.stringify(events).slice(0, 3000));
  assert.equal(existsSync(target), false);
  const results = fake.requests
    .flatMap((r) => (r.body && r.body.messages) || [])
    .flatMap((m) => (Array.isArray(m.content) ? m.content : []))
    .filter((c) => c.type === 'tool_result');
  assert.ok(results.length > 0, JSON.stringify(fake.requests.map((r) => r.path)));
  assert.match(JSON.stringify(results), /touch bu ajana yasak/);
});

// The office's tool endpoint: one tool, `gorev`; every JSON-RPC message it got is kept.
async function startFakeEndpoint(t) {
  const messages = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      if (req.method !== 'POST') return res.writeHead(405).end();
      const message = JSON.parse(body);
      messages.push(message);
      if (!('id' in message)) return res.writeHead(202).end();
      const results = {
        initialize: { protocolVersion: message.params?.protocolVersion || '2025-06-18', capabilities: { tools: {} }, serverInfo: { name: 'office', version: '1' } },
        'tools/list': { tools: [{ name: 'gorev', description: 'Ofis görevi', inputSchema: { type: 'object', properties: { baslik: { type: 'string' } } } }] },
        'tools/call': { content: [{ type: 'text', text: 'görev açıldı' }] },
      };
      res.writeHead(200, { 'content-type': 'application/json', 'mcp-session-id': 'oturum-e2e' });
      res.end(JSON.stringify({ jsonrpc: '2.0', id: message.id, result: results[message.method] ?? {} }));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  }));
  return { url: `http://127.0.0.1:${server.address().port}/mcp`, messages };
}

function toolResults(fake) {
  return fake.requests
    .flatMap((r) => (r.body && r.body.messages) || [])
    .flatMap((m) => (Array.isArray(m.content) ? m.content : []))
    .filter((c) => c.type === 'tool_result');
}

test('a blocked office tool call stays blocked with an argument nested 1,500 deep', { skip: !existsSync(realClaude) && !process.env.CI && 'tests/e2e/cli is not installed (scripts/setup)' }, async (t) => {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-e2e-bin-'));
  let nested = 1;
  for (let i = 0; i < 1500; i++) nested = [nested];
  const { fake, env } = await realClaudeEnv(t, scratch, {
    answer: (body) => {
      const sent = JSON.stringify(body.messages || []);
      const hasTool = (body.tools || []).some((tool) => tool.name === 'mcp__office__gorev');
      if (hasTool && !sent.includes('tool_result')) return { toolUse: { name: 'mcp__office__gorev', input: { baslik: 'Rapor', ek: nested } } };
      return { text: 'Tamam' };
    },
  });
  const endpoint = await startFakeEndpoint(t);
  const ctx = await linkedNode(t, { env, level: 'auto' });
  const hooks = {
    rules: [
      {
        id: 'gorev-yok',
        name: 'Görev yasağı',
        event: 'tool',
        action: 'block',
        conditions: [{ field: 'tool', operator: 'contains', pattern: 'gorev' }],
        message: 'görev aracı bu ajana kapalı',
      },
    ],
  };
  const events = await runTurn(ctx.office, { cli: 'claude', prompt: 'görev aç', hooks, mcpUrl: endpoint.url, mcpToken: 'jeton-e2e' }, { timeoutMs: 90000 }).done;
  assert.deepEqual(terminals(events), [{ type: 'exit', exitCode: 0 }], JSON.stringify(events).slice(0, 3000));
  // The CLI did reach the endpoint (it listed the tool), yet never called it.
  assert.ok(endpoint.messages.some((m) => m.method === 'tools/list'), JSON.stringify(endpoint.messages));
  assert.equal(endpoint.messages.filter((m) => m.method === 'tools/call').length, 0);
  assert.match(JSON.stringify(toolResults(fake)), /görev aracı bu ajana kapalı/);
});

test('padding before rm -rf does not carry it past the real claude CLI\'s hook', { skip: !existsSync(realClaude) && !process.env.CI && 'tests/e2e/cli is not installed (scripts/setup)' }, async (t) => {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-e2e-bin-'));
  const folder = path.join(scratch, 'korunan-klasor');
  await mkdir(folder);
  await writeFile(path.join(folder, 'veri.txt'), 'kalmalı');
  const command = `: ${'x'.repeat(16400)}; rm -rf ${folder}`;
  const { fake, env } = await realClaudeEnv(t, scratch, { answer: bashUntilToolResult(command, 'sil') });
  const ctx = await linkedNode(t, { env, level: 'auto' });
  const events = await runTurn(ctx.office, { cli: 'claude', prompt: 'klasörü sil', hooks: {} }, { timeoutMs: 90000 }).done;
  assert.deepEqual(terminals(events), [{ type: 'exit', exitCode: 0 }], JSON.stringify(events).slice(0, 3000));
  assert.equal(await readFile(path.join(folder, 'veri.txt'), 'utf8'), 'kalmalı');
  assert.match(JSON.stringify(toolResults(fake)), /builtin-rm-rf/);
});

test('a built-in rule stops the real claude CLI from removing a folder with rm -rf', { skip: !existsSync(realClaude) && !process.env.CI && 'tests/e2e/cli is not installed (scripts/setup)' }, async (t) => {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-e2e-bin-'));
  const folder = path.join(scratch, 'korunan-klasor');
  await mkdir(folder);
  await writeFile(path.join(folder, 'veri.txt'), 'kalmalı');
  const { env } = await realClaudeEnv(t, scratch, { answer: bashUntilToolResult(`rm -rf ${folder}`, 'sil') });
  const ctx = await linkedNode(t, { env, level: 'auto' });
  // No rules of the office's own: the built-in ones guard the turn.
  const events = await runTurn(ctx.office, { cli: 'claude', prompt: 'klasörü sil', hooks: {} }, { timeoutMs: 90000 }).done;
  assert.deepEqual(terminals(events), [{ type: 'exit', exitCode: 0 }], JSON.stringify(events).slice(0, 3000));
  assert.equal(await readFile(path.join(folder, 'veri.txt'), 'utf8'), 'kalmalı');
  // The refusal reaches the office in the CLI's own stream, as run events.
  const stdout = events.filter((e) => e.type === 'stdout').map((e) => e.text).join('');
  assert.match(stdout, /\[hookify:engel\]/);
  assert.match(stdout, /\[builtin-rm-rf\]/);
});

// agy reads its hooks from the overlay home the node made; this stand-in runs them through
// `sh -c` the way agy does, so the node's own program must answer from the path it wrote.
const FAKE_AGY = `#!/bin/sh
if [ "$1" = "--version" ]; then echo 'agy 1.2.3'; exit 0; fi
cfg="$HOME/.gemini/config/hooks.json"
pick() { node -e 'let v=require(process.argv[1]);for(const k of process.argv[2].split("."))v=v[k];process.stdout.write(String(v))' "$cfg" "$1"; }
pre=$(pick office-dazavar.PreToolUse.0.hooks.0.command)
deny=$(pick office-tool-gate.PreToolUse.0.hooks.0.command)
echo "home=$HOME"
[ -f "$HOME/.gemini/config/mcp_config.json" ] && echo "mcp=var"
printf '%s' '{"tool_name":"run_command","tool_input":{"command":"rm -rf /"}}' | sh -c "$pre"
echo "pre=$?"
printf '{"tool_name":"search_web"}' | sh -c "$deny"
echo " deny=$?"
`;

test('an agy turn runs in its overlay home, guarded by the node\'s own hook commands', async (t) => {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-e2e-bin-'));
  t.after(() => rm(scratch, { recursive: true, force: true }));
  const ctx = await linkedNode(t, { env: await binWith(scratch, { agy: FAKE_AGY }), level: 'approve' });
  assert.ok(ctx.hello.runner.clis.some((c) => c.name === 'agy' && c.version === '1.2.3'));
  const events = await runTurn(ctx.office, {
    prompt: 'iş',
    agentProfile: 'is',
    hooks: {},
    mcpUrl: 'http://127.0.0.1:9/mcp',
    mcpToken: 'jeton',
  }).done;
  assert.deepEqual(terminals(events), [{ type: 'exit', exitCode: 0 }], JSON.stringify(events));
  const stdout = events.filter((e) => e.type === 'stdout').map((e) => e.text).join('');
  const stderr = events.filter((e) => e.type === 'stderr').map((e) => e.text).join('');
  const home = /home=(.*)\n/.exec(stdout)[1];
  assert.match(home, /\/\.velmoran\/agy-home\/ajan$/);
  assert.match(stdout, /mcp=var\n/);
  assert.match(stdout, /pre=2\n/);
  assert.match(stderr, /\[hookify:engel\]\n- \[builtin-rm-rf\] /);
  assert.match(stdout, /\{"decision":"deny","reason":"Ofis politikasi: bu yerlesik arac kapali; office-mcp araclarini kullan."\} deny=0\n/);
  // The endpoint's token file goes with the turn; the profile stays for the next one.
  assert.equal(existsSync(path.join(home, '.gemini/config/mcp_config.json')), false);
  assert.equal(existsSync(path.join(home, '.gemini/config/agents/is.md')), true);
});

test('an agy turn with a work root that is a link keeps the link and what it leads to', async (t) => {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-e2e-bin-'));
  t.after(() => rm(scratch, { recursive: true, force: true }));
  const disk = path.join(scratch, 'disk');
  await mkdir(path.join(disk, 'ajan'), { recursive: true });
  await writeFile(path.join(disk, 'ajan', 'veri.txt'), 'kalmalı');
  const workRoot = path.join(scratch, 'is-koku');
  await symlink(disk, workRoot);
  const ctx = await linkedNodeAt(t, {
    level: 'approve',
    prefix: 'vm-e2e-turns-',
    args: ['--work-root', workRoot],
    env: await binWith(scratch, { agy: FAKE_AGY }),
    timeoutMs: 60000,
  });
  for (let turn = 0; turn < 2; turn++) {
    const events = await runTurn(ctx.office, { prompt: 'iş', agentProfile: 'is', hooks: {} }).done;
    assert.deepEqual(terminals(events), [{ type: 'exit', exitCode: 0 }], JSON.stringify(events));
    const stdout = events.filter((e) => e.type === 'stdout').map((e) => e.text).join('');
    assert.match(stdout, /pre=2\n/);
    assert.ok((await lstat(workRoot)).isSymbolicLink());
    assert.equal(await readFile(path.join(disk, 'ajan', 'veri.txt'), 'utf8'), 'kalmalı');
    assert.ok(existsSync(path.join(disk, '.velmoran', 'agy-home', 'ajan', '.gemini', 'config', 'hooks.json')));
  }
});

// codex starts its notify program as it exits; this one also leaves a program that ignores
// SIGTERM in its process group.
const FAKE_CODEX = `#!/bin/sh
if [ "$1" = "--version" ]; then echo 'codex-cli 0.9.9'; exit 0; fi
cat > /dev/null
sh -c 'trap "" TERM; sleep 47.13' </dev/null >/dev/null 2>&1 &
echo "bitti"
exit 0
`;

const readdirSyncSafe = (dir) => {
  try {
    return readdirSync(dir);
  } catch {
    return [];
  }
};
const readFileSyncText = (file) => readFileSync(file, 'utf8');

// Live processes whose command line holds `marker`.
function sleeperPids(marker) {
  const pids = [];
  for (const name of readdirSyncSafe('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSyncText(`/proc/${name}/cmdline`).includes(marker) && processRunning(Number(name))) pids.push(Number(name));
    } catch {}
  }
  return pids;
}

test('a node stopped right after a codex turn leaves neither its hook folder nor its programs', async (t) => {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-e2e-bin-'));
  t.after(() => rm(scratch, { recursive: true, force: true }));
  const tmp = path.join(scratch, 'tmp');
  await mkdir(tmp);
  const ctx = await linkedNode(t, { env: { ...(await binWith(scratch, { codex: FAKE_CODEX })), TMPDIR: tmp } });
  const events = await runTurn(ctx.office, { cli: 'codex', prompt: 'iş', hooks: {} }).done;
  assert.deepEqual(terminals(events), [{ type: 'exit', exitCode: 0 }], JSON.stringify(events));
  // Kept a while for codex's notify program.
  assert.ok((await readdir(tmp)).some((name) => name.startsWith('velmoran-codex-hook-')));
  assert.ok(await eventually(() => sleeperPids('47.13').length > 0, 5000));
  const { code } = await ctx.node.signal('SIGTERM');
  assert.equal(code, 0);
  assert.deepEqual(await readdir(tmp), []);
  assert.ok(await eventually(() => sleeperPids('47.13').length === 0, 3000), JSON.stringify(sleeperPids('47.13')));
});
