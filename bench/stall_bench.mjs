#!/usr/bin/env node
// What a stalled office and a frame built to be costly do to velmoran-node, through the local
// office (tools/local-office) and the end-to-end harness:
//   - an office that keeps the link but reads nothing, under a CLI turn that prints as fast as a
//     process can: the node's resident memory each second, and when the ping deadline gives the
//     link up (the node's own default, 40 s, unless --idle-ms shortens it);
//   - a `call` whose params hold 100,000 keys, with and without one lone surrogate: the time to
//     its answer, end to end (the local office's own JSON handling included).
//
//   node bench/stall_bench.mjs --node <velmoran-node> [--seconds 50] [--idle-ms N]
//
// Figures only: it never fails on a slow or large result.
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: { node: { type: 'string' }, seconds: { type: 'string', default: '50' }, 'idle-ms': { type: 'string' } },
});
if (!values.node) throw new Error('--node <velmoran-node> is required');
process.env.VELMORAN_NODE_BIN = path.resolve(values.node);
const { linkedNode, officeRequest } = await import(path.join(here, '../tests/e2e/harness.mjs'));
const { rssOf } = await import(path.join(here, '../tests/e2e/faults_support.mjs'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mb = (bytes) => (bytes / 1048576).toFixed(1);
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };

try {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vm-bench-stall-'));
  cleanups.push(() => rm(scratch, { recursive: true, force: true }));
  const bin = path.join(scratch, 'bin');
  await mkdir(bin);
  const go = path.join(scratch, 'go');
  await writeFile(path.join(bin, 'claude'), `#!/bin/sh
if [ "$1" = "--version" ]; then echo '9.9.9 (Claude Code)'; exit 0; fi
cat > /dev/null
echo '{"type":"system","subtype":"init"}'
while [ ! -e '${go}' ]; do sleep 0.05; done
exec yes 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'
`);
  await chmod(path.join(bin, 'claude'), 0o755);
  const env = { PATH: `${bin}:${process.env.PATH}` };
  if (values['idle-ms']) env.VELMORAN_TEST_LINK_IDLE_MS = values['idle-ms'];
  const ctx = await linkedNode(t, { level: 'auto', args: ['--work-root', path.join(scratch, 'work')], env, timeoutMs: 60000 });
  const pid = ctx.node.proc.pid;

  console.log(JSON.stringify({ measure: 'rss before the turn', mb: mb(rssOf(pid)) }));
  const after = ctx.office.events.length;
  ctx.office.send({ send: { t: 'run', id: 'hizli', body: { runId: 'hizli', agentId: 'ajan', cli: 'claude', model: 'sonnet', prompt: 'yaz', timeoutSec: 600 } } });
  await ctx.office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'run_event', { after, timeoutMs: 30000 });
  ctx.office.send({ stall: true });
  await sleep(300);
  await writeFile(go, '');
  const lines = ctx.node.lines.length;
  const start = Date.now();
  let peak = 0;
  let gaveUp = null;
  for (let s = 1; s <= Number(values.seconds); s++) {
    await sleep(1000);
    const rss = rssOf(pid);
    peak = Math.max(peak, rss);
    const line = ctx.node.lines.slice(lines).find((l) => l.msg === 'ofis bağlantısı bırakıldı');
    if (line && !gaveUp) gaveUp = { afterS: ((Date.now() - start) / 1000).toFixed(1), reason: line.reason };
    console.log(JSON.stringify({ measure: 'stalled office', s, rssMb: mb(rss) }));
  }
  console.log(JSON.stringify({ measure: 'stalled office summary', peakMb: mb(peak), linkGivenUp: gaveUp }));

  // After the stall (the link is back): the large frames leave the allocator holding memory.
  await ctx.office.waitFor((e) => e.event === 'from-node' && e.msg.t === 'hello', { after, timeoutMs: 60000 });
  for (const lone of [false, true, false, true]) {
    const params = { path: '/yok' };
    for (let i = 0; i < 100000; i++) params[`k${i}`] = i;
    if (lone) params['\ud800'] = '\ud800';
    const started = Date.now();
    await officeRequest(ctx.office, { t: 'call', action: 'read_file', params }, { timeoutMs: 300000 });
    console.log(JSON.stringify({ measure: '100k-key call', loneSurrogate: lone, ms: Date.now() - started }));
  }
} finally {
  for (const fn of cleanups.reverse()) await fn();
}
