#include "shell/app/pairing.h"

#include "common/text/jstext.h"
#include "common/text/url.h"
#include "shell/app/commands.h"
#include "shell/context/config.h"
#include "shell/json/from_value.h"
#include "shell/json/reader.h"

namespace vm::shell {
namespace {

using json::TextReader;

std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\n\r\f\v");
  return std::string(text.substr(begin, end - begin + 1));
}

std::string stripTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The pairing code and the device token travel in the request and its reply: plain http only
// where they never leave this computer, as the runner's own pairing allows.
bool carriesSecretsSafely(const std::string& panel) {
  if (startsWith(panel, "https://")) return true;
  const auto url = vm::url::Url::parse(panel);
  return url && vm::url::isLocalPanelHost(url->hostname());
}

// A refusal names its reason in `error`; the rest of a JSON body is of no use to the user.
std::string refusalText(const std::string& body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    auto it = parsed.find("error");
    if (it != parsed.end() && it->is_string() && !it->get<std::string>().empty())
      return js::toWellFormed(it->get<std::string>());
  }
  return js::toWellFormed(body);
}

struct PairResultData {
  std::optional<std::string> token;
  std::optional<std::string> deviceId;
  std::optional<std::string> error;
};

// Reads a record of optional texts by name (object) or position (array); a known key given
// twice is an error, other keys are skipped.
template <class T, size_t N>
json::Result<T> readOptionalTexts(std::string_view body, std::string_view wanted,
                                  const std::string_view (&names)[N],
                                  std::optional<std::string> T::*const (&fields)[N]) {
  return json::readText<T>(body, [&](TextReader& reader) {
    return reader.readStruct<T>(
        wanted,
        [&](TextReader::MemberCursor& members) {
          T out;
          bool seen[N] = {};
          while (auto key = members.nextKey()) {
            members.colon();
            size_t i = 0;
            while (i < N && *key != names[i]) ++i;
            if (i == N) {
              reader.skipValue();
              continue;
            }
            if (seen[i]) TextReader::fail(json::duplicateField(names[i]));
            seen[i] = true;
            out.*fields[i] = reader.readOptionalString();
          }
          return out;
        },
        [&](TextReader::ElementCursor& elements) {
          T out;
          for (size_t i = 0; i < N; ++i) {
            if (!elements.next()) {
              TextReader::fail(json::invalidLength(
                  i, std::string(wanted) + " with " + std::to_string(N) + " elements"));
            }
            out.*fields[i] = reader.readOptionalString();
          }
          if (elements.next())
            TextReader::fail(json::invalidLength(N + 1, "fewer elements in array"));
          return out;
        });
  });
}

json::Result<PairResultData> readPairResult(std::string_view body) {
  static constexpr std::string_view names[] = {"token", "deviceId", "error"};
  static std::optional<std::string> PairResultData::*const fields[] = {
      &PairResultData::token, &PairResultData::deviceId, &PairResultData::error};
  return readOptionalTexts<PairResultData, 3>(body, "struct PairResultData", names, fields);
}

struct LatestMeta {
  std::optional<std::string> version;
};

json::Result<LatestMeta> readLatestMeta(std::string_view body) {
  static constexpr std::string_view names[] = {"version"};
  static std::optional<std::string> LatestMeta::*const fields[] = {&LatestMeta::version};
  return readOptionalTexts<LatestMeta, 1>(body, "struct LatestMeta", names, fields);
}

bool sameOrigin(std::string_view a, std::string_view b) {
  const auto pa = vm::url::parse(a);
  const auto pb = vm::url::parse(b);
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

void storePairing(const Runtime& rt, const std::string& panel, const PairResultData& data) {
  AppState& s = *rt.state;
  {
    std::lock_guard lock(s.settingsMutex);
    s.settings.panel_url = panel;
    s.settings.device_id = data.deviceId;
    s.settings.token = data.token;
    (void)saveConfig(*rt.platform, s.settingsPath, s.settings);
  }
  stopRunner(rt);
  s.restarts.store(0);
  startRunner(rt);
  const std::string main(context::kMainWindow);
  if (!rt.platform->hasWindow(main)) return;
  const auto current = rt.platform->windowUrl(main);
  if (current && startsWith(*current, panel)) return;
  if (vm::url::parse(panelAppUrl(panel))) rt.platform->navigate(main, panelAppUrl(panel));
}

Json updateInfo(const std::optional<std::string>& latest, bool available,
                const std::optional<std::string>& error) {
  Json out = Json::object();
  out["currentVersion"] = std::string(context::kVersion);
  out["latestVersion"] = latest ? Json(*latest) : Json(nullptr);
  out["updateAvailable"] = available;
  out["error"] = error ? Json(*error) : Json(nullptr);
  return out;
}

InvokeResult updateError(std::string text) {
  return InvokeResult::resolve(updateInfo(std::nullopt, false, std::move(text)));
}

}  // namespace

Json actionResult(bool ok, const std::optional<std::string>& error) {
  Json out = Json::object();
  out["ok"] = ok;
  out["error"] = error ? Json(*error) : Json(nullptr);
  return out;
}

json::Result<PairRequest> readPairRequest(const json::Value& value) {
  return json::capture<PairRequest>([&] {
    PairRequest out;
    std::string* fields[] = {&out.panelUrl, &out.code, &out.name};
    static constexpr std::string_view names[] = {"panelUrl", "code", "name"};
    if (value.isArray()) {
      json::readArrayForm(
          value.asArray(), 3, "struct PairRequest with 3 elements",
          [&](size_t i, const json::Value& v) { *fields[i] = json::stringFrom(v); });
      return out;
    }
    if (!value.isObject()) json::failInvalidType(value, "struct PairRequest");
    for (size_t i = 0; i < 3; ++i) {
      const json::Value* member = value.find(names[i]);
      if (member == nullptr) throw json::ReadError(json::missingField(names[i]));
      *fields[i] = json::stringFrom(*member);
    }
    return out;
  });
}

std::string_view pairPlatformName() { return "linux"; }

std::string_view pairArchName() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string pairBody(const PairRequest& request) {
  nlohmann::json body = nlohmann::json::object();  // keys in byte order
  body["arch"] = std::string(pairArchName());
  body["code"] = trim(request.code);
  body["name"] = trim(request.name);
  body["platform"] = std::string(pairPlatformName());
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

InvokeResult pair(const Runtime& rt, const PairRequest& request, std::string_view callerUrl,
                  bool callerIsLocal) {
  const std::string panel = stripTrailingSlashes(request.panelUrl);
  if (!startsWith(panel, "http://") && !startsWith(panel, "https://")) {
    return InvokeResult::resolve(
        actionResult(false, "Geçerli bir http:// veya https:// adresi giriniz"));
  }
  if (!carriesSecretsSafely(panel)) {
    return InvokeResult::resolve(actionResult(false, std::string(vm::url::kHttpsRequiredText)));
  }
  if (!callerIsLocal && !sameOrigin(panel, callerUrl)) {
    return InvokeResult::resolve(
        actionResult(false, "Bu sayfa yalnız kendi panel adresiyle eşleştirebilir"));
  }
  HttpCall call;
  call.method = "POST";
  call.url = panel + "/api/devices/pair";
  call.headers = {{"Content-Type", "application/json"}};
  call.body = pairBody(request);
  call.timeout = kPairTimeout;
  auto reply = rt.platform->httpCall(call);
  if (!reply) return InvokeResult::reject("Sunucuya bağlanılamadı: " + reply.error);
  if (reply.value->status < 200 || reply.value->status > 299) {
    return InvokeResult::resolve(
        actionResult(false, "Eşleşme başarısız: " + refusalText(reply.value->body)));
  }
  auto data = readPairResult(reply.value->body);
  if (!data) return InvokeResult::reject("Sunucu yanıtı anlaşılamadı: " + data.error().text());
  if (data->error) return InvokeResult::resolve(actionResult(false, *data->error));
  if (!data->token || !data->deviceId) {
    return InvokeResult::resolve(actionResult(false, "Sunucu token döndürmedi"));
  }
  storePairing(rt, panel, *data);
  return InvokeResult::resolve(actionResult(true));
}

InvokeResult checkUpdate(const Runtime& rt) {
  std::string base;
  {
    std::lock_guard lock(rt.state->settingsMutex);
    base = rt.state->settings.panel_url.value_or(context::serviceAddress());
  }
  base = stripTrailingSlashes(base);
  HttpCall call;
  call.url = base + "/api/desktop/latest";
  call.timeout = kUpdateTimeout;
  auto reply = rt.platform->httpCall(call);
  if (!reply) return updateError("Güncelleme denetlenemedi: " + reply.error);
  if (reply.value->status < 200 || reply.value->status > 299) {
    return updateError("Güncelleme sunucusu HTTP " + statusLine(reply.value->status));
  }
  auto meta = readLatestMeta(reply.value->body);
  if (!meta) return updateError("Sürüm yanıtı ayrıştırılamadı: " + meta.error().text());
  const bool available = meta->version && updateAvailable(*meta->version);
  return InvokeResult::resolve(updateInfo(meta->version, available, std::nullopt));
}

bool updateAvailable(const std::string& version) {
  const auto start = version.find_first_not_of('v');
  const std::string bare = start == std::string::npos ? "" : version.substr(start);
  return bare != context::kVersion;
}

}  // namespace vm::shell
