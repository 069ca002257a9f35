#!/usr/bin/env node
// A loopback office for velmoran-node: pairing codes, the device socket, and a line-oriented
// control channel. Everything it sees is printed as one JSON object per line on stdout, so tests
// and the demo script can follow the exchange without scraping free text.
//
//   node office.js [--port N] [--code ABC]... [--level read|approve|auto] [--devices FILE]
//
// --devices keeps the paired device tokens in FILE (owner-only), so an office restarted on the
// same port still accepts the nodes paired with an earlier one.
//
// stdin / POST /control take one JSON command per line:
//   {"send": <message>}   send a message to every connected node
//   {"revoke": true}      close every node socket with 4001 and forget all device tokens
//   {"close": true}       drop every node socket without a close handshake
//   {"stall": true}       stop reading every node socket now open (a stalled office: it takes
//                         nothing, answers no ping, and keeps the connection)
//
// A small panel page at /app (the address the desktop shell opens once paired) shows the
// connected node and sends it a few calls; /app?masaustu=bagla (the shell's sign-in address)
// pairs the shell with a fresh code; see panel/.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const readline = require('node:readline');
const { parseArgs } = require('node:util');
const { WebSocketServer } = require('ws');

const { Panel } = require('./panel/server.js');

const LEVELS = new Set(['read', 'approve', 'auto']);
const MAX_BODY = 64 * 1024;

function emit(event) {
  process.stdout.write(`${JSON.stringify(event)}\n`);
}

function readOptions(argv) {
  const { values } = parseArgs({
    args: argv,
    strict: true,
    options: {
      port: { type: 'string', default: '0' },
      code: { type: 'string', multiple: true, default: [] },
      level: { type: 'string', default: 'read' },
      devices: { type: 'string' },
    },
  });
  const port = Number(values.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`bad --port: ${values.port}`);
  if (!LEVELS.has(values.level)) throw new Error(`bad --level: ${values.level}`);
  return { port, codes: values.code, level: values.level, devicesFile: values.devices };
}

function sendJson(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function parseJson(text) {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch (err) {
    return { ok: false, error: err.message };
  }
}

// A missing file is a fresh office; a damaged one is an error rather than a silent reset.
function loadDevices(file) {
  if (!file || !fs.existsSync(file)) return new Map();
  const value = JSON.parse(fs.readFileSync(file, 'utf8'));
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new Error(`bad --devices file: ${file}`);
  return new Map(Object.entries(value).filter(([, id]) => typeof id === 'string'));
}

class Office {
  constructor({ codes, level, devicesFile }) {
    this.codes = new Set(codes);
    this.level = level;
    this.devicesFile = devicesFile;
    this.devices = loadDevices(devicesFile); // token -> deviceId
    this.names = new Map(); // deviceId -> the name chosen at pairing
    this.sockets = new Set();
    this.panel = new Panel(this);
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 100 * 1024 * 1024 });
    this.server = http.createServer((req, res) => this.onRequest(req, res));
    this.server.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
  }

  listen(port) {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', () => resolve(this.server.address().port));
    });
  }

  async onRequest(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = url.pathname;
    if (req.method === 'POST' && path === '/api/devices/pair') return this.onPair(req, res);
    // The shell's "Hesabınla giriş yap" opens the office's /app?masaustu=bagla: this office has
    // no accounts, so its sign-in page only hands the shell a pairing code, as the real one does
    // once signed in.
    if (req.method === 'GET' && path === '/app' && url.searchParams.get('masaustu') === 'bagla') {
      return this.panel.onRequest(req, res, '/app/giris');
    }
    if (req.method === 'POST' && path === '/control') {
      // Loopback is reachable from every page the user's browser shows: only same-origin or
      // non-browser callers may drive the node.
      if (!this.panel.sameOrigin(req)) return sendJson(res, 403, { ok: false, error: 'başka kaynaktan istek' });
      return this.onControl(req, res);
    }
    if (path === '/app' || path.startsWith('/app/')) return this.panel.onRequest(req, res, path);
    sendJson(res, 404, { error: 'bulunamadı' });
  }

  async onPair(req, res) {
    let parsed;
    try {
      parsed = parseJson(await readBody(req));
    } catch {
      return sendJson(res, 413, { error: 'gövde çok büyük' });
    }
    const body = parsed.ok && parsed.value && typeof parsed.value === 'object' ? parsed.value : {};
    if (typeof body.code !== 'string' || !this.codes.delete(body.code)) {
      emit({ event: 'pair-refused' });
      return sendJson(res, 400, { error: 'Eşleşme kodu geçersiz' });
    }
    const deviceId = `dev_${crypto.randomBytes(6).toString('hex')}`;
    const token = crypto.randomBytes(24).toString('hex');
    this.devices.set(token, deviceId);
    if (typeof body.name === 'string') this.names.set(deviceId, body.name);
    this.saveDevices();
    // The token stays out of the printed line: the output often ends up in CI logs.
    emit({ event: 'paired', deviceId, name: body.name, platform: body.platform, arch: body.arch });
    sendJson(res, 200, { deviceId, token, level: this.level, hardFloor: true });
  }

  async onControl(req, res) {
    let parsed;
    try {
      parsed = parseJson(await readBody(req));
    } catch {
      return sendJson(res, 413, { ok: false, error: 'gövde çok büyük' });
    }
    if (!parsed.ok) return sendJson(res, 400, { ok: false, error: parsed.error });
    const outcome = this.command(parsed.value);
    sendJson(res, outcome.ok ? 200 : 400, outcome);
  }

  saveDevices() {
    if (!this.devicesFile) return;
    const tmp = `${this.devicesFile}.tmp`;
    fs.writeFileSync(tmp, JSON.stringify(Object.fromEntries(this.devices)), { mode: 0o600 });
    fs.renameSync(tmp, this.devicesFile);
  }

  onUpgrade(req, socket, head) {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    if (path !== '/api/devices/ws') {
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const match = /^Bearer (.+)$/i.exec(req.headers.authorization || '');
    const deviceId = match ? this.devices.get(match[1]) : undefined;
    if (!deviceId) {
      emit({ event: 'refused-upgrade', status: 401 });
      socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onConnection(ws, deviceId, match[1]));
  }

  onConnection(ws, deviceId, token) {
    ws.token = token;
    this.sockets.add(ws);
    emit({ event: 'connected', deviceId });
    this.panel.onConnected(ws, deviceId);
    ws.send(JSON.stringify({ t: 'welcome', deviceId, level: this.level, hardFloor: true }));
    ws.on('message', (data) => {
      const parsed = parseJson(data.toString('utf8'));
      emit(parsed.ok ? { event: 'from-node', msg: parsed.value } : { event: 'from-node', raw: data.toString('utf8') });
      if (parsed.ok) this.panel.fromNode(ws, parsed.value);
    });
    ws.on('close', (code) => {
      this.sockets.delete(ws);
      emit({ event: 'disconnected', deviceId, code });
      this.panel.onDisconnected(ws, deviceId, code);
    });
    ws.on('error', () => {});
  }

  command(cmd) {
    if (!cmd || typeof cmd !== 'object' || Array.isArray(cmd)) return { ok: false, error: 'komut bir nesne olmalı' };
    if ('send' in cmd) return { ok: true, sent: this.send(cmd.send) };
    if (cmd.revoke === true) {
      const count = this.sockets.size;
      this.devices.clear();
      this.saveDevices();
      for (const ws of this.sockets) ws.close(4001, 'revoked');
      return { ok: true, revoked: count };
    }
    if (cmd.stall === true) {
      for (const ws of this.sockets) ws._socket.pause();
      return { ok: true, stalled: this.sockets.size };
    }
    if (cmd.close === true) {
      const count = this.sockets.size;
      for (const ws of this.sockets) ws.terminate();
      return { ok: true, closed: count };
    }
    return { ok: false, error: 'bilinmeyen komut' };
  }

  // A fresh one-time pairing code (for the sign-in page).
  mintCode() {
    const code = `GIRIS-${crypto.randomBytes(4).toString('hex').toUpperCase()}`;
    this.codes.add(code);
    return code;
  }

  // Sends one message to every connected node; the count of nodes it went to.
  send(message) {
    const text = JSON.stringify(message);
    for (const ws of this.sockets) ws.send(text);
    this.panel.toNode(message);
    return this.sockets.size;
  }

  close() {
    this.panel.close();
    for (const ws of this.sockets) ws.terminate();
    this.wss.close();
    this.server.close();
  }
}

function readCommands(office) {
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    if (!line.trim()) return;
    const parsed = parseJson(line);
    const outcome = parsed.ok ? office.command(parsed.value) : { ok: false, error: parsed.error };
    emit({ event: 'command', ...outcome });
  });
}

async function main() {
  let options;
  try {
    options = readOptions(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`${err.message}\n`);
    process.exit(2);
  }
  const office = new Office(options);
  const port = await office.listen(options.port);
  emit({ event: 'listening', url: `http://127.0.0.1:${port}` });
  readCommands(office);
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, () => {
      office.close();
      process.exit(0);
    });
  }
}

main().catch((err) => {
  process.stderr.write(`${err.stack || err}\n`);
  process.exit(1);
});
