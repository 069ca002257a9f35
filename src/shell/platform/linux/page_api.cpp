#include "shell/platform/linux/page_api.h"

#include "common/text/json.h"

namespace vm::shell::linux_ui {

// Calls and replies cross between the page's world and the channel's world as window messages
// whose source is this very window: a frame inside the page can post to the top window, but
// never with the top window as its source.
const std::string& pageApiScript() {
  static const std::string script = R"JS((function () {
  "use strict";
  if (window.top !== window || window.__VELMORAN_SHELL__) return;
  var TAG = "__velmoranShell";
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  var held = new Map();
  window.addEventListener("message", function (e) {
    var d = e.data;
    if (e.source !== window || !d || typeof d !== "object" || d[TAG] !== "reply") return;
    var entry = pending.get(d.id);
    if (!entry) return;
    pending.delete(d.id);
    var reply;
    try { reply = JSON.parse(String(d.reply)); } catch (err) { reply = null; }
    if (reply && reply.ok === true) entry.resolve(reply.value);
    else entry.reject(reply && typeof reply.error === "string" ? reply.error : "invalid reply");
  });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try { text = JSON.stringify(args === undefined ? {} : args); } catch (err) { reject(String(err)); return; }
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      var msg = { id: id, cmd: String(cmd), args: text };
      msg[TAG] = "call";
      window.postMessage(msg, "*");
    });
  }
  function listen(event, handler) {
    var name = String(event);
    return invoke("event:listen", { event: name }).then(function () {
      var id = nextId++;
      var set = listeners.get(name);
      if (!set) { set = new Map(); listeners.set(name, set); }
      set.set(id, handler);
      // An event the shell sent between granting the subscription and this handler's arrival.
      if (held.has(name)) {
        var text = held.get(name);
        held.delete(name);
        deliver(name, text);
      }
      return function unlisten() {
        var s = listeners.get(name);
        if (!s || !s.delete(id) || s.size !== 0) return;
        listeners.delete(name);
        invoke("event:unlisten", { event: name }).catch(function () {});
      };
    });
  }
  function deliver(event, payloadText) {
    var set = listeners.get(event);
    if (!set) {
      held.set(event, payloadText);
      return;
    }
    var payload;
    try { payload = JSON.parse(payloadText); } catch (err) { return; }
    set.forEach(function (handler) {
      try { handler({ event: event, payload: payload }); } catch (err) {}
    });
  }
  var api = {};
  Object.defineProperty(api, "invoke", { value: invoke });
  Object.defineProperty(api, "event", { value: Object.freeze({ listen: listen }) });
  Object.defineProperty(api, "__deliver", { value: deliver });
  Object.defineProperty(window, "__VELMORAN_SHELL__", { value: Object.freeze(api) });
})();
)JS";
  return script;
}

const std::string& channelScript() {
  static const std::string script = R"JS((function () {
  "use strict";
  var TAG = "__velmoranShell";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.velmoran;
  if (window.top !== window || !channel) return;
  function send(id, reply) {
    var msg = { id: id, reply: reply };
    msg[TAG] = "reply";
    window.postMessage(msg, "*");
  }
  window.addEventListener("message", function (e) {
    var d = e.data;
    if (e.source !== window || !d || typeof d !== "object" || d[TAG] !== "call") return;
    if (typeof d.id !== "number" || typeof d.cmd !== "string" || typeof d.args !== "string") return;
    var id = d.id;
    var doc = String(window.location.href);
    channel.postMessage(JSON.stringify({ cmd: d.cmd, args: d.args, doc: doc })).then(function (reply) {
      send(id, String(reply));
    }, function (err) {
      send(id, JSON.stringify({ ok: false, error: String(err && err.message ? err.message : err) }));
    });
  });
})();
)JS";
  return script;
}

std::string deliverEventScript(std::string_view event, std::string_view payloadJson) {
  const std::string name = json::dump(Json(std::string(event)));
  const std::string payload = json::dump(Json(std::string(payloadJson)));
  return "(function(){var s=window.__VELMORAN_SHELL__;if(s&&s.__deliver)s.__deliver(" + name + "," +
         payload + ");})();";
}

std::string originOf(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const auto end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

std::string replyOk(std::string_view valueJson) {
  std::string out = "{\"ok\":true,\"value\":";
  out += valueJson;
  out += '}';
  return out;
}

std::string replyError(std::string_view text) {
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = std::string(text);
  return json::dump(reply);
}

}  // namespace vm::shell::linux_ui
