// The checkers that read one reply or two: balances, model lists and probes.
#include "common/text/jstext.h"
#include "runner/api/key_checks_impl.h"

namespace vm::api::detail {
namespace {

std::string requireApiKey(const Checker& c) {
  std::string key = c.field("apiKey");
  if (key.empty()) throw CheckRefusal("API key gerekli");
  return key;
}

constexpr std::size_t kMaxModelIds = 500;

}  // namespace

ProviderCheckResult checkOpenAiCompatible(const Checker& c, std::string base,
                                          const std::string& key) {
  base = trimTrailingSlashes(std::move(base));
  if (base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0) {
    throw CheckRefusal("Adres http(s):// ile başlamalı");
  }
  http::Headers headers = {{"Accept", "application/json"}};
  if (!key.empty()) headers.emplace_back("Authorization", bearer(key));
  CheckReply reply = c.get(base + "/models", std::move(headers));
  if (reply.status != 200) return c.failure(reply);
  ProviderCheckResult result = c.ok();
  std::vector<std::string> ids;
  const Json* data = member(reply.body ? &*reply.body : nullptr, "data");
  if (data && data->is_array()) {
    for (const auto& entry : *data) {
      const Json* id = member(&entry, "id");
      if (!id || !id->is_string()) continue;
      ids.push_back(id->get<std::string>());
      if (ids.size() == kMaxModelIds) break;
    }
  }
  result.modelIds = std::move(ids);
  return result;
}

ProviderCheckResult checkDeepSeek(const Checker& c) {
  const std::string key = requireApiKey(c);
  CheckReply reply = c.get(c.hosts().deepseek + "/user/balance",
                           {{"Authorization", bearer(key)}, {"Accept", "application/json"}});
  if (reply.status != 200) return c.failure(reply);
  const Json* body = reply.body ? &*reply.body : nullptr;
  ProviderCheckResult result = c.ok();
  const Json* infos = member(body, "balance_infos");
  if (infos && infos->is_array() && !infos->empty()) {
    const Json* chosen = &(*infos)[0];
    for (const auto& info : *infos) {
      const Json* currency = member(&info, "currency");
      if (currency && currency->is_string() && currency->get<std::string>() == "USD") {
        chosen = &info;
        break;
      }
    }
    const Json* currency = member(chosen, "currency");
    result.balance = Money{toNumber(member(chosen, "total_balance")),
                           present(currency) ? jsString(*currency) : std::string()};
  }
  const Json* available = member(body, "is_available");
  if (available && available->is_boolean() && !available->get<bool>()) {
    result.status = "quota_exceeded";
    result.message = "Bakiye yetersiz, API çağrıları reddedilecek";
  }
  return result;
}

ProviderCheckResult checkOllama(const Checker& c) {
  std::string base = c.field("baseUrl");
  base = base.empty() ? c.hosts().ollama : trimTrailingSlashes(std::move(base));
  http::Headers headers;
  const std::string key = c.field("apiKey");
  if (!key.empty()) headers.emplace_back("Authorization", bearer(key));
  CheckReply reply = c.get(base + "/api/tags", std::move(headers), 8000);
  if (reply.status != 200) return c.failure(reply);
  return c.ok();
}

ProviderCheckResult checkOpenRouter(const Checker& c) {
  const std::string key = requireApiKey(c);
  const std::string& host = c.hosts().openrouter;
  CheckReply reply = c.get(host + "/api/v1/key", {{"Authorization", bearer(key)}});
  if (reply.status != 200) return c.failure(reply);
  const Json empty = Json::object();
  const Json* data = member(reply.body ? &*reply.body : nullptr, "data");
  if (!present(data)) data = &empty;
  ProviderCheckResult result = c.ok();
  const std::int64_t start = monthStart(c.now());
  const Json* usage = member(data, "usage_monthly");
  if (!present(usage)) usage = member(data, "usage");
  if (present(usage)) {
    result.spend = Money{toNumber(usage), "USD"};
    result.spendPeriodStart = start;
  }
  std::optional<CheckReply> credits;
  try {
    credits = c.get(host + "/api/v1/credits", {{"Authorization", bearer(key)}});
  } catch (...) {
    // The credits are extra: the key's own reply already told whether it works.
  }
  const Json* creditData = credits && credits->status == 200
                               ? member(credits->body ? &*credits->body : nullptr, "data")
                               : nullptr;
  const Json* limitRemaining = member(data, "limit_remaining");
  if (present(creditData)) {
    result.balance = Money{toNumber(member(creditData, "total_credits")) -
                               toNumber(member(creditData, "total_usage")) + 0.0,
                           "USD"};
  } else if (present(limitRemaining)) {
    result.balance = Money{toNumber(limitRemaining), "USD"};
  }
  if (present(limitRemaining) && toNumber(limitRemaining) <= 0) {
    result.status = "quota_exceeded";
    result.message = "Key harcama limiti doldu";
  } else if (result.balance && result.balance->amount <= 0 &&
             !isTrue(member(data, "is_free_tier"))) {
    result.status = "quota_exceeded";
    result.message = "Kredi bitti";
  }
  return result;
}

ProviderCheckResult checkGroq(const Checker& c) {
  const std::string key = requireApiKey(c);
  const std::string& host = c.hosts().groq;
  const http::Headers headers = {{"Authorization", bearer(key)},
                                 {"Content-Type", "application/json"}};
  CheckReply models = c.get(host + "/openai/v1/models", headers);
  if (models.status != 200) return c.failure(models);
  if (c.field("probe") != "false") {
    std::string model = c.field("probeModel");
    if (model.empty()) model = "llama-3.1-8b-instant";
    Json body = {{"model", model},
                 {"messages", Json::array({{{"role", "user"}, {"content", "ping"}}})},
                 {"max_tokens", 1}};
    CheckReply probe = c.post(host + "/openai/v1/chat/completions", headers, json::dump(body));
    if (probe.status != 200) return c.failure(probe);
  }
  return c.ok();
}

ProviderCheckResult checkMistral(const Checker& c) {
  const std::string key = requireApiKey(c);
  CheckReply reply = c.get(c.hosts().mistral + "/v1/models", {{"Authorization", bearer(key)}});
  if (reply.status != 200) return c.failure(reply);
  return c.ok();
}

ProviderCheckResult checkMoonshot(const Checker& c) {
  const std::string key = requireApiKey(c);
  const bool cn = c.field("region") == "cn";
  const std::string& host = cn ? c.hosts().moonshotCn : c.hosts().moonshotGlobal;
  CheckReply reply = c.get(host + "/v1/users/me/balance", {{"Authorization", bearer(key)}});
  if (reply.status != 200) return c.failure(reply);
  const Json* data = member(reply.body ? &*reply.body : nullptr, "data");
  ProviderCheckResult result = c.ok();
  result.balance = Money{toNumber(member(data, "available_balance")), cn ? "CNY" : "USD"};
  if (result.balance->amount <= 0) {
    result.status = "quota_exceeded";
    result.message = "Bakiye bitti, inference çağrıları engellenir";
  }
  return result;
}

ProviderCheckResult checkZai(const Checker& c) {
  const std::string key = requireApiKey(c);
  const char* path = c.field("endpoint") == "coding" ? "/api/coding/paas/v4" : "/api/paas/v4";
  return checkOpenAiCompatible(c, c.hosts().zai + path, key);
}

ProviderCheckResult checkCerebras(const Checker& c) {
  const std::string key = requireApiKey(c);
  return checkOpenAiCompatible(c, c.hosts().cerebras + "/v1", key);
}

ProviderCheckResult checkCustom(const Checker& c) {
  const std::string base = c.field("baseUrl");
  if (base.empty()) throw CheckRefusal("Adres gerekli");
  return checkOpenAiCompatible(c, base, c.field("apiKey"));
}

}  // namespace vm::api::detail
