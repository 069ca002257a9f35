#include <gtest/gtest.h>

#include <cstdlib>

#include "runner/api/key_checks.h"
#include "support/fakes/api/fake_provider.h"

using vm::Json;
using vm::api::Account;
using vm::api::checkAccount;
using vm::api::ProviderCheckResult;
using vm::testing::FakeProviders;
using vm::testing::LoopbackHttp;
using vm::testing::LoopbackRequest;

namespace {

constexpr std::int64_t kMonthStart = 1796083200000;  // 2026-12-01T00:00:00Z

class KeyChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Checks ignore the environment's proxies; a dead one here proves it.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }

  ProviderCheckResult check(const std::string& provider, Json fields, long timeoutMs = 2000) {
    Account account;
    account.id = "k1";
    account.provider = provider;
    account.label = provider;
    account.fields = std::move(fields);
    return checkAccount(account, fake.context(timeoutMs));
  }

  FakeProviders fake;
};

// The fields that make each provider's checker send requests.
Json fieldsFor(const std::string& provider) {
  if (provider == "custom") return {{"apiKey", "sk-custom-123456"}, {"baseUrl", "PLACEHOLDER"}};
  if (provider == "ollama") return {{"apiKey", "ol-123456789012"}, {"baseUrl", "PLACEHOLDER"}};
  if (provider == "google" || provider == "groq")
    return {{"apiKey", "key-123456789"}, {"probe", "false"}};
  return {{"apiKey", "key-123456789012"}};
}

struct StatusCase {
  int status;
  const char* body;
  const char* expected;  // status for every provider but Google
  const char* google;    // Google's own mapping
  const char* message;   // the message, before a provider's prefix
};

TEST_F(KeyChecks, EveryProviderMapsTheReplyStatus) {
  const StatusCase cases[] = {
      {401, R"({"error":{"message":"bad key"}})", "invalid", "invalid", "bad key"},
      {402, R"({"error":"pay up"})", "quota_exceeded", "error", "pay up"},
      {403, R"({"message":"forbidden"})", "blocked", "blocked", "forbidden"},
      {429, R"({"detail":"slow down"})", "quota_exceeded", "quota_exceeded", "slow down"},
      {500, "<html>oops</html>", "error", "error", "<html>oops</html>"},
      {502, "", "error", "error", "HTTP 502"},
      {204, "", "error", "error", "HTTP 204"},
  };
  for (const auto& provider : vm::api::providerIds()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(provider + " " + std::to_string(c.status));
      fake.answer(c.status, c.body);
      Json fields = fieldsFor(provider);
      if (fields.contains("baseUrl")) fields["baseUrl"] = fake.url() + "/v1";
      auto result = check(provider, fields);
      const std::string expected = provider == "google" ? c.google : c.expected;
      EXPECT_EQ(result.status, expected);
      const bool prefixed = provider == "openai" || provider == "anthropic" || provider == "xai";
      ASSERT_TRUE(result.message);
      EXPECT_EQ(*result.message, (prefixed ? "API key: " : "") + std::string(c.message));
      EXPECT_EQ(result.at, fake.context().nowMs());
    }
  }
}

TEST_F(KeyChecks, SlowOrAbsentProvidersAreUnreachable) {
  for (const auto& provider : vm::api::providerIds()) {
    SCOPED_TRACE(provider);
    fake.route([](const LoopbackRequest&) { return std::nullopt; });
    Json fields = fieldsFor(provider);
    if (fields.contains("baseUrl")) fields["baseUrl"] = fake.url() + "/v1";
    auto result = check(provider, fields, 150);
    EXPECT_EQ(result.status, "unreachable");
    ASSERT_TRUE(result.message);
    EXPECT_EQ(result.message->rfind("Bağlanılamadı: ", 0), 0u) << *result.message;
  }
  // A refused connection as well.
  auto result = check("custom", {{"baseUrl", "http://127.0.0.1:9/v1"}});
  EXPECT_EQ(result.status, "unreachable");
}

TEST_F(KeyChecks, GarbageWithStatus200IsReadAsAnEmptyBody) {
  fake.answer(200, "<html>not json</html>");
  EXPECT_EQ(check("openai", {{"apiKey", "sk-1"}}).status, "ok");
  auto deepseek = check("deepseek", {{"apiKey", "sk-1"}});
  EXPECT_EQ(deepseek.status, "ok");
  EXPECT_FALSE(deepseek.balance);
  auto moonshot = check("moonshot", {{"apiKey", "sk-1"}});
  EXPECT_EQ(moonshot.status, "quota_exceeded");  // no balance read counts as 0
  auto custom = check("custom", {{"baseUrl", fake.url()}});
  EXPECT_EQ(custom.status, "ok");
  ASSERT_TRUE(custom.modelIds);
  EXPECT_TRUE(custom.modelIds->empty());
}

TEST_F(KeyChecks, RefusalsOfMissingFields) {
  const std::pair<const char*, const char*> cases[] = {
      {"openai", "API key veya Admin key gerekli"},
      {"anthropic", "API key veya Admin key gerekli"},
      {"xai", "API key veya Management key gerekli"},
      {"google", "API key gerekli"},
      {"deepseek", "API key gerekli"},
      {"openrouter", "API key gerekli"},
      {"groq", "API key gerekli"},
      {"mistral", "API key gerekli"},
      {"moonshot", "API key gerekli"},
      {"zai", "API key gerekli"},
      {"cerebras", "API key gerekli"},
      {"custom", "Adres gerekli"},
  };
  for (const auto& [provider, text] : cases) {
    auto result = check(provider, {{"label", "x"}});
    EXPECT_EQ(result.status, "error") << provider;
    EXPECT_EQ(result.message.value_or(""), text) << provider;
  }
  EXPECT_TRUE(fake.requests().empty());
  auto unknown = check("acme", Json::object());
  EXPECT_EQ(unknown.status, "error");
  EXPECT_EQ(*unknown.message, "Bilinmeyen provider: acme");
  auto noScheme = check("custom", {{"baseUrl", "127.0.0.1:8000/v1"}});
  EXPECT_EQ(*noScheme.message, "Adres http(s):// ile başlamalı");
  auto xai = check("xai", {{"managementKey", "mk-1"}});
  EXPECT_EQ(*xai.message, "Bakiye için Team ID gerekli (ya da API key de gir)");
}

TEST_F(KeyChecks, OpenAiSpendWithGroupingFallbackAndPaging) {
  fake.route([](const LoopbackRequest& req) -> std::optional<std::string> {
    if (req.target == "/openai/v1/models") return LoopbackHttp::reply(200, R"({"data":[]})");
    if (req.target.find("group_by=line_item") != std::string::npos) {
      return LoopbackHttp::reply(400, R"({"error":{"message":"no grouping"}})");
    }
    if (req.target.find("page=p2") != std::string::npos) {
      return LoopbackHttp::reply(
          200,
          R"({"data":[{"results":[{"amount":{"value":"2.25","currency":"eur"}}]}],"has_more":false})");
    }
    return LoopbackHttp::reply(200,
                               R"({"data":[{"results":[{"amount":{"value":1.5}},{"amount":{}}]},
        {"results":[{"amount":{"value":" 3 "}}]}],"has_more":true,"next_page":"p2"})");
  });
  auto result = check("openai", {{"apiKey", "sk-a"}, {"adminKey", "sk-admin"}});
  EXPECT_EQ(result.status, "ok");
  EXPECT_FALSE(result.message);
  ASSERT_TRUE(result.spend);
  EXPECT_DOUBLE_EQ(result.spend->amount, 6.75);
  EXPECT_EQ(result.spend->currency, "EUR");
  EXPECT_EQ(result.spendPeriodStart, kMonthStart);
  const auto targets = fake.targets();
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[1],
            "GET /openai/v1/organization/costs?start_time=1796083200&bucket_width=1d&limit=31"
            "&group_by=line_item");
  EXPECT_EQ(targets[2],
            "GET /openai/v1/organization/costs?start_time=1796083200&bucket_width=1d&limit=31");
  EXPECT_EQ(targets[3],
            "GET /openai/v1/organization/costs?start_time=1796083200&bucket_width=1d&limit=31"
            "&page=p2");
  EXPECT_TRUE(vm::testing::hasHeader(fake.requests()[1], "Authorization: Bearer sk-admin"));
}

TEST_F(KeyChecks, OpenAiRefusedApiKeyEndsTheCheck) {
  fake.answer(401, R"({"error":{"message":"Incorrect API key"}})");
  auto result = check("openai", {{"apiKey", "sk-a"}, {"adminKey", "sk-admin"}});
  EXPECT_EQ(result.status, "invalid");
  EXPECT_EQ(*result.message, "API key: Incorrect API key");
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(KeyChecks, OpenAiLaterPageFailureAndEndlessPaging) {
  fake.route([](const LoopbackRequest& req) -> std::optional<std::string> {
    if (req.target.find("page=") != std::string::npos) {
      return LoopbackHttp::reply(400, R"({"error":{"message":"bad page"}})");
    }
    return LoopbackHttp::reply(200, R"({"data":[],"has_more":true,"next_page":"n"})");
  });
  auto failed = check("openai", {{"adminKey", "sk-admin"}});
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(*failed.message, "Admin key: bad page");

  // A provider that always says "more" with the same cursor is read once per cursor.
  fake.answer(
      200, R"({"data":[{"results":[{"amount":{"value":1}}]}],"has_more":true,"next_page":"same"})");
  auto repeated = check("openai", {{"adminKey", "sk-admin"}});
  EXPECT_EQ(repeated.status, "ok");
  EXPECT_DOUBLE_EQ(repeated.spend->amount, 2);
  EXPECT_TRUE(repeated.message);

  // New cursors forever: bounded.
  auto counter = std::make_shared<std::atomic<int>>(0);
  fake.route([counter](const LoopbackRequest&) -> std::optional<std::string> {
    return LoopbackHttp::reply(
        200, R"({"data":[],"has_more":true,"next_page":"c)" + std::to_string(++*counter) + "\"}");
  });
  const auto before = fake.requests().size();
  auto endless = check("openai", {{"adminKey", "sk-admin"}});
  EXPECT_EQ(endless.status, "ok");
  EXPECT_EQ(fake.requests().size() - before, static_cast<std::size_t>(vm::api::kMaxCostPages));
  ASSERT_TRUE(endless.message);
}

TEST_F(KeyChecks, AnthropicCostReportInCents) {
  fake.route([](const LoopbackRequest& req) -> std::optional<std::string> {
    if (req.target == "/anthropic/v1/models?limit=100") return LoopbackHttp::reply(200, "{}");
    return LoopbackHttp::reply(
        200, R"({"data":[{"results":[{"amount":"1234.5"},{"amount":66}]}],"has_more":false})");
  });
  auto result = check("anthropic", {{"apiKey", "a-1"}, {"adminKey", "a-admin"}});
  EXPECT_EQ(result.status, "ok");
  EXPECT_DOUBLE_EQ(result.spend->amount, 13.005);
  EXPECT_EQ(result.spend->currency, "USD");
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target,
            "/anthropic/v1/organizations/cost_report?starting_at=2026-12-01T00%3A00%3A00.000Z"
            "&bucket_width=1d&limit=31&group_by%5B%5D=description");
  EXPECT_TRUE(vm::testing::hasHeader(reqs[1], "x-api-key: a-admin"));
  EXPECT_TRUE(vm::testing::hasHeader(reqs[1], "anthropic-version: 2023-06-01"));
}

TEST_F(KeyChecks, GoogleFailuresAndProbe) {
  fake.answer(
      400,
      R"({"error":{"message":"API key not valid","details":[{"@type":"x","reason":"API_KEY_INVALID"}]}})");
  auto invalid = check("google", {{"apiKey", "g-1"}});
  EXPECT_EQ(invalid.status, "invalid");
  EXPECT_EQ(*invalid.message, "API key not valid");

  fake.route([](const LoopbackRequest& req) -> std::optional<std::string> {
    if (req.method == "GET") return LoopbackHttp::reply(200, "{}");
    return LoopbackHttp::reply(429, R"({"error":{"message":"quota","details":[
      {"@type":"type.googleapis.com/google.rpc.QuotaFailure","violations":[
        {"quotaId":"GenerateRequestsPerDayPerProjectPerModel-FreeTier","quotaDimensions":{"model":"gemini-x"}},
        {"quotaMetric":"generate_content_input_token_count","quotaId":"InputTokensPerMinute"}]}]}})");
  });
  auto quota = check("google", {{"apiKey", "g-1"}, {"probeModel", "models/gemini x"}});
  EXPECT_EQ(quota.status, "quota_exceeded");
  EXPECT_EQ(*quota.message,
            "Kota doldu: Günlük istek kotası (free tier) · gemini-x, Dakikalık input token kotası");
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].target, "/google/v1beta/models?pageSize=1000");
  EXPECT_EQ(reqs[2].target, "/google/v1beta/models/gemini%20x:generateContent");
  EXPECT_EQ(
      reqs[2].body,
      R"({"contents":[{"parts":[{"text":"ping"}]}],"generationConfig":{"maxOutputTokens":1}})");
  EXPECT_TRUE(vm::testing::hasHeader(reqs[2], "x-goog-api-key: g-1"));

  fake.answer(200, "{}");
  const auto before = fake.requests().size();
  EXPECT_EQ(check("google", {{"apiKey", "g-1"}, {"probe", "false"}}).status, "ok");
  EXPECT_EQ(fake.requests().size() - before, 1u);
  EXPECT_EQ(check("google", {{"apiKey", "g-1"}}).status, "ok");
  EXPECT_EQ(fake.requests().back().target,
            "/google/v1beta/models/gemini-2.5-flash-lite:generateContent");
}

TEST(QuotaLabel, ReadsTheQuotaId) {
  EXPECT_EQ(vm::api::quotaLabel("GenerateRequestsPerDayPerProjectPerModel-FreeTier"),
            "Günlük istek kotası (free tier)");
  EXPECT_EQ(vm::api::quotaLabel("Kota"), "istek kotası");
  EXPECT_EQ(vm::api::quotaLabel("TokensPerHour"), "Saatlik token kotası");
}

TEST_F(KeyChecks, DeepSeekBalance) {
  fake.answer(200, R"({"is_available":true,"balance_infos":[
      {"currency":"CNY","total_balance":"100.00"},{"currency":"USD","total_balance":"12.50"}]})");
  auto result = check("deepseek", {{"apiKey", "d-1"}});
  EXPECT_EQ(result.status, "ok");
  EXPECT_DOUBLE_EQ(result.balance->amount, 12.5);
  EXPECT_EQ(result.balance->currency, "USD");
  EXPECT_TRUE(vm::testing::hasHeader(fake.requests()[0], "Accept: application/json"));
  fake.answer(200,
              R"({"is_available":false,"balance_infos":[{"currency":"CNY","total_balance":"0"}]})");
  auto empty = check("deepseek", {{"apiKey", "d-1"}});
  EXPECT_EQ(empty.status, "quota_exceeded");
  EXPECT_EQ(*empty.message, "Bakiye yetersiz, API çağrıları reddedilecek");
  EXPECT_EQ(empty.balance->currency, "CNY");
}

TEST_F(KeyChecks, XaiKeyStatesAndBalance) {
  fake.route([](const LoopbackRequest& req) -> std::optional<std::string> {
    if (req.target == "/xai/v1/api-key") {
      return LoopbackHttp::reply(
          200, R"({"team_id":"team 1","api_key_disabled":true,"api_key_blocked":true})");
    }
    return LoopbackHttp::reply(200, R"({"total":{"val":"-2550"}})");
  });
  auto result = check("xai", {{"apiKey", "x-1"}, {"managementKey", "x-m"}});
  EXPECT_EQ(result.status, "blocked");
  EXPECT_EQ(*result.message, "API key devre dışı");
  EXPECT_DOUBLE_EQ(result.balance->amount, 25.5);
  EXPECT_EQ(fake.requests()[1].target, "/xai-management/v1/billing/teams/team%201/prepaid/balance");
  EXPECT_TRUE(vm::testing::hasHeader(fake.requests()[1], "Authorization: Bearer x-m"));

  fake.answer(403, R"({"error":"no"})");
  auto refused = check("xai", {{"managementKey", "x-m"}, {"teamId", " t2 "}});
  EXPECT_EQ(refused.status, "blocked");
  EXPECT_EQ(*refused.message, "Management key: no");
  EXPECT_EQ(fake.requests().back().target, "/xai-management/v1/billing/teams/t2/prepaid/balance");
}

TEST_F(KeyChecks, OpenRouterRules) {
  auto routes = [this](std::string key, int creditStatus, std::string credits) {
    fake.route([=](const LoopbackRequest& req) -> std::optional<std::string> {
      if (req.target == "/openrouter/api/v1/key") return LoopbackHttp::reply(200, key);
      return LoopbackHttp::reply(creditStatus, credits);
    });
  };
  routes(R"({"data":{"limit_remaining":0,"usage_monthly":"4.5"}})", 200,
         R"({"data":{"total_credits":10,"total_usage":2}})");
  auto limit = check("openrouter", {{"apiKey", "or-1"}});
  EXPECT_EQ(limit.status, "quota_exceeded");
  EXPECT_EQ(*limit.message, "Key harcama limiti doldu");
  EXPECT_DOUBLE_EQ(limit.balance->amount, 8);
  EXPECT_DOUBLE_EQ(limit.spend->amount, 4.5);

  routes(R"({"data":{"is_free_tier":true,"usage":0}})", 200,
         R"({"data":{"total_credits":0,"total_usage":0}})");
  EXPECT_EQ(check("openrouter", {{"apiKey", "or-1"}}).status, "ok");

  routes(R"({"data":{"limit_remaining":"3"}})", 500, "boom");
  auto fallback = check("openrouter", {{"apiKey", "or-1"}});
  EXPECT_EQ(fallback.status, "ok");
  EXPECT_DOUBLE_EQ(fallback.balance->amount, 3);

  routes(R"({"data":{}})", 200, R"({"data":{"total_credits":5,"total_usage":5}})");
  auto spent = check("openrouter", {{"apiKey", "or-1"}});
  EXPECT_EQ(spent.status, "quota_exceeded");
  EXPECT_EQ(*spent.message, "Kredi bitti");
}

TEST_F(KeyChecks, MoonshotRegionsAndEmptyBalance) {
  fake.answer(200, R"({"data":{"available_balance":0}})");
  auto global = check("moonshot", {{"apiKey", "m-1"}});
  EXPECT_EQ(global.status, "quota_exceeded");
  EXPECT_EQ(*global.message, "Bakiye bitti, inference çağrıları engellenir");
  EXPECT_DOUBLE_EQ(global.balance->amount, 0);
  EXPECT_EQ(global.balance->currency, "USD");
  fake.answer(200, R"({"data":{"available_balance":"7.5"}})");
  auto cn = check("moonshot", {{"apiKey", "m-1"}, {"region", "cn"}});
  EXPECT_EQ(cn.status, "ok");
  EXPECT_EQ(cn.balance->currency, "CNY");
  EXPECT_EQ(fake.requests().back().target, "/moonshot-cn/v1/users/me/balance");
}

TEST_F(KeyChecks, OpenAiCompatibleModelListsAndPaths) {
  Json data = Json::array();
  for (int i = 0; i < 600; ++i) data.push_back({{"id", "m" + std::to_string(i)}});
  data.push_back({{"name", "no id"}});
  fake.answer(200, vm::json::dump({{"data", data}}));
  auto custom = check("custom", {{"baseUrl", fake.url() + "/v1///"}});
  EXPECT_EQ(custom.status, "ok");
  EXPECT_EQ(custom.modelIds->size(), 500u);
  EXPECT_EQ(fake.requests().back().target, "/v1/models");
  EXPECT_EQ(fake.requests().back().headers.find("Authorization"), std::string::npos);
  check("zai", {{"apiKey", "z-1"}, {"endpoint", "coding"}});
  EXPECT_EQ(fake.requests().back().target, "/zai/api/coding/paas/v4/models");
  check("zai", {{"apiKey", "z-1"}});
  EXPECT_EQ(fake.requests().back().target, "/zai/api/paas/v4/models");
  check("cerebras", {{"apiKey", "c-1"}});
  EXPECT_EQ(fake.requests().back().target, "/cerebras/v1/models");
  check("ollama", Json::object());
  EXPECT_EQ(fake.requests().back().target, "/ollama/api/tags");
  EXPECT_EQ(fake.requests().back().headers.find("Authorization"), std::string::npos);
}

TEST_F(KeyChecks, GroqProbe) {
  fake.answer(200, "{}");
  EXPECT_EQ(check("groq", {{"apiKey", "gq-1"}}).status, "ok");
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/groq/openai/v1/models");
  EXPECT_EQ(reqs[1].target, "/groq/openai/v1/chat/completions");
  EXPECT_EQ(
      reqs[1].body,
      R"({"model":"llama-3.1-8b-instant","messages":[{"role":"user","content":"ping"}],"max_tokens":1})");
}

TEST_F(KeyChecks, RedirectsKeepKeysAtHome) {
  FakeProviders elsewhere;
  elsewhere.answer(200, R"({"data":[]})");
  fake.answer(302, "", "Location: " + elsewhere.url() + "/v1/models\r\n");
  auto keyed = check("mistral", {{"apiKey", "ms-secret-1234"}});
  EXPECT_EQ(keyed.status, "error");
  EXPECT_NE(keyed.message->find("yönlendirme"), std::string::npos);
  EXPECT_TRUE(elsewhere.requests().empty());

  // Without a key the redirect is followed; within one origin it is followed with the key.
  auto open = check("custom", {{"baseUrl", fake.url()}});
  EXPECT_EQ(open.status, "ok");
  EXPECT_EQ(elsewhere.requests().size(), 1u);
  fake.route([](const LoopbackRequest& req) -> std::optional<std::string> {
    if (req.target == "/mistral/v1/models") return LoopbackHttp::redirect(307, "/moved");
    return LoopbackHttp::reply(200, "{}");
  });
  EXPECT_EQ(check("mistral", {{"apiKey", "ms-secret-1234"}}).status, "ok");
  EXPECT_TRUE(
      vm::testing::hasHeader(fake.requests().back(), "Authorization: Bearer ms-secret-1234"));
}

TEST_F(KeyChecks, HugeRepliesAreCut) {
  fake.answer(200, std::string(vm::api::kMaxReplyBytes + 10, ' '));
  auto result = check("mistral", {{"apiKey", "ms-1"}});
  EXPECT_EQ(result.status, "error");
  EXPECT_NE(result.message->find("çok büyük"), std::string::npos);
}

TEST(KeyCheckHelpers, ErrorMessagePicking) {
  auto msg = [](int status, std::string text) {
    vm::api::CheckReply reply;
    reply.status = status;
    reply.text = text;
    if (!text.empty()) reply.body = vm::json::parse(text);
    return vm::api::errorMessage(reply);
  };
  EXPECT_EQ(msg(400, R"({"error":{"message":null,"msg":"m2"}})"), "m2");
  EXPECT_EQ(msg(400, R"({"error":{"code":1},"message":"top"})"), "top");
  EXPECT_EQ(msg(400, R"({"message":0,"detail":"d"})"), R"({"message":0,"detail":"d"})");
  EXPECT_EQ(msg(400, R"({"detail":[{"loc":1},"x"]})"), "[object Object],x");
  EXPECT_EQ(msg(400, R"({"error":""})"), R"({"error":""})");
  EXPECT_EQ(msg(400, std::string(300, 'x')), std::string(200, 'x'));
  EXPECT_EQ(msg(503, ""), "HTTP 503");
}

TEST(KeyCheckHelpers, MonthStartIsUtc) {
  EXPECT_EQ(vm::api::monthStart(kMonthStart), kMonthStart);
  EXPECT_EQ(vm::api::monthStart(kMonthStart - 1), kMonthStart - 30LL * 86400000);
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  EXPECT_EQ(vm::api::monthStart(kMonthStart + 3600000), kMonthStart);
}

TEST(KeyCheckHelpers, TestBaseAcceptsOnlyLoopback) {
  EXPECT_TRUE(vm::api::hostsUnder("http://127.0.0.1:8080"));
  EXPECT_TRUE(vm::api::hostsUnder("http://[::1]:8080/x/"));
  EXPECT_EQ(vm::api::hostsUnder("http://localhost:1/")->openai, "http://localhost:1/openai");
  EXPECT_FALSE(vm::api::hostsUnder("https://evil.example"));
  EXPECT_FALSE(vm::api::hostsUnder("http://127.0.0.1.evil.example"));
  EXPECT_FALSE(vm::api::hostsUnder("ftp://127.0.0.1"));
}

}  // namespace
