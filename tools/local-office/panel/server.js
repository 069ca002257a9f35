// The local office's panel page: what the desktop shell opens at <panel address>/app once the
// computer is paired. It shows the connected node and sends it a few calls, like a tiny office.
//
//   GET  /app            the page (panel.html, panel.js)
//   GET  /app?masaustu=bagla  the sign-in page (signin.html, signin.js): no accounts here, it
//                        pairs the desktop shell showing it with a fresh code
//   POST /app/code       a fresh one-time pairing code for that page
//   GET  /app/events     server-sent events: a snapshot, then every frame both ways
//   POST /app/send       {"message": <office message>} to every connected node
//   POST /app/seen       {"what": ..., ...}: the page says what it now shows (printed as a
//                        "panel" line, so tests can follow what a person would see)
//
// Only the page's own origin (or a caller without one, such as a test) may post: loopback is
// reachable from any page the user's browser shows.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const MAX_BODY = 64 * 1024;
const LOG_LIMIT = 200;
// Frames larger than this reach the page as a summary (a screenshot is several MiB); answers to
// the page's own calls always go whole.
const FRAME_SUMMARY_BYTES = 16 * 1024;

const FILES = {
  '/app': { file: 'panel.html', type: 'text/html; charset=utf-8' },
  '/app/': { file: 'panel.html', type: 'text/html; charset=utf-8' },
  '/app/panel.js': { file: 'panel.js', type: 'text/javascript; charset=utf-8' },
  '/app/giris': { file: 'signin.html', type: 'text/html; charset=utf-8' },
  '/app/signin.js': { file: 'signin.js', type: 'text/javascript; charset=utf-8' },
};

function reply(res, status, type, body, extra = {}) {
  res.writeHead(status, {
    'content-type': type,
    'content-length': Buffer.byteLength(body),
    'cache-control': 'no-store',
    'x-content-type-options': 'nosniff',
    ...extra,
  });
  res.end(body);
}

function replyJson(res, status, value) {
  reply(res, status, 'application/json; charset=utf-8', JSON.stringify(value));
}

function readJsonBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        resolve({ error: 'gövde çok büyük', status: 413 });
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      try {
        resolve({ value: JSON.parse(Buffer.concat(chunks).toString('utf8')) });
      } catch (err) {
        resolve({ error: `geçersiz JSON: ${err.message}`, status: 400 });
      }
    });
    req.on('error', () => resolve({ error: 'istek okunamadı', status: 400 }));
  });
}

function emit(event) {
  process.stdout.write(`${JSON.stringify(event)}\n`);
}

class Panel {
  constructor(office) {
    this.office = office;
    this.nodes = new Map(); // socket -> { deviceId, hello }
    this.clients = new Set(); // open event streams
    this.log = [];
    this.pageCalls = new Set(); // ids of calls the page sent: their answers go whole
  }

  // Whether a request may act: no Origin (not a browser page) or the office's own origin.
  sameOrigin(req) {
    const origin = req.headers.origin;
    if (origin === undefined) return true;
    return origin === `http://${req.headers.host}`;
  }

  async onRequest(req, res, urlPath) {
    const known = FILES[urlPath];
    if (req.method === 'GET' && known) {
      const body = fs.readFileSync(path.join(__dirname, known.file), 'utf8');
      return reply(res, 200, known.type, body, {
        'content-security-policy': "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'",
      });
    }
    if (req.method === 'GET' && urlPath === '/app/events') return this.openStream(res);
    if (req.method === 'POST' && (urlPath === '/app/send' || urlPath === '/app/seen' || urlPath === '/app/code')) {
      if (!this.sameOrigin(req)) return replyJson(res, 403, { ok: false, error: 'başka kaynaktan istek' });
      if (!/^application\/json\b/i.test(req.headers['content-type'] || '')) {
        return replyJson(res, 415, { ok: false, error: 'JSON gövde bekleniyor' });
      }
      const body = await readJsonBody(req);
      if (body.error) return replyJson(res, body.status, { ok: false, error: body.error });
      if (urlPath === '/app/code') {
        const code = this.office.mintCode();
        emit({ event: 'panel', what: 'code' });
        return replyJson(res, 200, { ok: true, code });
      }
      return urlPath === '/app/send' ? this.onSend(res, body.value) : this.onSeen(res, body.value);
    }
    return replyJson(res, 404, { error: 'bulunamadı' });
  }

  onSend(res, body) {
    const message = body && typeof body === 'object' ? body.message : undefined;
    if (!message || typeof message !== 'object' || Array.isArray(message) || typeof message.t !== 'string') {
      return replyJson(res, 400, { ok: false, error: 'ileti bir nesne olmalı ve "t" taşımalı' });
    }
    if (typeof message.id === 'string') this.pageCalls.add(message.id);
    // The level switch changes what later welcomes say too.
    if (message.t === 'config' && ['read', 'approve', 'auto'].includes(message.level)) this.office.level = message.level;
    const sent = this.office.send(message);
    return replyJson(res, sent ? 200 : 409, sent ? { ok: true, sent } : { ok: false, error: 'bağlı düğüm yok' });
  }

  onSeen(res, body) {
    if (!body || typeof body !== 'object' || typeof body.what !== 'string') {
      return replyJson(res, 400, { ok: false, error: '"what" gerekli' });
    }
    emit({ event: 'panel', ...body });
    return replyJson(res, 200, { ok: true });
  }

  openStream(res) {
    res.writeHead(200, {
      'content-type': 'text/event-stream; charset=utf-8',
      'cache-control': 'no-store',
      connection: 'keep-alive',
    });
    res.write(`event: snapshot\ndata: ${JSON.stringify(this.snapshot())}\n\n`);
    this.clients.add(res);
    res.on('close', () => this.clients.delete(res));
  }

  snapshot() {
    return {
      level: this.office.level,
      nodes: [...this.nodes.values()].map((n) => ({ deviceId: n.deviceId, name: this.office.names.get(n.deviceId) ?? null, hello: n.hello })),
      log: this.log,
    };
  }

  push(kind, value) {
    const text = `event: ${kind}\ndata: ${JSON.stringify(value)}\n\n`;
    for (const client of this.clients) client.write(text);
  }

  // Every frame goes to the open pages; the log kept for pages opened later holds a summary of
  // large ones, and so does the stream unless the frame answers one of the page's own calls.
  record(direction, message) {
    const size = Buffer.byteLength(JSON.stringify(message));
    const summary = size > FRAME_SUMMARY_BYTES ? { t: message.t, id: message.id, özet: `${size} bayt` } : null;
    const ownAnswer = message && message.t === 'result' && this.pageCalls.delete(message.id);
    const at = Date.now();
    this.log.push({ at, direction, message: summary || message });
    if (this.log.length > LOG_LIMIT) this.log.shift();
    this.push('frame', { at, direction, message: ownAnswer || !summary ? message : summary });
  }

  onConnected(ws, deviceId) {
    this.nodes.set(ws, { deviceId, hello: null });
    this.push('nodes', this.snapshot().nodes);
  }

  onDisconnected(ws) {
    this.nodes.delete(ws);
    this.push('nodes', this.snapshot().nodes);
  }

  fromNode(ws, message) {
    const node = this.nodes.get(ws);
    if (node && message && message.t === 'hello') {
      node.hello = message;
      this.push('nodes', this.snapshot().nodes);
    }
    this.record('node', message);
  }

  toNode(message) {
    this.record('office', message);
  }

  close() {
    for (const client of this.clients) client.end();
    this.clients.clear();
  }
}

module.exports = { Panel };
