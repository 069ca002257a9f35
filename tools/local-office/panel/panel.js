// The local office's panel: follows the office's event stream and sends the node a few calls.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const LEVEL_NAMES = { read: 'Okuma', approve: 'Onaylı', auto: 'Otomatik' };
  const LOG_LINES = 300;
  let nodes = [];
  let seq = 0;
  let terminalId = null;
  let turnId = null;
  const pending = new Map(); // call id -> what it was for

  const newId = (prefix) => `${prefix}-${Date.now().toString(36)}-${(seq += 1)}`;

  // Tells the office what the page shows now (it prints it; tests follow it).
  function seen(what, extra) {
    fetch('/app/seen', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(Object.assign({ what }, extra || {})),
    }).catch(() => {});
  }

  async function send(message) {
    const res = await fetch('/app/send', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ message }),
    });
    const body = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(body.error || `HTTP ${res.status}`);
  }

  function showAnswer(node) {
    const box = $('answer');
    box.classList.remove('muted');
    box.replaceChildren(node);
  }

  function showText(text) {
    const pre = document.createElement('pre');
    pre.textContent = text;
    showAnswer(pre);
  }

  async function call(action, params, label) {
    const id = newId('c');
    pending.set(id, { action, label });
    showText(`${label}: yanıt bekleniyor…`);
    try {
      await send({ t: 'call', id, action, params });
    } catch (err) {
      pending.delete(id);
      showText(`${label}: gönderilemedi — ${err.message}`);
    }
  }

  function onResult(msg) {
    const what = pending.get(msg.id);
    if (!what) return;
    pending.delete(msg.id);
    if (!msg.ok) {
      showText(`${what.label}: hata — ${msg.error}`);
      seen('error', { action: what.action, error: msg.error });
      return;
    }
    const data = msg.data || {};
    if (what.action === 'screenshot' && typeof data.dataBase64 === 'string') {
      const figure = document.createElement('figure');
      const img = document.createElement('img');
      img.id = 'shot';
      img.alt = 'Ekran görüntüsü';
      img.onload = () => seen('screenshot', { width: data.width, height: data.height, shownWidth: img.naturalWidth, shownHeight: img.naturalHeight });
      img.onerror = () => showText('Ekran görüntüsü gösterilemedi');
      img.src = `data:${data.mimeType || 'image/png'};base64,${data.dataBase64}`;
      const caption = document.createElement('figcaption');
      caption.className = 'muted';
      caption.textContent = `${data.width} × ${data.height} piksel`;
      figure.append(img, caption);
      showAnswer(figure);
      return;
    }
    if (what.action === 'list_dir' && Array.isArray(data.entries)) {
      const lines = data.entries.map((e) => `${e.kind === 'klasör' ? '📁' : '📄'} ${e.name}${e.size != null ? `  (${e.size} bayt)` : ''}`);
      showText(`${data.path || ''}\n${lines.join('\n') || '(boş)'}${data.truncated ? '\n…' : ''}`);
      seen('list', { entries: data.entries.length });
      return;
    }
    if (what.action === 'read_file' && typeof data.content === 'string') {
      showText(data.content);
      seen('file', { bytes: data.content.length });
      return;
    }
    if (what.action === 'run_command') {
      showText(`çıkış kodu ${data.exitCode}\n${data.stdout || ''}${data.stderr ? `\n— stderr —\n${data.stderr}` : ''}`);
      seen('command', { exitCode: data.exitCode });
      return;
    }
    showText(JSON.stringify(data, null, 2));
  }

  function renderNodes() {
    const node = nodes.find((n) => n.hello) || nodes[0];
    const status = $('status');
    if (!node) {
      status.textContent = 'Bağlı düğüm yok';
      status.className = 'offline';
      $('node').textContent = 'Masaüstü uygulamasında bu ofisi eşleyin.';
      $('terminal-box').hidden = true;
      $('turn-box').hidden = true;
      return;
    }
    const h = node.hello;
    status.className = 'online';
    status.textContent = h ? `Bağlı: ${h.name}` : 'Bağlı (tanıtım bekleniyor)';
    if (!h) return;
    const parts = [];
    const clis = (h.runner && h.runner.clis) || [];
    parts.push(`${h.platform}/${h.arch} · sürüm ${h.version}`);
    parts.push(`CLI: ${clis.length ? clis.map((c) => `${c.name} ${c.version}`).join(', ') : 'yok'}`);
    if (h.runner && h.runner.workRoot) parts.push(`çalışma klasörü: ${h.runner.workRoot}`);
    parts.push(`terminal: ${h.terminal && h.terminal.allowed ? 'var' : 'yok'}`);
    parts.push(`doğrulama: ${h.verify ? 'var' : 'yok'}`);
    parts.push(`bot: ${h.bots ? 'var' : 'yok'}`);
    $('node').textContent = parts.join(' · ');
    if (h.runner && h.runner.workRoot && !$('dir').value) $('dir').value = h.runner.workRoot;
    $('terminal-box').hidden = !(h.terminal && h.terminal.allowed);
    $('turn-box').hidden = clis.length === 0;
    const select = $('turn-cli');
    select.replaceChildren(...clis.map((c) => {
      const o = document.createElement('option');
      o.value = c.name;
      o.textContent = c.name;
      o.dataset.model = (c.models && c.models[0]) || 'default';
      return o;
    }));
    seen('node', { name: h.name, version: h.version });
  }

  function logFrame(entry) {
    const log = $('log');
    const line = document.createElement('div');
    line.className = entry.direction;
    const arrow = entry.direction === 'office' ? 'ofis → düğüm' : 'düğüm → ofis';
    // A picture is shown in the answer box; the log only says how large it was.
    let text = JSON.stringify(entry.message, (key, value) =>
      key === 'dataBase64' && typeof value === 'string' ? `(${value.length} karakter)` : value);
    if (text.length > 300) text = `${text.slice(0, 300)}…`;
    line.textContent = `${new Date(entry.at).toLocaleTimeString('tr-TR')}  ${arrow}  ${text}`;
    log.prepend(line);
    while (log.childElementCount > LOG_LINES) log.lastElementChild.remove();
  }

  function onFrame(entry) {
    logFrame(entry);
    const msg = entry.message || {};
    if (entry.direction !== 'node') return;
    if (msg.t === 'result') onResult(msg);
    if (msg.t === 'term_out' && msg.id === terminalId) {
      const out = $('terminal');
      out.textContent += msg.data;
      if (out.textContent.length > 20000) out.textContent = out.textContent.slice(-20000);
      out.scrollTop = out.scrollHeight;
    }
    if (msg.t === 'term_exit' && msg.id === terminalId) terminalClosed(`\n[kabuk kapandı: ${msg.code}]`);
    if (msg.t === 'run_event' && msg.id === turnId) {
      const ev = msg.event || {};
      const out = $('turn-out');
      if (ev.type === 'stdout' || ev.type === 'stderr') out.textContent += ev.text;
      if (ev.type === 'error') out.textContent += `\n[hata] ${ev.message}`;
      if (ev.type === 'exit' || ev.type === 'error') {
        if (ev.type === 'exit') out.textContent += `\n[bitti: ${ev.exitCode}]`;
        turnId = null;
        $('turn-run').disabled = false;
        $('turn-cancel').disabled = true;
      }
    }
  }

  function terminalClosed(note) {
    $('terminal').textContent += note;
    terminalId = null;
    $('term-open').disabled = false;
    $('term-close').disabled = true;
    $('term-input').disabled = true;
  }

  function connect() {
    const events = new EventSource('/app/events');
    events.addEventListener('snapshot', (e) => {
      const snap = JSON.parse(e.data);
      nodes = snap.nodes;
      $('level').value = snap.level;
      $('log').replaceChildren();
      for (const entry of snap.log) logFrame(entry);
      renderNodes();
    });
    events.addEventListener('nodes', (e) => {
      nodes = JSON.parse(e.data);
      renderNodes();
    });
    events.addEventListener('frame', (e) => onFrame(JSON.parse(e.data)));
  }

  $('apply-level').addEventListener('click', () => {
    const level = $('level').value;
    send({ t: 'config', level, hardFloor: true })
      .then(() => showText(`Cihaz düzeyi: ${LEVEL_NAMES[level]}`))
      .catch((err) => showText(`Düzey gönderilemedi — ${err.message}`));
  });
  $('screenshot').addEventListener('click', () => call('screenshot', {}, 'Ekran görüntüsü'));
  $('list').addEventListener('click', () => call('list_dir', { path: $('dir').value }, 'Klasör'));
  $('read').addEventListener('click', () => call('read_file', { path: $('file').value }, 'Dosya'));
  $('run-command').addEventListener('click', () => call('run_command', { command: $('command').value }, 'Komut'));

  $('term-open').addEventListener('click', () => {
    terminalId = newId('t');
    $('terminal').textContent = '';
    $('term-open').disabled = true;
    $('term-close').disabled = false;
    $('term-input').disabled = false;
    send({ t: 'term_open', id: terminalId, cols: 100, rows: 20 }).catch((err) => terminalClosed(`[açılamadı: ${err.message}]`));
  });
  $('term-close').addEventListener('click', () => {
    if (terminalId) send({ t: 'term_close', id: terminalId }).catch(() => {});
  });
  $('term-input').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || !terminalId) return;
    send({ t: 'term_in', id: terminalId, data: `${e.target.value}\n` }).catch(() => {});
    e.target.value = '';
  });

  $('turn-run').addEventListener('click', () => {
    const option = $('turn-cli').selectedOptions[0];
    if (!option) return;
    turnId = newId('r');
    $('turn-out').textContent = '';
    $('turn-run').disabled = true;
    $('turn-cancel').disabled = false;
    const body = {
      runId: turnId,
      agentId: 'yerel_ajan',
      ...(option.value === 'agy' ? {} : { cli: option.value }),
      prompt: $('turn-prompt').value || 'Merhaba',
      model: option.dataset.model,
      timeoutSec: 300,
    };
    send({ t: 'run', id: turnId, body }).catch((err) => {
      $('turn-out').textContent = `gönderilemedi — ${err.message}`;
      $('turn-run').disabled = false;
      $('turn-cancel').disabled = true;
      turnId = null;
    });
  });
  $('turn-cancel').addEventListener('click', () => {
    if (turnId) send({ t: 'run_cancel', id: turnId }).catch(() => {});
  });

  connect();
})();
