#include "runner/bots/protocol_checks.h"

#include <map>

#include "common/text/json.h"
#include "common/text/jstext.h"
#include "common/text/url.h"

namespace vm::bots {
namespace {

const std::map<std::string, std::string, std::less<>>& deniedMethods() {
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::map<std::string, std::string, std::less<>> t;
    auto add = [&t](std::initializer_list<const char*> methods, const char* reason) {
      for (const char* method : methods) t[method] = reason;
    };
    add({"newRequest"}, "ayrı istek bağlamı vekilden geçmez");
    add({"fetch"}, "page.request / context.request kapalı; istekleri sayfa üzerinden yap");
    add({"newCDPSession", "newBrowserCDPSession"}, "CDP oturumu kapalı");
    add({"connect"}, "başka sunucuya bağlanma kapalı");
    add({"connectOverCDP", "connectToWorker"}, "başka tarayıcıya bağlanma kapalı");
    add({"launch", "launchPersistentContext", "launchBrowser"}, "tarayıcı başlatma kapalı");
    add({"startServer", "stopServer"}, "sunucu açma kapalı");
    add({"saveAs", "zip", "createTempFiles"}, "düğüm diskine yazma kapalı");
    add({"pathAfterFinished"}, "düğüm yolları gizli");
    add({"harOpen", "harLookup", "harClose", "harUnzip", "harStart", "harExport"}, "HAR kapalı");
    // Context tracing writes its chunks on the node's disk, like the browser-wide trace.
    add({"startTracing", "stopTracing", "tracingStart", "tracingStartChunk", "tracingGroup",
         "tracingGroupEnd", "tracingStopChunk", "tracingStop"},
        "tarayıcı izi kapalı");
    add({"startRecording", "stopRecording", "showRecorder"}, "kayıt aracı kapalı");
    add({"pause"}, "hata ayıklayıcı kapalı");
    add({"killForTests"}, "kapalı");
    add({"devices", "installApk", "shell", "open", "push", "connectToWebView"}, "Android kapalı");
    return t;
  }();
  return table;
}

constexpr std::string_view kForbiddenSchemes[] = {
    "file",     "chrome",      "chrome-untrusted", "chrome-extension",
    "devtools", "view-source", "filesystem"};

// The scheme of a forbidden address (after leading white space, any case), or nullopt.
std::optional<std::string> forbiddenScheme(std::string_view url) {
  const std::string text = vm::js::trimStart(url);
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string scheme = vm::js::toLowerAscii(text.substr(0, colon));
  for (auto forbidden : kForbiddenSchemes) {
    if (scheme == forbidden) return text.substr(0, colon);
  }
  return std::nullopt;
}

// Local file paths under any key of any call: the browser server would read them from the
// node's disk.
bool holdsLocalPaths(const Json& value) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (key == "localPaths" || key == "localDirectory") return true;
      if (holdsLocalPaths(item)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (holdsLocalPaths(item)) return true;
    }
  }
  return false;
}

}  // namespace

bool isAllowedBotNavigation(std::string_view text, bool navigation) {
  const std::string trimmed = vm::js::trim(text);
  auto url = vm::url::Url::parse(trimmed);
  if (!url) return false;
  const std::string protocol = url->protocol();
  if (protocol == "http:" || protocol == "https:") return true;
  return navigation && (trimmed == "about:blank" || protocol == "data:");
}

std::optional<std::string> checkProtocolMessage(std::string_view frame) {
  auto parsed = vm::json::parse(frame);
  if (!parsed || !parsed->is_object()) return "bozuk ileti";
  auto method = parsed->find("method");
  if (method == parsed->end() || !method->is_string()) return "bozuk ileti";
  const std::string name = method->get<std::string>();
  if (auto denied = deniedMethods().find(name); denied != deniedMethods().end()) {
    return name + ": " + denied->second;
  }
  const Json params = parsed->contains("params") && (*parsed)["params"].is_object()
                          ? (*parsed)["params"]
                          : Json::object();
  if (name == "newContext" || name == "newContextForReuse" || name == "newPage") {
    if (params.contains("proxy")) return name + ": bağlam başına vekil kapalı";
    if (params.contains("recordVideo") || params.contains("recordHar")) {
      return name + ": düğüm diskine kayıt kapalı";
    }
  }
  // A recorded screencast is written on the node's disk, like a context's video.
  if (name == "screencastStart" && params.contains("record") && params["record"] != false) {
    return name + ": düğüm diskine kayıt kapalı";
  }
  if (holdsLocalPaths(params)) {
    return name + ": düğümdeki dosya yolları kapalı; içerik ver";
  }
  const bool navigation = name == "goto";
  const bool network = name == "continue" || name == "redirectNavigationRequest" ||
                       name == "addScriptTag" || name == "addStyleTag";
  if ((navigation || network) && params.contains("url")) {
    const Json& url = params["url"];
    if (!url.is_string() || !isAllowedBotNavigation(url.get<std::string>(), navigation)) {
      return name + (navigation ? ": yalnız http(s) adresleri (ve about:blank); file:// ve "
                                  "tarayıcı iç sayfaları kapalı"
                                : ": yalnız http(s) adresleri; file:// ve tarayıcı iç sayfaları "
                                  "kapalı");
    }
  }
  return std::nullopt;
}

std::optional<std::string> checkServerMessage(std::string_view frame) {
  // Only frames that name a forbidden scheme are worth parsing; the rest pass untouched.
  const std::string lower = vm::js::toLowerAscii(frame);
  bool mentions = false;
  for (auto scheme : kForbiddenSchemes) {
    if (lower.find(std::string(scheme) + ":") != std::string::npos) mentions = true;
  }
  if (!mentions) return std::nullopt;
  auto parsed = vm::json::parse(frame);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto method = vm::json::getString(*parsed, "method");
  const Json& params = parsed->contains("params") ? (*parsed)["params"] : Json();
  std::optional<std::string> url;
  if (method == "navigated" && params.is_object()) {
    url = vm::json::getString(params, "url");
  } else if (method == "__create__" && params.is_object() &&
             vm::json::getString(params, "type") == "Frame" && params.contains("initializer")) {
    url = vm::json::getString(params["initializer"], "url");
  }
  if (!url) return std::nullopt;
  auto scheme = forbiddenScheme(*url);
  if (!scheme) return std::nullopt;
  return "yasak adrese gezinme (" + *scheme + ":)";
}

}  // namespace vm::bots
