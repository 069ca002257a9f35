#!/usr/bin/env node
// The desktop demo: a local office on a free port and the desktop shell in a throw-away home.
// Pair from the shell's own page with the address and code printed here; the panel page then
// shows the connected node. Ctrl-C ends the shell, its runner and the office.
//
//   node desktop.js --shell <path to velmoran> --node <path to velmoran-node>
'use strict';

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');

const { startOffice } = require('./lines.js');

function say(text) {
  process.stdout.write(`${text}\n`);
}

// A code in the form the pairing page takes (ABCD-EFGH).
function pairingCode() {
  const letters = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
  const pick = () => letters[crypto.randomInt(letters.length)];
  const half = () => Array.from({ length: 4 }, pick).join('');
  return `${half()}-${half()}`;
}

// The office on a free port, its pairing and connections printed as they happen.
function openOffice(code) {
  return startOffice({
    codes: [code],
    level: 'read',
    onEvent: (event) => {
      if (event.event === 'paired') say(`ofis: bilgisayar eşlendi (${event.name})`);
      else if (event.event === 'connected') say('ofis: düğüm bağlandı');
      else if (event.event === 'disconnected') say(`ofis: düğüm ayrıldı (kod ${event.code})`);
    },
  }).catch((err) => {
    throw new Error(err.exitCode === undefined ? 'zaman aşımı: ofisin açılması' : `ofis açılamadı (çıkış kodu ${err.exitCode})`);
  });
}

// Processes whose command line starts with `prefix` (the runner the shell started from our
// throw-away resource folder).
function processesUnder(prefix) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const argv0 = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0')[0];
      if (argv0.startsWith(prefix)) found.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

async function main() {
  const { values } = parseArgs({
    options: { shell: { type: 'string' }, node: { type: 'string' } },
    strict: true,
  });
  if (!values.shell || !values.node) throw new Error('--shell <velmoran> ve --node <velmoran-node> gerekli');
  if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) throw new Error('masaüstü bulunamadı (DISPLAY boş)');

  const code = pairingCode();
  const office = await openOffice(code);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran-desktop-'));
  const resources = path.join(home, 'resources');
  fs.mkdirSync(path.join(resources, 'runner'), { recursive: true });
  fs.symlinkSync(path.resolve(values.node), path.join(resources, 'runner', 'velmoran-node'));

  let shell;
  let ending = false;
  const end = async (status) => {
    if (ending) return;
    ending = true;
    if (shell && shell.exitCode === null) {
      shell.kill('SIGTERM');
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, 12000);
        shell.on('exit', () => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
    for (const pid of processesUnder(path.join(resources, 'runner'))) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        // already gone
      }
    }
    if (office.proc.exitCode === null) office.proc.kill('SIGTERM');
    fs.rmSync(home, { recursive: true, force: true });
    process.exit(status);
  };
  process.on('SIGINT', () => end(0));
  process.on('SIGTERM', () => end(0));

  const { url } = office;
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    VELMORAN_RESOURCE_DIR: resources,
    // "Hesabınla giriş yap" opens this office's sign-in page instead of the real service's.
    VELMORAN_SERVICE_ADDRESS: office.url,
    // The throw-away pairing must not land in the user's real keyring: with no session bus the
    // shell keeps the token in an owner-only file inside this home.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, 'no-bus')}`,
  };
  for (const name of ['VELMORAN_NODE_CONFIG', 'VELMORAN_DESKTOP_BRIDGE_URL', 'VELMORAN_DESKTOP_BRIDGE_TOKEN']) delete env[name];
  // The tray's "Terminale izin ver" cannot be reached here: the permission is given from the start.
  const settingsDir = path.join(env.XDG_CONFIG_HOME, 'app.velmoran.desktop');
  fs.mkdirSync(settingsDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(settingsDir, 'ayarlar.json'), JSON.stringify({ allow_terminal: true }), { mode: 0o600 });
  shell = spawn(values.shell, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  shell.on('exit', (status) => {
    if (!ending) {
      say(`masaüstü uygulaması kapandı (çıkış kodu ${status})`);
      end(status === 0 ? 0 : 1);
    }
  });

  say(`Yerel ofis: ${url}`);
  say(`Eşleme kodu: ${code}`);
  say('Eşlemek için iki yol var:');
  say('  - "Hesabınla giriş yap": bu ofisin giriş sayfası açılır (hesap yok), "Bu bilgisayarı yerel ofise bağla"ya bas;');
  say('  - "Kodla bağla (gelişmiş)": sunucu adresine yukarıdaki adresi, eşleme koduna kodu yaz ve "Bağla"ya bas.');
  say('Tepsi menüsü bu demoda yok: uygulama oturum veri yolu (D-Bus) olmadan çalışır ki eşleşme anahtarı');
  say('gerçek anahtarlığına yazılmasın; tepsi simgesi masaüstüne o veri yoluyla duyurulur. Duraklatma,');
  say('terminal izni, yeniden eşleme ve çıkış o menüdedir: çıkış ve yeniden eşleme için Ctrl-C ile kapatıp');
  say('yeniden başlat. Terminal izni bu demoda baştan açık; kabuk için panelde cihaz düzeyini "Okuma"dan yükselt.');
  say(`Geçici ev klasörü: ${home} (çıkışta silinir). Bitirmek için Ctrl-C.`);
}

main().catch((err) => {
  process.stderr.write(`desktop: ${err.message}\n`);
  process.exit(1);
});
