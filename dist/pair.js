// Pairing page: sign in with the account, or pair with a code from the panel.
(function () {
  "use strict";

  if (!window.vaveDuruzuz && window.__VELMORAN_SHELL__) {
    var invoke = window.__VELMORAN_SHELL__.invoke;
    window.vaveDuruzuz = {
      info: function () { return invoke("info"); },
      pair: function (payload) { return invoke("pair", { payload: payload }); },
      startLogin: function () { return invoke("start_login"); }
    };
  }
  var api = window.vaveDuruzuz;

  function $(id) { return document.getElementById(id); }
  function failureText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }

  var form = $("f");
  var url = $("url");
  var code = $("code");
  var name = $("name");
  var err = $("err");
  var go = $("go");
  var login = $("login");
  var loginErr = $("login-err");

  api.info().then(function (info) {
    name.value = info.hostname == null ? "" : info.hostname;
    if (info.panelUrl) url.value = info.panelUrl;
  });

  login.addEventListener("click", function () {
    loginErr.textContent = "";
    login.disabled = true;
    api.startLogin().then(function (res) {
      if (!res.ok) loginErr.textContent = res.error || "Giriş sayfası açılamadı.";
    }, function (e) {
      loginErr.textContent = failureText(e);
    }).then(function () {
      login.disabled = false;
    });
  });

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    err.textContent = "";
    go.disabled = true;
    var payload = { panelUrl: url.value.trim(), code: code.value.trim(), name: name.value.trim() };
    api.pair(payload).then(function (res) {
      if (!res.ok) err.textContent = res.error;
    }, function (e) {
      err.textContent = failureText(e);
    }).then(function () {
      go.disabled = false;
    });
  });
})();
