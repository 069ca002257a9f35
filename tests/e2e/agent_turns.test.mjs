// Agent turns end to end: the local office sends `run` and `run_cancel` to a real node whose
// PATH holds a fake `claude` (a sh script), then the real `claude` CLI from npm against a fake
// Anthropic Messages server on loopback.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, readFile, rm, symlink, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startFakeAnthropic } from './fake_anthropic.mjs';
import { pairedHome, startNode } from './harness.mjs';
import { eventually, processRunning, startOfficeAt, waitForHello } from './harness_extra.mjs';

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
async function linkedNode(t, { env = {}, level = 'approve' } = {}) {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-e2e-turns-'));
  const ctx = { scratch };
  ctx.office = await startOfficeAt({ devicesFile: path.join(scratch, 'devices.json'), codes: ['KOD'], level });
  t.after(async () => {
    if (ctx.node) await ctx.node.stop();
    await ctx.office.stop();
    if (ctx.home) await ctx.home.cleanup();
    await rm(scratch, { recursive: true, force: true });
  });
  ctx.home = await pairedHome(ctx.office, 'KOD');
  ctx.node = startNode(['run'], { home: ctx.home, env: { VELMORAN_EXTENSION_BRIDGE_PORT: '0', ...env } });
  ctx.hello = (await waitForHello(ctx.office, { timeoutMs: 60000 })).msg;
  return ctx;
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

let nextRun = 0;

// Sends a `run` and resolves with its events once exactly one terminal event has arrived
// (and a little after, to catch a second one).
function sendRun(office, body) {
  const id = `tur${++nextRun}`;
  office.send({ send: { t: 'run', id, body: { runId: id, agentId: 'ajan', model: 'sonnet', timeoutSec: 120, ...body } } });
  return id;
}

function runTurn(office, body, { onEvent, timeoutMs = 30000 } = {}) {
  const after = office.events.length;
  const id = sendRun(office, body);
  const events = () =>
    office.events
      .slice(after)
      .filter((e) => e.event === 'from-node' && e.msg.t === 'run_event' && e.msg.id === id)
      .map((e) => e.msg.event);
  const done = (async () => {
    if (onEvent) {
      await office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'run_event' && e.msg.id === id, { after, timeoutMs });
      await onEvent(id);
    }
    await office.waitFor(
      (e) => e.event === 'from-node' && e.msg.t === 'run_event' && e.msg.id === id && ['exit', 'error'].includes(e.msg.event.type),
      { after, timeoutMs },
    );
    await new Promise((r) => setTimeout(r, 300));
    return events();
  })();
  return { id, done };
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
  const fake = await startFakeAnthropic({ reply: 'Merhaba ofis' });
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-e2e-bin-'));
  t.after(async () => {
    await fake.close();
    await rm(scratch, { recursive: true, force: true });
  });
  // The runner's own environment carries the provider address and key; the CLI inherits it.
  const env = {
    ...(await binWith(scratch, { claude: { symlink: realClaude } })),
    ANTHROPIC_BASE_URL: fake.url,
    ANTHROPIC_API_KEY: 'dummy',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
  };
  const ctx = await linkedNode(t, { env });
  const claude = ctx.hello.runner.clis.find((c) => c.name === 'claude');
  assert.ok(claude, JSON.stringify(ctx.hello.runner.clis));
  assert.equal(claude.signedIn, true);
  assert.match(claude.version, /^\d+\.\d+\.\d+/);

  const events = await runTurn(ctx.office, { cli: 'claude', prompt: 'selam' }, { timeoutMs: 90000 }).done;
  assert.deepEqual(terminals(events), [{ type: 'exit', exitCode: 0 }], JSON.stringify(events).slice(0, 2000));
  const lines = events
    .filter((e) => e.type === 'stdout')
    .map((e) => e.text)
    .join('')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line));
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
  // The model asks for a Bash call until the CLI has sent back a tool result.
  const fake = await startFakeAnthropic({
    answer: (body) => {
      const sent = JSON.stringify(body.messages || []);
      const hasBash = (body.tools || []).some((tool) => tool.name === 'Bash');
      if (hasBash && !sent.includes('tool_result')) return { toolUse: { name: 'Bash', input: { command: `touch ${target}`, description: 'dosya' } } };
      return { text: 'Tamam' };
    },
  });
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
