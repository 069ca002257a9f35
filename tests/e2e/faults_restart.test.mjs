// kill -9 of the node in the middle of work: a CLI turn, a command, a terminal, a verification
// and a bot run, each with a background child and a daemonised grandchild. Its direct children
// end with it; the next node of the same home ends what is left of their process groups and
// sessions and removes the temporary folders (a turn's holds the office's per-turn token) and
// bot run folders the dead one made. A live node of another home is never touched.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { eventually, pairedHome, startNode, startOffice, waitForHello } from './harness.mjs';
import { FAKE_CLAUDE, botsReady, chromiumCache, describeRows, killRows, lingering, listen, waitingBotRun, watchTree } from './faults_support.mjs';


// What the node leaves in the temporary folder and the work root while it works.
function foldersOf(tmp, work) {
  const temps = readdirSync(tmp).filter((n) => /^(velmoran-tur-|velmoran-codex-hook-|vmbot-)/.test(n));
  const botRuns = existsSync(path.join(work, '.bots')) ? readdirSync(path.join(work, '.bots')) : [];
  return [...temps.map((n) => path.join(tmp, n)), ...botRuns.map((n) => path.join(work, '.bots', n))];
}

async function homeWithOffice(scratch, name) {
  const office = await startOffice({ devicesFile: path.join(scratch, `${name}-devices.json`), codes: ['KOD'], level: 'auto' });
  const home = await pairedHome(office, 'KOD');
  return { office, home };
}

test('a node killed mid-work: the next start ends its processes and removes its folders', { timeout: 180000 }, async (t) => {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-e2e-restart-'));
  const tmp = path.join(scratch, 'tmp');
  const work = path.join(scratch, 'work');
  await mkdir(tmp);
  const bin = path.join(scratch, 'bin');
  await mkdir(bin);
  const ready = (name) => path.join(scratch, `${name}.ready`);
  await writeFile(path.join(bin, 'claude'), FAKE_CLAUDE(ready('cli')));
  await chmod(path.join(bin, 'claude'), 0o755);
  const env = { PATH: `${bin}:${process.env.PATH}`, SHELL: '/bin/bash', TMPDIR: tmp, VELMORAN_EXTENSION_BRIDGE_PORT: '0' };
  if (botsReady) env.PLAYWRIGHT_BROWSERS_PATH = await chromiumCache(scratch);
  const site = http.createServer((req, res) => res.end('<title>Bekle</title>'));
  const origin = (await listen(site)).replace('127.0.0.1', 'localhost');
  const { office, home } = await homeWithOffice(scratch, 'a');
  // A second node of another home, busy too: the sweep of the first must leave it alone.
  const other = await homeWithOffice(scratch, 'b');
  const nodes = [];
  const start = (h, args) => {
    const node = startNode(['run', '--allow-terminal', '--work-root', work, ...args], { home: h, env });
    nodes.push(node);
    return node;
  };
  let watch = null;
  let keep = new Set();
  t.after(async () => {
    if (watch) {
      watch.stop();
      killRows(watch.leftovers(keep));
    }
    for (const node of nodes) await node.stop();
    await office.stop();
    await other.office.stop();
    await new Promise((r) => site.close(r));
    await home.cleanup();
    await other.home.cleanup();
    await rm(scratch, { recursive: true, force: true });
  });

  const otherNode = start(other.home, []);
  await waitForHello(other.office, { timeoutMs: 60000 });
  other.office.send({ send: { t: 'call', id: 'o1', action: 'run_command', params: { command: lingering(ready('other')), timeoutMs: 600000 } } });

  let node = start(home, []);
  await waitForHello(office, { timeoutMs: 60000 });
  await node.waitFor((l) => l.msg === 'bağlı · Tam otomatik');
  watch = watchTree(node.proc.pid);
  keep = new Set(watch.leftovers().map((r) => r.pid));
  await mkdir(path.join(work, 'dogrulayici'), { recursive: true });
  const after = office.events.length;
  office.send({ send: { t: 'term_open', id: 'term1', cols: 80, rows: 24 } });
  await office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'term_opened' && e.msg.id === 'term1', { after });
  office.send({ send: { t: 'term_in', id: 'term1', data: `${lingering(ready('term'))}\r` } });
  office.send({ send: { t: 'run', id: 'cli1', body: { runId: 'cli1', agentId: 'ajan', cli: 'claude', model: 'sonnet', prompt: 'bekle', timeoutSec: 600, mcpUrl: 'http://127.0.0.1:9/mcp', mcpToken: 'tur-jetonu-e2e' } } });
  office.send({ send: { t: 'call', id: 'cmd1', action: 'run_command', params: { command: lingering(ready('cmd')), timeoutMs: 600000 } } });
  office.send({
    send: { t: 'verify', id: 'ver1', agentId: 'dogrulayici', steps: [{ id: 'uzun', label: 'Uzun', run: lingering(ready('ver')), kind: 'command', timeoutSec: 600 }] },
  });
  const readies = ['cli', 'term', 'cmd', 'ver', 'other'].map(ready);
  if (botsReady) {
    office.send({ send: waitingBotRun(origin) });
  }
  const botUp = () => !botsReady || office.events.slice(after).some((e) => e.event === 'from-node' && e.msg.t === 'bot_event' && e.msg.type === 'log' && e.msg.text === 'hazır');
  assert.ok(await eventually(() => readies.every((f) => existsSync(f)) && botUp(), 60000), `not started: ${readies.filter((f) => !existsSync(f))}`);
  // Each ready file is written just before the work's last sleep starts.
  const sleeping = (rows) => rows.filter((r) => r.comm === 'sleep').length;
  const busy = () => {
    watch.sample();
    return watch.leftovers(keep);
  };
  assert.ok(await eventually(() => sleeping(busy()) >= 12, 30000), describeRows(busy()));
  const made = foldersOf(tmp, work);
  assert.ok(made.some((f) => path.basename(f).startsWith('velmoran-tur-')), `no turn folder: ${made}`);
  if (botsReady) assert.ok(made.includes(path.join(work, '.bots', 'bot1')), `no bot run folder: ${made}`);
  const otherBusy = watchTree(otherNode.proc.pid);
  otherBusy.stop();
  assert.ok(await eventually(() => sleeping(otherBusy.leftovers()) === 3, 30000), describeRows(otherBusy.leftovers()));

  await node.signal('SIGKILL');
  watch.sample();
  node = start(home, []);
  await waitForHello(office, { after: office.events.length, timeoutMs: 60000 });
  const cleared = await eventually(() => watch.leftovers(keep).length === 0 && foldersOf(tmp, work).length === 0, 10000);
  assert.ok(cleared, `left by the killed node:\n${describeRows(watch.leftovers(keep))}\n${foldersOf(tmp, work).join('\n')}`);
  // The other home's node and its command's processes live on.
  assert.equal(otherNode.proc.exitCode, null);
  assert.equal(sleeping(otherBusy.leftovers()), 3);
  await otherNode.stop();
});
