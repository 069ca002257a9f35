// Plan quotas of the signed-in CLIs from login fixtures and a loopback usage endpoint: windows,
// plans, statuses and their texts, garbage and silent endpoints, and where requests may go.
#include <gtest/gtest.h>

#include <chrono>

#include "common/text/json.h"
#include "runner/agents/quota.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace vm::agents {
namespace {

using namespace std::chrono_literals;
using vm::test::TempDir;
using vm::testing::LoopbackHttp;

// 2026-01-01T00:00:00Z
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
constexpr std::int64_t kNowMs = 1767225600000;

class Quota : public ::testing::Test {
 protected:
  Quota() {
    options_.env = vm::proc::Env{};
    options_.home = (dir_ / "home").string();
    options_.now = [] { return kNow; };
    options_.claudeOrigin = server_.url();
    options_.codexOrigin = server_.url();
    options_.timeout = 1500ms;
  }
  void claudeLogin(Json oauth) {
    dir_.write("home/.claude/.credentials.json", vm::json::dump({{"claudeAiOauth", oauth}}));
  }
  static Json validOauth(Json extra = Json::object()) {
    Json o = {{"accessToken", "sk-ant-oat-gizli"}, {"expiresAt", kNowMs + 3600000}};
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
  }
  std::string header(const std::string& name) const {
    const std::string headers = server_.requests().back().headers;  // requests() is a copy
    const auto at = headers.find(name + ": ");
    if (at == std::string::npos) return "(yok)";
    const auto start = at + name.size() + 2;
    return headers.substr(start, headers.find("\r\n", start) - start);
  }

  TempDir dir_;
  LoopbackHttp server_;
  QuotaReadOptions options_;
};

TEST_F(Quota, ClaudeWindowsAndPlan) {
  claudeLogin(
      validOauth({{"rateLimitTier", "default_claude_max_20x"}, {"subscriptionType", "max"}}));
  server_.respond(200, R"j({
    "five_hour": {"utilization": 130, "resets_at": "2026-01-01T05:00:00.123456+00:00"},
    "seven_day": {"utilization": -5, "resets_at": 1767830400},
    "seven_day_opus": {"utilization": null, "resets_at": null},
    "seven_day_sonnet": {"utilization": "12.5", "resets_at": 1767830400000},
    "limits": [
      {"kind": "weekly_scoped", "percent": 40, "scope": {"model": {"display_name": "Sonnet"}}},
      {"kind": "weekly_scoped", "percent": "7", "resets_at": "garip",
       "scope": {"model": {"display_name": "Claude Opus 4.1 (yeni)"}}},
      {"kind": "daily", "percent": 1, "scope": {"model": {"display_name": "X"}}},
      {"kind": "weekly_scoped", "percent": 1, "scope": {"model": {"display_name": ""}}}
    ]})j");
  const Json r = readClaudeQuota(options_);
  EXPECT_EQ(
      vm::json::dump(r),
      R"j({"status":"ok","plan":"Max 20x","windows":[)j"
      R"j({"id":"five_hour","label":"5 saatlik","usedPercent":100,"resetsAt":"2026-01-01T05:00:00.123Z","windowMinutes":300},)j"
      R"j({"id":"seven_day","label":"Haftalık","usedPercent":0,"resetsAt":"2026-01-08T00:00:00.000Z","windowMinutes":10080},)j"
      R"j({"id":"seven_day_sonnet","label":"Haftalık · Sonnet","usedPercent":12.5,"resetsAt":"2026-01-08T00:00:00.000Z","windowMinutes":10080},)j"
      R"j({"id":"weekly_claude_opus_4_1_yeni_","label":"Haftalık · Claude Opus 4.1 (yeni)","usedPercent":7,"resetsAt":null,"windowMinutes":10080}]})j");
  const auto req = server_.requests().back();
  EXPECT_EQ(req.requestLine, "GET /api/oauth/usage HTTP/1.1");
  EXPECT_EQ(header("authorization"), "Bearer sk-ant-oat-gizli");
  EXPECT_EQ(header("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(header("user-agent"), "velmoran-node");
}

TEST_F(Quota, ClaudeStatuses) {
  const std::string no = "Claude Code giriş dosyası bulunamadı (macOS Keychain desteklenmiyor).";
  EXPECT_EQ(
      readClaudeQuota(options_),
      (Json{
          {"status", "no_token"}, {"plan", nullptr}, {"windows", Json::array()}, {"detail", no}}));
  dir_.write("home/.claude/.credentials.json", "{bozuk");
  EXPECT_EQ(readClaudeQuota(options_)["status"], "no_token");
  claudeLogin({{"accessToken", 5}});
  EXPECT_EQ(readClaudeQuota(options_)["status"], "no_token");
  // Expiring within 30 s counts as expired, without asking the endpoint.
  claudeLogin(validOauth({{"expiresAt", kNowMs + 10000}, {"subscriptionType", "PRO"}}));
  EXPECT_EQ(readClaudeQuota(options_),
            (Json{{"status", "expired"},
                  {"plan", "Pro"},
                  {"windows", Json::array()},
                  {"detail", "Claude girişi süresi dolmuş; claude bir kez açılınca yenilenir."}}));
  EXPECT_TRUE(server_.requests().empty());

  claudeLogin(validOauth({{"subscriptionType", "team"}}));
  struct Case {
    std::string reply;
    std::string status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {LoopbackHttp::reply(401, "{}"), "expired",
       "Sağlayıcı girişi reddetti; CLI bir kez açılınca yenilenir."},
      {LoopbackHttp::reply(403, "{}"), "expired",
       "Sağlayıcı girişi reddetti; CLI bir kez açılınca yenilenir."},
      {LoopbackHttp::reply(429, "{}"), "rate_limited", "Kullanım ucu şu an yoğun."},
      {LoopbackHttp::reply(500, "{}"), "error", "kullanım ucu 500 döndü"},
      // A redirect is not followed, whereever it points.
      {LoopbackHttp::redirect(302, "http://127.0.0.1:1/x"), "error", "kullanım ucu 302 döndü"},
      {LoopbackHttp::reply(200, "<html>değil</html>"), "error",
       "Sağlayıcı bu hesap için kota penceresi döndürmedi."},
      {LoopbackHttp::reply(200, R"j({"five_hour":{"utilization":"yok"},"limits":"x"})j"), "error",
       "Sağlayıcı bu hesap için kota penceresi döndürmedi."},
      {LoopbackHttp::reply(200, "[1,2]"), "error",
       "Sağlayıcı bu hesap için kota penceresi döndürmedi."},
  };
  for (const auto& c : cases) {
    LoopbackHttp server([&](const vm::testing::LoopbackRequest&) { return c.reply; });
    options_.claudeOrigin = server.url();
    const Json r = readClaudeQuota(options_);
    EXPECT_EQ(r, (Json{{"status", c.status},
                       {"plan", "Team"},
                       {"windows", Json::array()},
                       {"detail", c.detail}}))
        << c.reply;
  }
}

// An endpoint that never answers ends in the time limit; one that is not there at once.
TEST_F(Quota, SilentOrMissingEndpoint) {
  claudeLogin(validOauth());
  server_.hang();
  Json r = readClaudeQuota(options_);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["detail"].get<std::string>().rfind("kullanım ucu erişilemedi: ", 0), 0u) << r;
  EXPECT_EQ(r.dump().find("gizli"), std::string::npos);
  options_.claudeOrigin = "http://127.0.0.1:1";
  r = readClaudeQuota(options_);
  EXPECT_EQ(r["detail"].get<std::string>().rfind("kullanım ucu erişilemedi: ", 0), 0u) << r;
}

// The token goes to the providers' hosts only: an origin other than loopback is refused unread.
TEST_F(Quota, OnlyTheProvidersOrLoopback) {
  claudeLogin(validOauth());
  for (const char* origin : {"http://example.com", "https://127.0.0.1.evil.test:1",
                             "http://127.0.0.1:1@evil.test", "file:///etc"}) {
    options_.claudeOrigin = origin;
    const Json r = readClaudeQuota(options_);
    EXPECT_EQ(r["detail"], std::string("kullanım ucu adresi geçersiz: ") + origin);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Quota, CodexWindowsAndPlan) {
  EXPECT_EQ(readCodexQuota(options_)["detail"], "Codex giriş dosyası bulunamadı (codex login).");
  dir_.write("home/.codex/auth.json", R"j({"OPENAI_API_KEY":"sk-x","tokens":null})j");
  EXPECT_EQ(readCodexQuota(options_),
            (Json{{"status", "no_token"},
                  {"plan", nullptr},
                  {"windows", Json::array()},
                  {"detail",
                   "Codex API anahtarıyla girili; plan sınırı yok (ChatGPT ile giriş yapınca "
                   "görünür)."}}));
  dir_.write("home/.codex/auth.json",
             R"j({"tokens":{"access_token":"eyJ-gizli","account_id":"acc-1"}})j");
  server_.respond(200, R"j({"plan_type":"plusTeam","rate_limit":{
      "secondary_window":{"used_percent":61.5,"reset_at":1767830400},
      "primary_window":{"used_percent":12,"limit_window_seconds":18000,"reset_after_seconds":90}}})j");
  EXPECT_EQ(
      vm::json::dump(readCodexQuota(options_)),
      R"j({"status":"ok","plan":"PlusTeam","windows":[)j"
      R"j({"id":"session","label":"5 saatlik","usedPercent":12,"resetsAt":"2026-01-01T00:01:30.000Z","windowMinutes":300},)j"
      R"j({"id":"weekly","label":"Haftalık","usedPercent":61.5,"resetsAt":"2026-01-08T00:00:00.000Z","windowMinutes":10080}]})j");
  EXPECT_EQ(server_.requests().back().requestLine, "GET /backend-api/wham/usage HTTP/1.1");
  EXPECT_EQ(header("authorization"), "Bearer eyJ-gizli");
  EXPECT_EQ(header("user-agent"), "codex-cli");
  EXPECT_EQ(header("chatgpt-account-id"), "acc-1");

  // A long primary window is weekly; a failure's plan is null.
  server_.respond(200, R"j({"rate_limit":{"primary_window":{"used_percent":"3",)j"
                       R"j("limit_window_seconds":604800}}})j");
  EXPECT_EQ(readCodexQuota(options_)["windows"][0]["id"], "weekly");
  server_.respond(429, "{}");
  EXPECT_EQ(readCodexQuota(options_)["plan"], nullptr);
  dir_.write("home/.codex/auth.json", R"j({"tokens":{"access_token":"t"}})j");
  server_.respond(
      200, R"j({"rate_limit":{"primary_window":{"used_percent":1,"limit_window_seconds":5400}}})j");
  const Json one = readCodexQuota(options_);
  EXPECT_EQ(one["windows"][0]["label"], "2 saatlik");  // 90 minutes: 1.5 h rounds up
  EXPECT_EQ(header("chatgpt-account-id"), "(yok)");
}

TEST_F(Quota, OnlySignedInClaudeAndCodexInThatOrder) {
  using vm::office::DetectedCli;
  dir_.write("conf/.credentials.json", vm::json::dump({{"claudeAiOauth", validOauth()}}));
  options_.env = vm::proc::Env{{"CLAUDE_CONFIG_DIR", (dir_ / "conf").string()}};
  server_.respond(200, R"j({"five_hour":{"utilization":1}})j");
  const std::vector<DetectedCli> clis = {{"pi", "1", true, {}},
                                         {"codex", "1", true, {}},
                                         {"agy", "1", true, {}},
                                         {"claude", "2", true, {}},
                                         {"api", "1", true, {}}};
  const auto items = readCliQuotas(clis, options_);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(vm::json::dump(items[0]).substr(0, 30), R"j({"cli":"claude","status":"ok",)j");
  EXPECT_EQ(items[1]["cli"], "codex");
  EXPECT_EQ(items[1]["status"], "no_token");
  const auto one = readCliQuotas({{"claude", "2", false, {}}, {"codex", "1", true, {}}}, options_);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["cli"], "codex");
  EXPECT_TRUE(readCliQuotas({{"agy", "1", true, {}}}, options_).empty());
}

TEST(QuotaTime, SecondsMillisAndTexts) {
  struct Case {
    Json in;
    Json out;
  };
  const std::vector<Case> cases = {
      {1767225600, "2026-01-01T00:00:00.000Z"},
      {1767225600000, "2026-01-01T00:00:00.000Z"},
      {"1767225600", "2026-01-01T00:00:00.000Z"},  // digits are a number, not a date
      {1767225600.5, "2026-01-01T00:00:00.500Z"},
      {"2026-01-01T03:00:00+03:00", "2026-01-01T00:00:00.000Z"},
      {"2026-03-01", "2026-03-01T00:00:00.000Z"},
      {"2026-01-01 00:00:00.5Z", "2026-01-01T00:00:00.500Z"},
      {"dün", nullptr},
      {"", nullptr},
      {0, nullptr},
      {-5, nullptr},
      {nullptr, nullptr},
      {true, nullptr},
      {1e300, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(quotaTime(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vm::agents
