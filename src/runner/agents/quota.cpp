#include "runner/agents/quota.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "common/net/http.h"
#include "common/sys/files.h"
#include "common/text/jstext.h"

namespace vm::agents {

namespace fs = std::filesystem;

namespace {

constexpr const char* kClaudeOrigin = "https://api.anthropic.com";
constexpr const char* kClaudePath = "/api/oauth/usage";
constexpr const char* kCodexOrigin = "https://chatgpt.com";
constexpr const char* kCodexPath = "/backend-api/wham/usage";
constexpr std::size_t kMaxLoginBytes = 1u << 20;
constexpr std::size_t kMaxAnswerBytes = 4u << 20;
constexpr std::size_t kDetailUnits = 300;
constexpr std::size_t kPlanUnits = 40;
constexpr std::size_t kLabelUnits = 80;
constexpr std::size_t kMaxWindows = 12;
constexpr std::int64_t kExpiryMarginMs = 30000;

std::optional<double> num(const Json& value) {
  if (value.is_number()) {
    const double v = value.get<double>();
    return std::isfinite(v) ? std::optional(v) : std::nullopt;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (vm::js::trim(text).empty()) return std::nullopt;
    const double v = vm::js::toNumber(text);
    return std::isfinite(v) ? std::optional(v) : std::nullopt;
  }
  return std::nullopt;
}

double clampPercent(double v) { return std::clamp(v, 0.0, 100.0); }

Json member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

std::string text(const Json& object, const char* key) {
  const Json v = member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<Json> isoOfMillis(double ms) {
  if (!std::isfinite(ms) || std::fabs(ms) > 8.64e15) return std::nullopt;
  const std::int64_t total = static_cast<std::int64_t>(std::floor(ms));
  std::int64_t days = total >= 0 ? total / 86400000 : (total - 86399999) / 86400000;
  std::int64_t rest = total - days * 86400000;
  // civil from days
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  if (y < 0 || y > 9999) return std::nullopt;
  char out[64];
  std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(y), m, d, static_cast<long long>(rest / 3600000),
                static_cast<long long>(rest / 60000 % 60), static_cast<long long>(rest / 1000 % 60),
                static_cast<long long>(rest % 1000));
  return Json(out);
}

// YYYY-MM-DD[(T| )HH:MM[:SS[.fraction]]][Z|±HH[:]MM]; a time without offset counts as UTC.
std::optional<double> parseIso(const std::string& s) {
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2);
  if (!y || !mo || !d || s[4] != '-' || s[7] != '-' || *mo < 1 || *mo > 12 || *d < 1 || *d > 31) {
    return std::nullopt;
  }
  std::size_t at = 10;
  int h = 0, mi = 0, sec = 0;
  double fraction = 0;
  std::int64_t offsetMin = 0;
  if (at < s.size()) {
    if (s[at] != 'T' && s[at] != 't' && s[at] != ' ') return std::nullopt;
    const auto hh = digits(at + 1, 2), mm = digits(at + 4, 2);
    if (!hh || !mm || s[at + 3] != ':' || *hh > 24 || *mm > 59) return std::nullopt;
    h = *hh;
    mi = *mm;
    at += 6;
    if (at < s.size() && s[at] == ':') {
      const auto ss = digits(at + 1, 2);
      if (!ss || *ss > 59) return std::nullopt;
      sec = *ss;
      at += 3;
      if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
        double scale = 0.1;
        std::size_t i = at + 1;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10) {
          fraction += (s[i] - '0') * scale;
        }
        if (i == at + 1) return std::nullopt;
        at = i;
      }
    }
    if (at < s.size()) {
      if ((s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
        at += 1;
      } else if (s[at] == '+' || s[at] == '-') {
        const auto oh = digits(at + 1, 2);
        std::size_t next = at + 3;
        if (next < s.size() && s[next] == ':') ++next;
        const auto om = digits(next, 2);
        if (!oh || !om || next + 2 != s.size()) return std::nullopt;
        offsetMin = (*oh * 60 + *om) * (s[at] == '-' ? -1 : 1);
        at = s.size();
      } else {
        return std::nullopt;
      }
    }
  }
  if (at != s.size()) return std::nullopt;
  const double seconds = static_cast<double>(daysFromCivil(*y, *mo, *d)) * 86400 + h * 3600 +
                         mi * 60 + sec - offsetMin * 60;
  return (seconds + fraction) * 1000;
}

Json report(const std::string& status, const Json& plan, Json windows,
            std::optional<std::string> detail) {
  Json out = Json::object();
  out["status"] = status;
  out["plan"] = plan.is_string() ? Json(vm::js::cutUtf16(plan.get<std::string>(), kPlanUnits))
                                 : Json(nullptr);
  if (windows.size() > kMaxWindows) windows.erase(windows.begin() + kMaxWindows, windows.end());
  out["windows"] = std::move(windows);
  if (detail) out["detail"] = vm::js::cutUtf16(*detail, kDetailUnits);
  return out;
}

Json window(const std::string& id, const std::string& label, double used, Json resetsAt,
            std::optional<std::int64_t> minutes) {
  Json w = Json::object();
  w["id"] = id;
  w["label"] = vm::js::cutUtf16(label, kLabelUnits);
  w["usedPercent"] = clampPercent(used);
  w["resetsAt"] = std::move(resetsAt);
  w["windowMinutes"] =
      minutes && *minutes >= 1 && *minutes <= 50000 ? Json(*minutes) : Json(nullptr);
  return w;
}

std::optional<Json> readLogin(const fs::path& path) {
  try {
    auto parsed = vm::json::parse(vm::files::readFile(path, kMaxLoginBytes));
    if (parsed) return parsed;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string folderOf(const vm::proc::Env& env, const char* variable, const std::string& home,
                     const char* fallback) {
  auto it = env.find(variable);
  if (it != env.end() && !it->second.empty()) return it->second;
  return (fs::path(home) / fallback).string();
}

struct Context {
  vm::proc::Env env;
  std::string home;
  std::chrono::system_clock::time_point now;
};

Context contextOf(const QuotaReadOptions& options) {
  Context c;
  c.env = options.env ? *options.env : vm::proc::currentEnv();
  c.home = options.home ? *options.home : vm::files::homeDir();
  c.now = options.now ? options.now() : std::chrono::system_clock::now();
  return c;
}

bool isLoopbackOrigin(const std::string& origin) {
  for (const char* prefix : {"http://127.0.0.1:", "http://[::1]:"}) {
    const std::string p = prefix;
    if (origin.starts_with(p) && origin.size() > p.size() &&
        std::all_of(origin.begin() + static_cast<std::ptrdiff_t>(p.size()), origin.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;
}

struct Answer {
  std::optional<Json> body;  // set when the answer is usable (2xx); a non-JSON body is {}
  std::optional<Json> failure;
};

// One GET of a usage endpoint; `plan` is the report's plan for the failures.
Answer ask(const std::optional<std::string>& givenOrigin, const char* officialOrigin,
           const char* path, vm::http::Headers headers, const Json& plan,
           const QuotaReadOptions& options) {
  const std::string origin = givenOrigin.value_or(officialOrigin);
  const bool loopback = origin != officialOrigin;
  if (loopback && !isLoopbackOrigin(origin)) {
    return {std::nullopt,
            report("error", plan, Json::array(), "kullanım ucu adresi geçersiz: " + origin)};
  }
  vm::http::Request req;
  req.method = "GET";
  req.url = origin + path;
  req.headers = std::move(headers);
  req.timeoutMs = static_cast<long>(options.timeout.count());
  req.maxBodyBytes = kMaxAnswerBytes;
  req.followRedirects = false;
  req.useEnvProxy = !loopback;
  vm::http::Response res;
  try {
    res = vm::http::request(req);
  } catch (const std::exception& e) {
    return {std::nullopt, report("error", plan, Json::array(),
                                 std::string("kullanım ucu erişilemedi: ") + e.what())};
  }
  if (res.status == 401 || res.status == 403) {
    return {std::nullopt, report("expired", plan, Json::array(),
                                 "Sağlayıcı girişi reddetti; CLI bir kez açılınca yenilenir.")};
  }
  if (res.status == 429) {
    return {std::nullopt, report("rate_limited", plan, Json::array(), "Kullanım ucu şu an yoğun.")};
  }
  if (res.status < 200 || res.status > 299) {
    return {std::nullopt, report("error", plan, Json::array(),
                                 "kullanım ucu " + std::to_string(res.status) + " döndü")};
  }
  auto parsed = vm::json::parse(res.body);
  return {parsed ? *parsed : Json::object(), std::nullopt};
}

Json finish(const Json& plan, Json windows) {
  if (windows.empty()) {
    return report("error", plan, Json::array(),
                  "Sağlayıcı bu hesap için kota penceresi döndürmedi.");
  }
  return report("ok", plan, std::move(windows), std::nullopt);
}

Json claudePlan(const Json& oauth) {
  const std::string tier = text(oauth, "rateLimitTier");
  for (auto at = tier.find("max_"); at != std::string::npos; at = tier.find("max_", at + 1)) {
    std::size_t end = at + 4;
    while (end < tier.size() && tier[end] >= '0' && tier[end] <= '9') ++end;
    if (end > at + 4 && end < tier.size() && tier[end] == 'x') {
      return "Max " + tier.substr(at + 4, end - at - 4) + "x";
    }
  }
  std::string type = text(oauth, "subscriptionType");
  if (type.empty()) return nullptr;
  type = vm::js::toLowerAscii(type);
  if (type[0] >= 'a' && type[0] <= 'z') type[0] = static_cast<char>(type[0] - 'a' + 'A');
  return type;
}

std::string slug(const std::string& name) {
  std::string out;
  bool run = false;
  for (char c : vm::js::toLowerAscii(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      run = false;
    } else if (!run) {
      out += '_';
      run = true;
    }
  }
  return out;
}

}  // namespace

Json quotaTime(const Json& value) {
  if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
    const auto& s = value.get_ref<const std::string&>();
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const auto ms = parseIso(s);
      if (!ms) return nullptr;
      return isoOfMillis(*ms).value_or(nullptr);
    }
  }
  const auto n = num(value);
  if (!n || *n <= 0) return nullptr;
  return isoOfMillis(*n < 1e12 ? *n * 1000 : *n).value_or(nullptr);
}

Json readClaudeQuota(const QuotaReadOptions& options) {
  const Context c = contextOf(options);
  const auto login = readLogin(fs::path(folderOf(c.env, "CLAUDE_CONFIG_DIR", c.home, ".claude")) /
                               ".credentials.json");
  const Json oauth = login ? member(*login, "claudeAiOauth") : Json(nullptr);
  const std::string token = text(oauth, "accessToken");
  const Json plan = claudePlan(oauth);
  if (token.empty()) {
    return report("no_token", nullptr, Json::array(),
                  "Claude Code giriş dosyası bulunamadı (macOS Keychain desteklenmiyor).");
  }
  const Json expires = member(oauth, "expiresAt");
  const auto nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(c.now.time_since_epoch()).count();
  if (expires.is_number() && expires.get<double>() < static_cast<double>(nowMs + kExpiryMarginMs)) {
    return report("expired", plan, Json::array(),
                  "Claude girişi süresi dolmuş; claude bir kez açılınca yenilenir.");
  }
  auto answer = ask(options.claudeOrigin, kClaudeOrigin, kClaudePath,
                    {{"authorization", "Bearer " + token},
                     {"anthropic-beta", "oauth-2025-04-20"},
                     {"user-agent", "velmoran-node"}},
                    plan, options);
  if (answer.failure) return *answer.failure;
  const Json& body = *answer.body;
  Json windows = Json::array();
  struct Fixed {
    const char* id;
    const char* label;
  };
  for (const Fixed& f : {Fixed{"five_hour", "5 saatlik"}, Fixed{"seven_day", "Haftalık"},
                         Fixed{"seven_day_opus", "Haftalık · Opus"},
                         Fixed{"seven_day_sonnet", "Haftalık · Sonnet"}}) {
    const Json w = member(body, f.id);
    const auto used = num(member(w, "utilization"));
    if (!w.is_object() || !used) continue;
    windows.push_back(window(f.id, f.label, *used, quotaTime(member(w, "resets_at")),
                             std::string(f.id) == "five_hour" ? 300 : 10080));
  }
  const Json limits = member(body, "limits");
  if (limits.is_array()) {
    for (const auto& item : limits) {
      if (text(item, "kind") != "weekly_scoped") continue;
      const auto percent = num(member(item, "percent"));
      const std::string name = text(member(member(item, "scope"), "model"), "display_name");
      if (!percent || name.empty()) continue;
      const std::string label = "Haftalık · " + name;
      const bool present = std::any_of(windows.begin(), windows.end(),
                                       [&](const Json& w) { return w["label"] == label; });
      if (present) continue;
      windows.push_back(window(("weekly_" + slug(name)).substr(0, 60), label, *percent,
                               quotaTime(member(item, "resets_at")), 10080));
    }
  }
  return finish(plan, std::move(windows));
}

Json readCodexQuota(const QuotaReadOptions& options) {
  const Context c = contextOf(options);
  const auto login =
      readLogin(fs::path(folderOf(c.env, "CODEX_HOME", c.home, ".codex")) / "auth.json");
  if (!login) {
    return report("no_token", nullptr, Json::array(),
                  "Codex giriş dosyası bulunamadı (codex login).");
  }
  const Json tokens = member(*login, "tokens");
  const std::string token = text(tokens, "access_token");
  const std::string account = text(tokens, "account_id");
  if (token.empty()) {
    return report("no_token", nullptr, Json::array(),
                  "Codex API anahtarıyla girili; plan sınırı yok (ChatGPT ile giriş yapınca "
                  "görünür).");
  }
  const auto asked = options.now ? options.now() : std::chrono::system_clock::now();
  vm::http::Headers headers = {{"authorization", "Bearer " + token}, {"user-agent", "codex-cli"}};
  if (!account.empty()) headers.emplace_back("chatgpt-account-id", account);
  auto answer =
      ask(options.codexOrigin, kCodexOrigin, kCodexPath, std::move(headers), nullptr, options);
  if (answer.failure) return *answer.failure;
  const Json& body = *answer.body;
  const Json limits = member(body, "rate_limit");
  std::vector<std::pair<std::int64_t, Json>> found;
  for (const char* key : {"primary_window", "secondary_window"}) {
    const Json w = member(limits, key);
    const auto used = num(member(w, "used_percent"));
    if (!w.is_object() || !used) continue;
    const auto length = num(member(w, "limit_window_seconds"));
    const bool weekly = length ? *length >= 86400 : std::string(key) == "secondary_window";
    Json resets = quotaTime(member(w, "reset_at"));
    if (resets.is_null()) {
      if (const auto after = num(member(w, "reset_after_seconds"))) {
        const double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  asked.time_since_epoch())
                                                  .count()) +
                          *after * 1000;
        resets = isoOfMillis(ms).value_or(nullptr);
      }
    }
    const std::int64_t minutes = length   ? static_cast<std::int64_t>(std::llround(*length / 60))
                                 : weekly ? 10080
                                          : 300;
    const std::string label =
        weekly ? "Haftalık"
               : vm::js::numberToString(std::floor(static_cast<double>(minutes) / 60 + 0.5)) +
                     " saatlik";
    found.emplace_back(
        minutes, window(weekly ? "weekly" : "session", label, *used, std::move(resets), minutes));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json windows = Json::array();
  for (auto& [minutes, w] : found) windows.push_back(std::move(w));
  Json plan = nullptr;
  std::string type = text(body, "plan_type");
  if (!type.empty()) {
    if (type[0] >= 'a' && type[0] <= 'z') type[0] = static_cast<char>(type[0] - 'a' + 'A');
    plan = type;
  }
  return finish(plan, std::move(windows));
}

std::vector<Json> readCliQuotas(const std::vector<vm::office::DetectedCli>& clis,
                                const QuotaReadOptions& options) {
  std::vector<Json> out;
  for (const char* name : {"claude", "codex"}) {
    const bool signedIn = std::any_of(clis.begin(), clis.end(), [&](const auto& cli) {
      return cli.name == name && cli.signedIn;
    });
    if (!signedIn) continue;
    Json rest;
    try {
      rest = std::string(name) == "claude" ? readClaudeQuota(options) : readCodexQuota(options);
    } catch (const std::exception& e) {
      rest = report("error", nullptr, Json::array(), std::string("kota okunamadı: ") + e.what());
    }
    Json item = Json::object();
    item["cli"] = name;
    for (const auto& [key, value] : rest.items()) item[key] = value;
    out.push_back(std::move(item));
  }
  return out;
}

namespace {

class QuotaEngineImpl : public vm::office::QuotaEngine {
 public:
  std::vector<Json> read(const std::vector<vm::office::DetectedCli>& clis) override {
    return readCliQuotas(clis);
  }
};

}  // namespace

std::shared_ptr<vm::office::QuotaEngine> makeQuotaEngine() {
  return std::make_shared<QuotaEngineImpl>();
}

}  // namespace vm::agents
