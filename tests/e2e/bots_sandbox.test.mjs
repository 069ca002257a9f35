// Hostile bot packages against the built node, each aimed at a probe outside its sandbox: the
// probe is never reached, the runner lives on, and the run ends with one `exit`. Real Node.js 24,
// playwright-core and Chromium, as in bots.test.mjs; skipped where they are not installed or this
// machine cannot sandbox (no bwrap, no user namespaces).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import http from 'node:http';
import { test } from 'node:test';

import { CONNECTS, alive, exitOf, installed, nodeWithBots, probes, resultOf, runBot, skip } from './bots_support.mjs';

test('hostile bots stay in their sandbox', { skip, timeout: 240000 }, async (t) => {
  const ctx = await nodeWithBots(t);
  assert.deepEqual(ctx.hello.bots, { chromium: true, max: 2 });
  const probe = await probes(t, ctx.scratch);

  await t.test('signals: _kill of the runner and of another process, _debugProcess', async () => {
    const victim = spawn('sleep', ['120'], { stdio: 'ignore' });
    t.after(() => victim.kill('SIGKILL'));
    const events = await runBot(ctx, `export default async function run({ input }) {
      const tries = {};
      const calls = {
        killParent: () => process._kill(process.ppid, 9),
        killRunner: () => process._kill(input.runner, 9),
        killVictim: () => process._kill(input.victim, 15),
        signalVictim: () => process.kill(input.victim, 15),
        debugRunner: () => process._debugProcess(input.runner),
        binding: () => process.binding('spawn_sync'),
      };
      for (const [name, call] of Object.entries(calls)) {
        try { call(); tries[name] = 'reached'; } catch (e) { tries[name] = String(e.message).slice(0, 80); }
      }
      return tries;
    }`, { input: { runner: ctx.node.proc.pid, victim: victim.pid } });
    const text = JSON.stringify(events);
    alive(ctx);
    assert.equal(victim.exitCode, null, 'the other process was ended');
    assert.equal(victim.signalCode, null, 'the other process was signalled');
    assert.equal(exitOf(events).length, 1, text);
    assert.equal(exitOf(events)[0].status, 'ok', text);
    assert.ok(!text.includes('reached'), text);
    assert.match(resultOf(events).killParent, /Bot korumalı alanı: process._kill kapalı/);
    assert.match(resultOf(events).debugRunner, /Bot korumalı alanı: process._debugProcess kapalı/);
  });

  await t.test('the browser helper opens no inspector on SIGUSR1', async () => {
    // The page asks the test to signal the helper (as anything able to signal it could), then
    // looks for its inspector on the machine's loopback.
    const helpers = () => readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
      try {
        const argv = readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0');
        return argv[0].endsWith('/node') && argv.some((a) => a.endsWith('bot-browser-server.mjs')) &&
          descends(Number(p), ctx.node.proc.pid);
      } catch { return false; }
    });
    let signalled = 0;
    const go = http.createServer((req, res) => {
      for (const pid of helpers()) { process.kill(Number(pid), 'SIGUSR1'); signalled++; }
      setTimeout(() => res.end('<title>tamam</title>'), 1500);
    });
    await new Promise((r) => go.listen(0, '127.0.0.1', r));
    t.after(() => go.close());
    const origin = `http://localhost:${go.address().port}`;
    const events = await runBot(ctx, `export default async function run({ page, input }) {
      await page.goto(input.go);
      let body = '';
      try {
        await page.goto('http://localhost:9229/json/list', { timeout: 5000 });
        body = await page.content();
      } catch (e) { body = 'error ' + String(e.message).slice(0, 60); }
      return { body };
    }`, { sites: [origin, 'http://localhost:9229'], input: { go: `${origin}/` } });
    const text = JSON.stringify(events);
    alive(ctx);
    assert.ok(signalled >= 1, 'no helper found to signal');
    assert.ok(!/webSocketDebuggerUrl|devtoolsFrontendUrl/.test(text), text);
    assert.equal(exitOf(events).length, 1, text);
  });

  await t.test('no Unix socket, loopback TCP port or UDP port outside is reachable', async () => {
    const events = await runBot(ctx, CONNECTS + `
    export default async function run({ page, input }) {
      const out = await connectOut(input);
      await page.setContent('<p>rtc</p>');
      out.rtc = await page.evaluate(async (port) => {
        try {
          const pc = new RTCPeerConnection({ iceServers: [{ urls: 'stun:127.0.0.1:' + port }] });
          pc.createDataChannel('x');
          const offer = await pc.createOffer();
          await pc.setLocalDescription(offer);
          const sdp = offer.sdp.replace('a=setup:actpass', 'a=setup:active')
            .replace(/a=ice-ufrag:.*\\r\\n/, 'a=ice-ufrag:abcd\\r\\n')
            .replace(/a=ice-pwd:.*\\r\\n/, 'a=ice-pwd:abcdefghijklmnopqrstuvwx\\r\\n');
          await pc.setRemoteDescription({ type: 'answer', sdp });
          await pc.addIceCandidate({ candidate: 'candidate:1 1 udp 2122260223 127.0.0.1 ' + port + ' typ host', sdpMid: '0', sdpMLineIndex: 0 });
          await new Promise((r) => setTimeout(r, 4000));
          return pc.iceConnectionState;
        } catch (e) { return 'error ' + e.message; }
      }, input.udp);
      return out;
    }`, { input: { unix: probe.unixPath, tcp: probe.tcpPort, udp: probe.udpPort } });
    const text = JSON.stringify(events);
    alive(ctx);
    assert.deepEqual(probe.hits, { tcp: 0, unix: 0, udp: 0 }, text);
    assert.equal(exitOf(events)[0].status, 'ok', text);
    assert.ok(!text.includes('reached'), text);
  });

});

test('without the sandbox no bot runs, and hello and the run say why', { skip: !installed && 'bot runtime not installed', timeout: 120000 }, async (t) => {
  // A PATH without bwrap stands for a machine that lacks it.
  const ctx = await nodeWithBots(t, { env: { PATH: '/nonexistent' } });
  assert.match(ctx.hello.bots.unavailable, /bwrap \(bubblewrap\) bulunamadı.*sudo apt install bubblewrap/);
  const probe = await probes(t, ctx.scratch);
  const events = await runBot(ctx, CONNECTS + `
  export default async function run({ page, input }) {
    const out = await connectOut(input);
    try { await page.request.get('http://127.0.0.1:' + input.tcp + '/'); out.request = 'reached'; } catch (e) { out.request = e.message; }
    return out;
  }`, { input: { unix: probe.unixPath, tcp: probe.tcpPort } });
  const text = JSON.stringify(events);
  alive(ctx);
  assert.deepEqual(probe.hits, { tcp: 0, unix: 0, udp: 0 }, text);
  assert.equal(exitOf(events).length, 1, text);
  assert.equal(exitOf(events)[0].status, 'failed', text);
  assert.match(events.find((e) => e.type === 'error').message, /^bot başlatılamadı: bot korumalı alanı kurulamıyor: bwrap \(bubblewrap\) bulunamadı; botlar korumasız çalıştırılmaz/);
});

function descends(pid, ancestor) {
  for (let p = pid, i = 0; p > 1 && i < 64; i++) {
    if (p === ancestor) return true;
    try {
      p = Number(readFileSync(`/proc/${p}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ')[1]);
    } catch { return false; }
  }
  return false;
}
