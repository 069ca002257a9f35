// The provider table, the request helper of the checkers and the reading of their replies.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/text/jstext.h"
#include "common/text/url.h"
#include "runner/api/key_checks_impl.h"

namespace vm::api {
namespace {

constexpr int kMaxRedirects = 20;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool carriesKey(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    const std::string lower = js::toLowerAscii(name);
    if (lower == "authorization" || lower == "x-api-key" || lower == "x-goog-api-key") {
      return true;
    }
  }
  return false;
}

CheckReply toReply(http::Response response) {
  CheckReply reply;
  reply.status = response.status;
  reply.headers = std::move(response.headers);
  reply.text = js::toWellFormed(response.body);
  if (!reply.text.empty()) reply.body = json::parse(reply.text);
  return reply;
}

CheckReply sendOnce(const CheckRequest& req, long timeoutMs) {
  http::Request out;
  out.method = req.method;
  out.url = req.url;
  out.headers = req.headers;
  out.body = req.body;
  out.timeoutMs = std::max(1L, timeoutMs);
  out.maxBodyBytes = kMaxReplyBytes;
  out.useEnvProxy = false;
  try {
    return toReply(http::request(out));
  } catch (const http::HttpError& e) {
    if (e.kind() == http::ErrorKind::TooLarge) {
      throw std::runtime_error("Sağlayıcı yanıtı çok büyük (" +
                               std::to_string(kMaxReplyBytes >> 20) + " MiB sınırı aşıldı)");
    }
    throw NetworkError(e.what());
  }
}

}  // namespace

const std::vector<std::string>& providerIds() {
  static const std::vector<std::string> ids = {
      "openai", "anthropic", "google",   "deepseek", "xai",      "ollama", "openrouter",
      "groq",   "mistral",   "moonshot", "zai",      "cerebras", "custom"};
  return ids;
}

bool isProvider(std::string_view id) {
  for (const auto& known : providerIds()) {
    if (known == id) return true;
  }
  return false;
}

const std::vector<std::string>& secretKeys(std::string_view provider) {
  static const std::vector<std::string> twoKeys[] = {{"apiKey", "adminKey"},
                                                     {"apiKey", "managementKey"}};
  static const std::vector<std::string> apiKeyOnly = {"apiKey"};
  static const std::vector<std::string> none;
  if (provider == "openai" || provider == "anthropic") return twoKeys[0];
  if (provider == "xai") return twoKeys[1];
  return isProvider(provider) ? apiKeyOnly : none;
}

std::vector<std::string> secretValues(std::string_view provider, const Json& fields) {
  std::vector<std::string> out;
  for (const auto& name : secretKeys(provider)) {
    auto value = json::getString(fields, name);
    if (value && !value->empty()) out.push_back(*value);
  }
  return out;
}

std::string maskSecrets(std::string text, const std::vector<std::string>& secrets) {
  // Longest first, so that a secret holding another one is masked whole.
  std::vector<const std::string*> order;
  for (const auto& secret : secrets) {
    if (!secret.empty()) order.push_back(&secret);
  }
  std::stable_sort(order.begin(), order.end(), [](const std::string* a, const std::string* b) {
    return a->size() > b->size();
  });
  for (const std::string* secret : order) {
    for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3)) {
      text.replace(at, secret->size(), "***");
    }
  }
  return text;
}

std::optional<ProviderHosts> hostsUnder(std::string_view base) {
  auto parts = url::parse(base);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") ||
      !url::isLoopbackHost(parts->host)) {
    return std::nullopt;
  }
  std::string root = detail::trimTrailingSlashes(std::string(base));
  ProviderHosts h;
  std::pair<std::string*, const char*> all[] = {{&h.openai, "openai"},
                                                {&h.anthropic, "anthropic"},
                                                {&h.google, "google"},
                                                {&h.deepseek, "deepseek"},
                                                {&h.xai, "xai"},
                                                {&h.xaiManagement, "xai-management"},
                                                {&h.ollama, "ollama"},
                                                {&h.ollamaCloud, "ollama-cloud"},
                                                {&h.openrouter, "openrouter"},
                                                {&h.groq, "groq"},
                                                {&h.mistral, "mistral"},
                                                {&h.moonshotGlobal, "moonshot"},
                                                {&h.moonshotCn, "moonshot-cn"},
                                                {&h.zai, "zai"},
                                                {&h.cerebras, "cerebras"}};
  for (auto& [slot, name] : all) *slot = root + "/" + name;
  return h;
}

CheckTransport curlTransport() {
  return [](const CheckRequest& first, long timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const bool keyed = carriesKey(first.headers);
    CheckRequest req = first;
    for (int hop = 0;; ++hop) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw NetworkError("request timed out");
      CheckReply reply = sendOnce(req, static_cast<long>(left.count()));
      if (!isRedirect(reply.status) || hop >= kMaxRedirects) return reply;
      auto location = http::Response{reply.status, reply.headers, {}}.header("location");
      if (!location) return reply;
      auto next = url::join(req.url, *location);
      if (!next) return reply;
      auto from = url::parse(req.url);
      auto to = url::parse(*next);
      if (!from || !to) return reply;
      // A key header would travel to whoever the provider (or someone posing as it) names.
      if (keyed && from->origin() != to->origin()) {
        throw std::runtime_error("Başka bir sunucuya yönlendirme izlenmedi (" + to->host +
                                 "); anahtar gönderilmedi");
      }
      if (reply.status == 303 ||
          ((reply.status == 301 || reply.status == 302) && req.method == "POST")) {
        req.method = "GET";
        req.body.clear();
        std::erase_if(req.headers,
                      [](const auto& h) { return js::toLowerAscii(h.first) == "content-type"; });
      }
      req.url = *next;
    }
  };
}

std::int64_t monthStart(std::int64_t nowMs) {
  std::time_t seconds = static_cast<std::time_t>(nowMs / 1000);
  if (nowMs < 0 && nowMs % 1000 != 0) --seconds;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return static_cast<std::int64_t>(timegm(&tm)) * 1000;
}

std::optional<std::string> statusFromHttp(int status) {
  if (status >= 200 && status < 300) return std::nullopt;
  switch (status) {
    case 401:
      return "invalid";
    case 402:
      return "quota_exceeded";
    case 403:
      return "blocked";
    case 429:
      return "quota_exceeded";
    default:
      return "error";
  }
}

std::string errorMessage(const CheckReply& reply) {
  using detail::member;
  using detail::present;
  const Json* body = reply.body ? &*reply.body : nullptr;
  const Json* error = member(body, "error");
  const Json* picked = nullptr;
  if (error && error->is_object()) {
    if (present(member(error, "message"))) {
      picked = member(error, "message");
    } else if (present(member(error, "msg"))) {
      picked = member(error, "msg");
    }
  }
  if (!picked && error && error->is_string()) picked = error;
  if (!picked && present(member(body, "message"))) picked = member(body, "message");
  if (!picked && present(member(body, "detail"))) picked = member(body, "detail");
  const bool truthy =
      picked && !(picked->is_string() && picked->get_ref<const std::string&>().empty()) &&
      !(picked->is_number() && (*picked == 0 || std::isnan(picked->get<double>()))) &&
      !(picked->is_boolean() && !picked->get<bool>());
  if (truthy) return detail::jsString(*picked);
  if (!reply.text.empty()) return js::cutUtf16(reply.text, 200);
  return "HTTP " + std::to_string(reply.status);
}

std::string quotaLabel(std::string_view id) {
  // Lower-casing ASCII is enough: the markers looked for are ASCII.
  const std::string lower = js::toLowerAscii(id);
  auto has = [&](const char* marker) { return lower.find(marker) != std::string::npos; };
  const char* kind = has("inputtoken") ? "input token" : has("token") ? "token" : "istek";
  const char* period = has("perday")      ? "Günlük"
                       : has("perminute") ? "Dakikalık"
                       : has("perhour")   ? "Saatlik"
                                          : "";
  std::string label = std::string(period) + " " + kind + " kotası";
  if (has("freetier")) label += " (free tier)";
  return js::trim(label);
}

namespace detail {

Checker::Checker(const Json& fields, const CheckContext& context)
    : fields_(fields), context_(context) {}

std::string Checker::field(std::string_view name) const {
  const Json* value = member(&fields_, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::int64_t Checker::now() const {
  if (context_.nowMs) return context_.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

CheckReply Checker::get(const std::string& url, http::Headers headers, long timeoutMs) const {
  CheckRequest req;
  req.url = url;
  req.headers = std::move(headers);
  return send(req, timeoutMs);
}

CheckReply Checker::post(const std::string& url, http::Headers headers, std::string body,
                         long timeoutMs) const {
  CheckRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  return send(req, timeoutMs);
}

CheckReply Checker::send(const CheckRequest& req, long timeoutMs) const {
  // A request's own time-out (Ollama's shorter one) never outlasts the context's.
  const long fallback = context_.timeoutMs > 0 ? context_.timeoutMs : 15000;
  const long limit = timeoutMs > 0 ? std::min(timeoutMs, fallback) : fallback;
  // The address is not repeated: it may carry credentials.
  if (!url::parse(req.url)) throw CheckRefusal("Geçersiz adres");
  static const CheckTransport curl = curlTransport();
  return (context_.transport ? context_.transport : curl)(req, limit);
}

ProviderCheckResult Checker::ok() const {
  ProviderCheckResult result;
  result.at = now();
  result.status = "ok";
  return result;
}

ProviderCheckResult Checker::failure(const CheckReply& reply, std::string_view prefix) const {
  ProviderCheckResult result;
  result.at = now();
  result.status = statusFromHttp(reply.status).value_or("error");
  const std::string message = errorMessage(reply);
  result.message = prefix.empty() ? message : std::string(prefix) + ": " + message;
  return result;
}

std::string formEncode(const Query& query) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const auto& [name, value] : query) {
    if (!out.empty()) out += '&';
    for (const std::string* part : {&name, &value}) {
      for (unsigned char c : *part) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
          out += static_cast<char>(c);
        } else if (c == ' ') {
          out += '+';
        } else {
          out += '%';
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        }
      }
      if (part == &name) out += '=';
    }
  }
  return out;
}

std::string encodeComponent(std::string_view text) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKeep = "-_.!~*'()";
  for (unsigned char c : js::toWellFormed(text)) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string bearer(const std::string& key) { return "Bearer " + key; }

std::string trimTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

const Json* member(const Json* object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

bool present(const Json* value) { return value && !value->is_null(); }

double toNumber(const Json* value) {
  double n = 0;
  if (!value || value->is_null()) return 0;
  if (value->is_number()) {
    n = value->get<double>();
  } else if (value->is_string()) {
    n = js::toNumber(value->get_ref<const std::string&>());
  } else if (value->is_boolean()) {
    n = value->get<bool>() ? 1 : 0;
  } else {
    return 0;
  }
  // Amounts become JSON numbers in the check view; NaN or an infinity would print as null.
  return std::isfinite(n) ? n + 0.0 : 0;
}

bool isTrue(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

std::string jsString(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "[object Object]";
    case Json::value_t::array: {
      std::string out;
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        if (!item.is_null()) out += jsString(item);
      }
      return out;
    }
    default:
      return js::numberToString(value.get<double>());
  }
}

std::string isoUtc(std::int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace detail
}  // namespace vm::api
