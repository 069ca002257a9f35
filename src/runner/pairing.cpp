#include "runner/pairing.h"

#include <exception>

#include "common/net/http.h"
#include "common/text/json.h"
#include "common/text/url.h"
#include "runner/base/log.h"
#include "runner/config.h"

namespace vm::runner {

namespace {

// A pairing reply is a small JSON object; a body beyond this is not one.
constexpr std::size_t kMaxReplyBytes = 1u << 20;

const std::string kHttpsRequired(vm::url::kHttpsRequiredText);

std::string nonEmptyText(const Json& body, std::string_view key) {
  return vm::json::getString(body, key).value_or("");
}

Json readBody(const std::string& text) {
  auto parsed = vm::json::parse(text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return *parsed;
}

}  // namespace

std::string normalizePanelUrl(std::string_view address) {
  std::string text(address);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  const auto url = vm::url::Url::parse(text);
  if (!url || url->origin() == "null") {
    // An address of another scheme is still an address: it is refused for its scheme.
    if (url) throw PairError(kHttpsRequired);
    throw PairError("Panel adresi geçersiz.");
  }
  const bool secure = url->scheme() == "https";
  const bool localHttp = url->scheme() == "http" && vm::url::isLocalPanelHost(url->hostname());
  if (!secure && !localHttp) throw PairError(kHttpsRequired);
  // The origin leaves out a user name and password, as it does path, query and fragment.
  return url->origin();
}

PairResult pairWithPanel(const PairRequest& request, const PairOptions& options) {
  const std::string origin = normalizePanelUrl(request.panelUrl);
  vm::http::Request req;
  req.method = "POST";
  req.url = origin + "/api/devices/pair";
  req.headers = {{"content-type", "application/json"}};
  req.body = vm::json::dump(Json{{"code", request.code},
                                 {"name", request.name},
                                 {"platform", request.platform},
                                 {"arch", request.arch}});
  req.timeoutMs = options.timeoutMs;
  req.maxBodyBytes = kMaxReplyBytes;
  req.followRedirects = false;

  vm::http::Response response;
  try {
    response = vm::http::request(req);
  } catch (const std::exception& e) {
    throw PairError(std::string("Panele ulaşılamadı: ") + e.what());
  }

  const Json body = readBody(response.body);
  const std::string token = nonEmptyText(body, "token");
  const std::string deviceId = nonEmptyText(body, "deviceId");
  if (response.status < 200 || response.status > 299 || token.empty() || deviceId.empty()) {
    if (auto error = vm::json::getString(body, "error")) throw PairError(*error);
    throw PairError("Eşleşme başarısız (" + std::to_string(response.status) + ").");
  }

  PairResult result{origin, deviceId, token, "approve", true};
  if (auto it = body.find("level"); it != body.end() && !it->is_null())
    result.level = it->is_string() ? it->get<std::string>() : std::string();
  if (auto it = body.find("hardFloor"); it != body.end() && it->is_boolean())
    result.hardFloor = it->get<bool>();
  return result;
}

std::optional<std::string> levelLabel(std::string_view level) {
  if (level == "read") return "Yalnız oku";
  if (level == "approve") return "Onay kapısı";
  if (level == "auto") return "Tam otomatik";
  return std::nullopt;
}

int runPair(const PairRequest& request, const std::filesystem::path& configPath, std::ostream& err,
            const PairOptions& options) {
  try {
    const PairResult result = pairWithPanel(request, options);
    Json doc = Json::object();
    if (auto existing = loadConfig(configPath)) doc = std::move(existing->doc);
    doc["panelUrl"] = result.origin;
    doc["deviceId"] = result.deviceId;
    doc["token"] = result.token;
    saveConfig(doc, configPath);

    Json fields{{"deviceId", result.deviceId}, {"panelUrl", result.origin}};
    if (auto label = levelLabel(result.level)) fields["level"] = *label;
    fields["config"] = configPath.string();
    vm::log::line("eşlendi", fields);
    return 0;
  } catch (const std::exception& e) {
    err << vm::json::dump(Json{{"msg", "eşleşme başarısız"}, {"error", e.what()}}) << "\n";
    err.flush();
    return 1;
  }
}

}  // namespace vm::runner
