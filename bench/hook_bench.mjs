// How long a coding-agent CLI waits for `velmoran-node hook` per tool call: spawns the hook with
// a few payloads (small call, file writes up to the 4 MiB payload cap, calls nested 100,000 deep,
// a rule that runs into its match budget over a whole 3 MiB text, a payload far over the cap) and
// prints latency figures. The CLIs give a hook 5 s. Figures only, never pass/fail.
//
//   node bench/hook_bench.mjs --node build-bench/bin/velmoran-node [--runs 50]
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

const { values } = parseArgs({
  options: { node: { type: 'string' }, runs: { type: 'string', default: '50' } },
});
if (!values.node) {
  console.error('--node <velmoran-node> gerekli');
  process.exit(1);
}
const runs = Number(values.runs);
const dir = mkdtempSync(join(tmpdir(), 'vm-hook-bench-'));

const rule = (id, event, field, pattern) => ({
  id, name: id, event, action: 'block',
  conditions: [{ field, operator: 'regex_match', pattern }], message: `${id} engeli`,
});
const config = {
  defaultPhase: 'pre',
  dryRun: false,
  rules: [
    rule('rm-rf', 'bash', 'command', 'rm\\s+-[a-z]*r[a-z]*f\\s+(?:/|~|\\.\\.)'),
    rule('secret', 'file', 'content', '(?:sk-ant-[A-Za-z0-9_-]{20,}|ghp_[A-Za-z0-9]{20,}|AKIA[0-9A-Z]{16})'),
    rule('slow', 'bash', 'command', 'a*a*[bc]'),
  ],
  suppressionSrc: '@ts-ignore',
  protectedBasenames: ['.env'],
  protectedSegments: ['/.ssh/'],
};
const configPath = join(dir, 'pre.json');
writeFileSync(configPath, JSON.stringify(config));

const nearMisses = (bytes) => {
  const unit = `sk-ant-${'a'.repeat(19)} ghp_${'b'.repeat(19)} AKIA${'C'.repeat(15)} `;
  return unit.repeat(Math.floor(bytes / unit.length));
};
const deep = (depth) =>
  `{"tool_name":"Bash","tool_input":{"command":"ls","x":${'['.repeat(depth)}${']'.repeat(depth)}}}`;
const payloads = {
  'small bash call': { tool_name: 'Bash', tool_input: { command: 'ls -la' } },
  '1 MiB file write': { tool_name: 'Write', tool_input: { file_path: 'a.txt', content: 'x'.repeat(1 << 20) } },
  '4 MiB near-miss secrets': { tool_name: 'Write', tool_input: { file_path: 'a.txt', content: nearMisses((4 << 20) - 65536) } },
  'nested 100,000 deep': deep(100000),
  'runaway pattern (16 KiB)': { tool_name: 'Bash', tool_input: { command: 'a'.repeat(16384) } },
  'runaway pattern (3 MiB)': { tool_name: 'Bash', tool_input: { command: 'a'.repeat(3 << 20) } },
  '60 MiB (over the cap)': { tool_name: 'Write', tool_input: { file_path: 'a.txt', content: 'x'.repeat(60 << 20) } },
};

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
for (const [name, payload] of Object.entries(payloads)) {
  const input = typeof payload === 'string' ? payload : JSON.stringify(payload);
  const times = [];
  let code;
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    code = spawnSync(values.node, ['hook', configPath], { input, maxBuffer: 1 << 20 }).status;
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  console.log(`${name.padEnd(28)} exit ${code}  p50 ${pct(times, 50).toFixed(1)} ms  ` +
    `p99 ${pct(times, 99).toFixed(1)} ms  max ${times[times.length - 1].toFixed(1)} ms`);
}
rmSync(dir, { recursive: true, force: true });
