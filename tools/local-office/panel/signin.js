// The local office's sign-in page: no accounts here, so it only does what the real office's page
// does after signing in: fetch a pairing code for this computer and hand it to the desktop
// shell's `pair` command, then go on to the panel.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const shell = window.__VELMORAN_SHELL__;

  function seen(what, extra) {
    fetch('/app/seen', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(Object.assign({ what }, extra || {})),
    }).catch(() => {});
  }

  if (!shell || typeof shell.invoke !== 'function') {
    $('pair').disabled = true;
    $('note').textContent = 'Bu sayfa bilgisayarı yalnız Velmoran masaüstü uygulamasında açıldığında eşler.';
    seen('signin', { shell: false });
    return;
  }
  shell.invoke('info').then((info) => {
    if (info && typeof info.hostname === 'string' && info.hostname) $('name').value = info.hostname;
  }).catch(() => {});
  seen('signin', { shell: true });

  $('pair').addEventListener('click', async () => {
    $('pair').disabled = true;
    $('err').textContent = '';
    try {
      const res = await fetch('/app/code', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
      const body = await res.json().catch(() => ({}));
      if (!res.ok || typeof body.code !== 'string') throw new Error(body.error || `kod alınamadı (HTTP ${res.status})`);
      const name = $('name').value.trim() || 'Bu bilgisayar';
      const result = await shell.invoke('pair', { payload: { panelUrl: location.origin, code: body.code, name } });
      if (!result || result.ok !== true) throw new Error((result && result.error) || 'Eşleşme başarısız');
      seen('signin-paired', { name });
      location.href = '/app';
    } catch (err) {
      $('err').textContent = typeof err === 'string' ? err : err.message;
      $('pair').disabled = false;
    }
  });
})();
