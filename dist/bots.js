// Bots page: Chromium install consent (default) or record mode ("#kaydet"). Both actions run
// through the headless node in this shell, so they end in fixed refusals.
(function () {
  "use strict";

  var MAX_LOG_PIECES = 40;

  if (!window.vaveDuruzuz && window.__VELMORAN_SHELL__) {
    var invoke = window.__VELMORAN_SHELL__.invoke;
    window.vaveDuruzuz = {
      closeBots: function () { return invoke("show_panel"); },
      onBotLine: function () { return function () {}; },
      chromiumStatus: function () {
        return Promise.resolve({ browsersPath: "ms-playwright", installed: false });
      },
      installChromium: function () {
        return Promise.resolve({
          ok: false,
          error: "Chromium kurulumu başsız/düğüm CLI üzerinden (`npx playwright install chromium`) yapılır."
        });
      },
      record: function () {
        return Promise.resolve({
          ok: false,
          error: "Canlı bot kaydı masaüstü düğümü (`velmoran-node`) üzerinden çalıştırılır."
        });
      }
    };
  }
  var api = window.vaveDuruzuz;

  function $(id) { return document.getElementById(id); }

  var mode = window.location.hash === "#kaydet" ? "record" : "install";
  $(mode).hidden = false;

  function appendLine(area, line) {
    var pieces = (area.textContent + line + "\n").split("\n");
    area.textContent = pieces.slice(-MAX_LOG_PIECES).join("\n");
    area.hidden = area.textContent === "";
    area.scrollTop = area.scrollHeight;
  }

  var logArea = mode === "record" ? $("rlog") : $("log");
  api.onBotLine(function (line) { appendLine(logArea, String(line)); });

  if (mode === "install") {
    var go = $("go");
    var later = $("later");
    var bar = $("bar");
    var ierr = $("ierr");
    api.chromiumStatus().then(function (status) { $("where").textContent = status.browsersPath; });
    go.addEventListener("click", function () {
      ierr.textContent = "";
      go.disabled = true;
      later.disabled = true;
      bar.hidden = false;
      api.installChromium().then(function (res) {
        if (!res.ok) ierr.textContent = res.error;
        go.disabled = false;
      }).then(function () {
        bar.hidden = true;
        later.disabled = false;
      });
    });
    later.addEventListener("click", function () { api.closeBots(); });
  } else {
    var start = $("start");
    var rerr = $("rerr");
    var rok = $("rok");
    start.addEventListener("click", function () {
      rerr.textContent = "";
      rok.textContent = "";
      start.disabled = true;
      api.record($("url").value.trim(), $("name").value.trim()).then(function (res) {
        if (!res.ok) rerr.textContent = res.error;
        start.disabled = false;
      });
    });
    $("close").addEventListener("click", function () { api.closeBots(); });
  }
})();
