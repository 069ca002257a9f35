// Sign-in page: hand the pasted sign-in link to the shell.
(function () {
  "use strict";

  if (!window.vaveDuruzuz && window.__VELMORAN_SHELL__) {
    var invoke = window.__VELMORAN_SHELL__.invoke;
    window.vaveDuruzuz = {
      openLogin: function (link) { return invoke("open_login", { link: link }); }
    };
  }
  var api = window.vaveDuruzuz;

  var form = document.getElementById("f");
  var link = document.getElementById("link");
  var err = document.getElementById("err");

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    api.openLogin(link.value.trim()).then(function (res) {
      if (!res.ok) err.textContent = res.error;
    });
  });
})();
