// The cursor overlay's only input is the shell's `cursor-update` event. Its payload is data: an
// object, or the same object as JSON text, which is parsed here and never evaluated.
(function () {
  "use strict";

  var ACTION_LABELS = {
    move: "konumlanıyor",
    click: "tıklıyor",
    double_click: "çift tıklıyor",
    right_click: "sağ tıklıyor",
    type: "yazıyor",
    key: "tuş gönderiyor",
    scroll: "kaydırıyor",
    cursor_show: "etkin",
    idle: "hazır"
  };
  var PULSE_ACTIONS = { click: true, double_click: true, right_click: true };

  var root = document.getElementById("cursor-root");
  var ring = document.getElementById("cursor-ring");
  var badge = document.getElementById("agent-badge");
  var actionText = document.getElementById("action-text");

  function trimmedText(value) {
    return typeof value === "string" ? value.trim() : "";
  }

  function applyCursorUpdate(payload) {
    if (payload === null || typeof payload !== "object") return;
    var agent = trimmedText(payload.agentId) || "ajan";
    var action = typeof payload.action === "string" && payload.action !== "" ? payload.action : "move";
    var label = trimmedText(payload.label);
    if (!label) {
      label = Object.prototype.hasOwnProperty.call(ACTION_LABELS, action) ? ACTION_LABELS[action] : action;
    }
    if (root) root.setAttribute("data-action", action);
    if (badge) badge.textContent = agent.charAt(0) === "@" ? agent : "@" + agent;
    if (actionText) actionText.textContent = label;
    if (ring && PULSE_ACTIONS[action] === true) {
      ring.classList.remove("pulse");
      void ring.offsetWidth; // let the removal take effect so the animation starts over
      ring.classList.add("pulse");
    }
  }

  function payloadOf(event) {
    if (event === null || typeof event !== "object") return undefined;
    var payload = event.payload;
    if (typeof payload === "string") {
      try {
        payload = JSON.parse(payload);
      } catch (e) {
        return undefined;
      }
    }
    return payload;
  }

  window.__velmoranCursorUpdate = applyCursorUpdate;

  var shell = window.__VELMORAN_SHELL__;
  var events = shell && shell.event;
  if (events && typeof events.listen === "function") {
    try {
      var pending = events.listen("cursor-update", function (event) {
        applyCursorUpdate(payloadOf(event));
      });
      if (pending && typeof pending.catch === "function") pending.catch(function () {});
    } catch (e) {
      // Without the subscription the overlay keeps its last state.
    }
  }
})();
