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

  // A shell's output as plain text: colour and cursor escapes (CSI, OSC and the two-byte ones),
  // the bell and carriage returns that only redraw a line are dropped, backspaces take back the
  // character before them.
  const ESCAPES = /\x1b\[[0-?]*[ -\/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[PX^_][^\x1b]*\x1b\\|\x1b[ -\/]*[0-~]|[\x07\x0e\x0f]|\r+(?=\n)/g;
  function plainTerminalText(text) {
    let out = text.replace(ESCAPES, '');
    while (/[^\b\n]\x08/.test(out)) out = out.replace(/[^\b\n]\x08/g, '');
    return out.replace(/\x08/g, '').replace(/[^\n]*\r/g, '');
  }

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
      // Folders end in "/": no symbol that a font might lack.
      const lines = data.entries.map((e) => `${e.name}${e.kind === 'klasör' ? '/' : ''}${e.size != null ? `  (${e.size} bayt)` : ''}`);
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
    // The name chosen at pairing; the node itself reports its host name.
    const shown = node.name || (h && h.name);
    status.textContent = h ? `Bağlı: ${shown}` : 'Bağlı (tanıtım bekleniyor)';
    if (!h) return;
    const parts = [];
    const all = (h.runner && h.runner.clis) || [];
    // "api" is the node's own loop against provider APIs, not a CLI: it needs a provider key,
    // which this office does not hand out.
    const api = all.find((c) => c.name === 'api');
    const clis = all.filter((c) => c.name !== 'api');
    if (node.name && node.name !== h.name) parts.push(`bilgisayar: ${h.name}`);
    parts.push(`${h.platform}/${h.arch} · sürüm ${h.version}`);
    parts.push(`kodlama CLI'leri: ${clis.length ? clis.map((c) => `${c.name} ${c.version}`).join(', ') : 'yok'}`);
    if (api) parts.push(`API döngüsü: ${api.signedIn && api.models && api.models.length ? `anahtar var (${api.models.join(', ')})` : 'anahtar yok'}`);
    if (h.runner && h.runner.workRoot) parts.push(`çalışma klasörü: ${h.runner.workRoot}`);
    parts.push(`terminal: ${h.terminal && h.terminal.allowed ? 'var' : 'yok'}`);
    parts.push(`doğrulama: ${h.verify ? 'var' : 'yok'}`);
    parts.push(`bot: ${h.bots ? 'var' : 'yok'}`);
    $('node').textContent = parts.join(' · ');
    if (h.runner && h.runner.workRoot && !$('dir').value) $('dir').value = h.runner.workRoot;
    $('terminal-box').hidden = !(h.terminal && h.terminal.allowed);
    $('turn-box').hidden = false;
    const select = $('turn-cli');
    select.replaceChildren(...clis.map((c) => {
      const o = document.createElement('option');
      o.value = c.name;
      o.textContent = `${c.name} ${c.version}`;
      if (c.models && c.models[0]) o.dataset.model = c.models[0];
      return o;
    }));
    const canRun = clis.length > 0;
    select.hidden = !canRun;
    if (!turnId) $('turn-run').disabled = !canRun;
    $('turn-note').textContent = canRun
      ? ''
      : "Ajan turu için bu bilgisayarda bir kodlama CLI'si gerekir (claude, codex, agy ya da pi; PATH'te bulunamadı). Düğümün kendi API döngüsü bir sağlayıcı anahtarı ister; yerel ofis anahtar vermez.";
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
      out.textContent += plainTerminalText(msg.data);
      if (out.textContent.length > 20000) out.textContent = out.textContent.slice(-20000);
      out.scrollTop = out.scrollHeight;
    }
    if (msg.t === 'term_exit' && msg.id === terminalId) {
      terminalClosed(`\n[kabuk kapandı: ${msg.reason || `çıkış kodu ${msg.code}`}]`);
    }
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
      ...(option.dataset.model ? { model: option.dataset.model } : {}),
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
