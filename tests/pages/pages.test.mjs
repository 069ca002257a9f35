import assert from 'node:assert/strict';
import { test } from 'node:test';

import { deferred, loadPage, readPage, settle } from './dom_stub.mjs';

const CHROMIUM_TEXT =
  'Chromium kurulumu başsız/düğüm CLI üzerinden (`npx playwright install chromium`) yapılır.';
const RECORD_TEXT = 'Canlı bot kaydı masaüstü düğümü (`velmoran-node`) üzerinden çalıştırılır.';

function infoAnswer(info) {
  return (cmd) => (cmd === 'info' ? info : { ok: true, error: null });
}

test('pairing page fills the name and server from info', async () => {
  const cases = [
    { info: { hostname: 'masa-pc', panelUrl: 'https://kendi.example' }, url: 'https://kendi.example' },
    { info: { hostname: 'masa-pc', panelUrl: null }, url: 'https://ofis.velmoran.com' },
  ];
  for (const c of cases) {
    const page = loadPage('pair.html', { answer: infoAnswer(c.info) });
    await settle();
    assert.deepEqual(page.calls[0], { cmd: 'info', args: undefined });
    assert.equal(page.$('name').value, 'masa-pc');
    assert.equal(page.$('url').value, c.url);
  }
});

test('pairing form sends the trimmed fields and shows refusals and failures under the form', async () => {
  let reply = deferred();
  const page = loadPage('pair.html', {
    answer: (cmd) => (cmd === 'pair' ? reply.promise : { hostname: 'pc', panelUrl: null }),
  });
  await settle();
  page.$('url').value = '  https://ofis.example/ ';
  page.$('code').value = ' ABCD-EFGH ';
  page.$('name').value = ' Masa ';
  page.$('err').textContent = 'eski';
  const event = page.$('f').fire('submit');
  assert.equal(event.defaultPrevented, true);
  assert.equal(page.$('err').textContent, '');
  assert.equal(page.$('go').disabled, true);
  assert.deepEqual(page.calls.at(-1), {
    cmd: 'pair',
    args: { payload: { panelUrl: 'https://ofis.example/', code: 'ABCD-EFGH', name: 'Masa' } },
  });
  reply.resolve({ ok: false, error: 'Geçerli bir http:// veya https:// adresi giriniz' });
  await settle();
  assert.equal(page.$('err').textContent, 'Geçerli bir http:// veya https:// adresi giriniz');
  assert.equal(page.$('go').disabled, false);

  reply = deferred();
  page.$('f').fire('submit');
  reply.reject('Sunucuya bağlanılamadı: connection refused');
  await settle();
  assert.equal(page.$('err').textContent, 'Sunucuya bağlanılamadı: connection refused');
  assert.equal(page.$('go').disabled, false);
  assert.equal(page.$('login-err').textContent, '');
});

test('sign-in button shows its failure in login-err, with a default text', async () => {
  const answers = [
    { reply: { ok: false, error: '' }, shown: 'Giriş sayfası açılamadı.' },
    { reply: { ok: false, error: 'Tarayıcı açılamadı' }, shown: 'Tarayıcı açılamadı' },
    { reply: () => Promise.reject(new Error('komut reddedildi')), shown: 'komut reddedildi' },
    { reply: { ok: true, error: null }, shown: '' },
  ];
  for (const a of answers) {
    const page = loadPage('pair.html', {
      answer: (cmd) => {
        if (cmd !== 'start_login') return { hostname: 'pc', panelUrl: null };
        return typeof a.reply === 'function' ? a.reply() : a.reply;
      },
    });
    await settle();
    page.$('login').fire('click');
    assert.equal(page.$('login').disabled, true);
    await settle();
    assert.equal(page.calls.at(-1).cmd, 'start_login');
    assert.equal(page.$('login-err').textContent, a.shown);
    assert.equal(page.$('err').textContent, '');
    assert.equal(page.$('login').disabled, false);
  }
});

test('a page API the host already defined is kept', async () => {
  const seen = [];
  const hostApi = {
    info: () => {
      seen.push('info');
      return Promise.resolve({ hostname: 'host-api', panelUrl: null });
    },
  };
  const page = loadPage('pair.html', { hostApi });
  await settle();
  assert.deepEqual(seen, ['info']);
  assert.equal(page.calls.length, 0);
  assert.equal(page.$('name').value, 'host-api');
});

test('sign-in page sends the trimmed link and keeps the last refusal until replaced', async () => {
  let reply = { ok: false, error: 'Bu bağlantı başka bir sunucuya ait' };
  const page = loadPage('login.html', { answer: () => reply });
  page.$('link').value = '  https://ofis.velmoran.com/login?t=abc \n';
  const event = page.$('f').fire('submit');
  await settle();
  assert.equal(event.defaultPrevented, true);
  assert.deepEqual(page.calls[0], { cmd: 'open_login', args: { link: 'https://ofis.velmoran.com/login?t=abc' } });
  assert.equal(page.$('err').textContent, 'Bu bağlantı başka bir sunucuya ait');
  reply = { ok: true, error: null };
  page.$('f').fire('submit');
  await settle();
  assert.equal(page.$('err').textContent, 'Bu bağlantı başka bir sunucuya ait');
});

test('bots page install mode: fixed Chromium refusal, later shows the panel', async () => {
  const page = loadPage('bots.html');
  await settle();
  assert.equal(page.$('install').hidden, false);
  assert.equal(page.$('record').hidden, true);
  assert.equal(page.$('where').textContent, 'ms-playwright');
  page.$('go').fire('click');
  assert.equal(page.$('bar').hidden, false);
  assert.equal(page.$('later').disabled, true);
  await settle();
  assert.equal(page.$('ierr').textContent, CHROMIUM_TEXT);
  assert.equal(page.$('bar').hidden, true);
  assert.equal(page.$('go').disabled, false);
  assert.equal(page.$('later').disabled, false);
  assert.equal(page.calls.length, 0);
  page.$('later').fire('click');
  assert.deepEqual(page.calls, [{ cmd: 'show_panel', args: undefined }]);
});

test('bots page record mode only with exactly #kaydet', async () => {
  for (const [hash, mode] of [['#kaydet', 'record'], ['#kaydet2', 'install'], ['', 'install']]) {
    const page = loadPage('bots.html', { hash });
    assert.equal(page.$(mode).hidden, false, hash);
  }
  const page = loadPage('bots.html', { hash: '#kaydet' });
  page.$('rerr').textContent = 'eski';
  page.$('start').fire('click');
  assert.equal(page.$('rerr').textContent, '');
  assert.equal(page.$('start').disabled, true);
  await settle();
  assert.equal(page.$('rerr').textContent, RECORD_TEXT);
  assert.equal(page.$('start').disabled, false);
  page.$('close').fire('click');
  assert.deepEqual(page.calls, [{ cmd: 'show_panel', args: undefined }]);
});

test('pages declare their policy, mark their style block and load their script last', () => {
  const base = "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'";
  for (const [file, title] of [
    ['pair.html', 'Velmoran — bilgisayarı bağla'],
    ['login.html', 'Velmoran — panele giriş'],
    ['bots.html', 'Velmoran — botlar'],
  ]) {
    const html = readPage(file);
    const policy = html.match(/http-equiv="Content-Security-Policy" content="([^"]+)"/)[1];
    const directives = policy.split('; ');
    for (const d of base.split('; ').concat(["connect-src 'none'"])) assert.ok(directives.includes(d), `${file}: ${d}`);
    assert.equal(directives.includes("img-src 'self'"), file === 'pair.html', file);
    assert.match(html, /<html lang="tr">/);
    assert.match(html, /<meta charset="utf-8">/);
    assert.ok(html.includes(`<title>${title}</title>`), file);
    assert.match(html, /<style nonce="__VELMORAN_STYLE_NONCE__">/);
    assert.equal((html.match(/<style/g) || []).length, 1);
    assert.doesNotMatch(html, / style="/);
    assert.match(html, /<script src="[a-z]+\.js"><\/script>\s*<\/body>/);
  }
});
