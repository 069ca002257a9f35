// `checkAccount` and the checkers that read spend (OpenAI, Anthropic), quotas (Google) or two
// keys (xAI). The simpler checkers are in key_checks_simple.cpp.
#include "runner/api/key_checks.h"

#include <cctype>
#include <set>

#include "common/text/jstext.h"
#include "runner/api/key_checks_impl.h"

namespace vm::api {
namespace detail {
namespace {

struct CostPages {
  double total = 0;
  std::string currency = "USD";
  bool truncated = false;
  std::optional<CheckReply> failed;
};

// Reads a cost report page by page. `ask` asks for one page (the cursor is empty for the first;
// `grouped` says whether grouping is on); `add` sums one page's body. A 400 on the first grouped
// page turns grouping off. Paging stops at kMaxCostPages pages or at a cursor seen before, so a
// provider that keeps answering `has_more` cannot hold the check (and the key) forever.
template <class Ask, class Add>
CostPages readCostPages(Ask ask, Add add) {
  CostPages pages;
  bool grouped = true;
  std::string cursor;
  std::set<std::string> seen;
  for (int page = 0;; ++page) {
    if (page >= kMaxCostPages) {
      pages.truncated = true;
      return pages;
    }
    CheckReply reply = ask(cursor, grouped);
    if (page == 0 && grouped && reply.status == 400) {
      grouped = false;
      reply = ask(cursor, grouped);
    }
    if (reply.status != 200) {
      pages.failed = std::move(reply);
      return pages;
    }
    const Json* body = reply.body ? &*reply.body : nullptr;
    add(body, pages);
    const Json* next = member(body, "next_page");
    if (!isTrue(member(body, "has_more")) || !present(next)) return pages;
    std::string nextCursor = jsString(*next);
    if (nextCursor.empty()) return pages;
    if (!seen.insert(nextCursor).second) {
      pages.truncated = true;
      return pages;
    }
    cursor = std::move(nextCursor);
  }
}

ProviderCheckResult withSpend(ProviderCheckResult result, const CostPages& pages,
                              std::int64_t periodStart) {
  result.spend = Money{pages.total + 0.0, pages.currency};
  result.spendPeriodStart = periodStart;
  if (pages.truncated) {
    result.message = "Harcama eksik olabilir: maliyet raporu " + std::to_string(kMaxCostPages) +
                     " sayfada ya da yinelenen sayfada kesildi";
  }
  return result;
}

void requireOne(const Checker& c, const char* a, const char* b, const char* refusal) {
  if (c.field(a).empty() && c.field(b).empty()) throw CheckRefusal(refusal);
}

// A provider with an API key, checked by one request (`checkKey(apiKey)`), and an admin key
// that reads the month's spend from a paged cost report: `costPage(adminKey, start, cursor,
// grouped)` asks for one page, `addPage` sums it (see readCostPages) and `finish` settles the
// sum. Either key may be missing, not both.
template <class CheckKey, class CostPage, class AddPage, class Finish>
ProviderCheckResult checkKeyAndSpend(const Checker& c, CheckKey checkKey, CostPage costPage,
                                     AddPage addPage, Finish finish) {
  requireOne(c, "apiKey", "adminKey", "API key veya Admin key gerekli");
  const std::string apiKey = c.field("apiKey");
  const std::string adminKey = c.field("adminKey");
  if (!apiKey.empty()) {
    CheckReply reply = checkKey(apiKey);
    if (reply.status != 200) return c.failure(reply, "API key");
  }
  ProviderCheckResult result = c.ok();
  if (adminKey.empty()) return result;
  const std::int64_t start = monthStart(c.now());
  CostPages pages =
      readCostPages([&](const std::string& cursor,
                        bool grouped) { return costPage(adminKey, start, cursor, grouped); },
                    addPage);
  if (pages.failed) return c.failure(*pages.failed, "Admin key");
  finish(pages);
  return withSpend(std::move(result), pages, start);
}

// Each entry of each bucket's "results" in one cost report page.
template <class Visit>
void forEachCostResult(const Json* body, Visit visit) {
  const Json* data = member(body, "data");
  if (!data || !data->is_array()) return;
  for (const auto& bucket : *data) {
    const Json* results = member(&bucket, "results");
    if (!results || !results->is_array()) continue;
    for (const auto& entry : *results) visit(entry);
  }
}

// The `violations` of the first detail whose "@type" ends with "QuotaFailure".
std::vector<std::string> quotaViolations(const Json* details) {
  std::vector<std::string> labels;
  if (!details || !details->is_array()) return labels;
  for (const auto& detail : *details) {
    const Json* type = member(&detail, "@type");
    if (!type || !type->is_string()) continue;
    const auto& text = type->get_ref<const std::string&>();
    static const std::string kSuffix = "QuotaFailure";
    if (text.size() < kSuffix.size() ||
        text.compare(text.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    const Json* violations = member(&detail, "violations");
    if (!violations || !violations->is_array()) return labels;
    for (const auto& v : *violations) {
      std::string id = "Kota";
      if (present(member(&v, "quotaId"))) {
        id = jsString(*member(&v, "quotaId"));
      } else if (present(member(&v, "quotaMetric"))) {
        id = jsString(*member(&v, "quotaMetric"));
      }
      std::string label = quotaLabel(id);
      const Json* model = member(member(&v, "quotaDimensions"), "model");
      if (present(model)) label += " · " + jsString(*model);
      labels.push_back(std::move(label));
    }
    return labels;
  }
  return labels;
}

ProviderCheckResult googleFailure(const Checker& c, const CheckReply& reply) {
  const Json* body = reply.body ? &*reply.body : nullptr;
  const Json* error = member(body, "error");
  const Json* details = member(error, "details");
  std::string reason;
  if (details && details->is_array()) {
    for (const auto& detail : *details) {
      if (present(member(&detail, "reason"))) {
        reason = jsString(*member(&detail, "reason"));
        break;
      }
    }
  }
  const Json* givenMessage = member(error, "message");
  const std::string message = present(givenMessage) ? jsString(*givenMessage) : errorMessage(reply);
  ProviderCheckResult result = c.ok();
  result.message = message;
  if (reason == "API_KEY_INVALID" || reply.status == 401) {
    result.status = "invalid";
  } else if (reply.status == 403) {
    result.status = "blocked";
  } else if (reply.status == 429) {
    result.status = "quota_exceeded";
    auto labels = quotaViolations(details);
    if (!labels.empty()) {
      std::string joined;
      for (const auto& label : labels) joined += (joined.empty() ? "" : ", ") + label;
      result.message = "Kota doldu: " + joined;
    }
  } else {
    result.status = "error";
  }
  return result;
}

}  // namespace

ProviderCheckResult checkOpenAI(const Checker& c) {
  const std::string& host = c.hosts().openai;
  return checkKeyAndSpend(
      c,
      [&](const std::string& apiKey) {
        return c.get(host + "/v1/models", {{"Authorization", bearer(apiKey)}});
      },
      [&](const std::string& adminKey, std::int64_t start, const std::string& cursor,
          bool grouped) {
        Query query = {
            {"start_time", std::to_string(start / 1000)}, {"bucket_width", "1d"}, {"limit", "31"}};
        if (grouped) query.emplace_back("group_by", "line_item");
        if (!cursor.empty()) query.emplace_back("page", cursor);
        return c.get(host + "/v1/organization/costs?" + formEncode(query),
                     {{"Authorization", bearer(adminKey)}});
      },
      [](const Json* body, CostPages& sum) {
        forEachCostResult(body, [&](const Json& entry) {
          const Json* amount = member(&entry, "amount");
          sum.total += toNumber(member(amount, "value"));
          const Json* currency = member(amount, "currency");
          if (currency && currency->is_string()) {
            sum.currency = currency->get<std::string>();
            for (auto& ch : sum.currency) {
              ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
          }
        });
      },
      [](CostPages&) {});
}

ProviderCheckResult checkAnthropic(const Checker& c) {
  const std::string& host = c.hosts().anthropic;
  auto headers = [](const std::string& key) {
    return http::Headers{{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
  };
  return checkKeyAndSpend(
      c,
      [&](const std::string& apiKey) {
        return c.get(host + "/v1/models?limit=100", headers(apiKey));
      },
      [&](const std::string& adminKey, std::int64_t start, const std::string& cursor,
          bool grouped) {
        Query query = {{"starting_at", isoUtc(start)}, {"bucket_width", "1d"}, {"limit", "31"}};
        if (grouped) query.emplace_back("group_by[]", "description");
        if (!cursor.empty()) query.emplace_back("page", cursor);
        return c.get(host + "/v1/organizations/cost_report?" + formEncode(query),
                     headers(adminKey));
      },
      [](const Json* body, CostPages& sum) {
        forEachCostResult(
            body, [&](const Json& entry) { sum.total += toNumber(member(&entry, "amount")); });
      },
      [](CostPages& pages) {
        pages.total /= 100;  // the report counts cents
        pages.currency = "USD";
      });
}

ProviderCheckResult checkGoogle(const Checker& c) {
  const std::string apiKey = c.field("apiKey");
  if (apiKey.empty()) throw CheckRefusal("API key gerekli");
  const std::string& host = c.hosts().google;
  const http::Headers headers = {{"x-goog-api-key", apiKey}, {"Content-Type", "application/json"}};
  CheckReply models = c.get(host + "/v1beta/models?pageSize=1000", headers);
  if (models.status != 200) return googleFailure(c, models);
  if (c.field("probe") != "false") {
    std::string model = c.field("probeModel");
    if (model.empty()) model = "gemini-2.5-flash-lite";
    if (model.rfind("models/", 0) == 0) model.erase(0, 7);
    CheckReply probe = c.post(
        host + "/v1beta/models/" + encodeComponent(model) + ":generateContent", headers,
        R"({"contents":[{"parts":[{"text":"ping"}]}],"generationConfig":{"maxOutputTokens":1}})");
    if (probe.status != 200) return googleFailure(c, probe);
  }
  return c.ok();
}

ProviderCheckResult checkXai(const Checker& c) {
  requireOne(c, "apiKey", "managementKey", "API key veya Management key gerekli");
  const std::string apiKey = c.field("apiKey");
  const std::string managementKey = c.field("managementKey");
  ProviderCheckResult result = c.ok();
  std::string teamId = js::trim(c.field("teamId"));
  if (!apiKey.empty()) {
    CheckReply reply = c.get(c.hosts().xai + "/v1/api-key", {{"Authorization", bearer(apiKey)}});
    if (reply.status != 200) return c.failure(reply, "API key");
    const Json* body = reply.body ? &*reply.body : nullptr;
    if (teamId.empty() && present(member(body, "team_id"))) {
      teamId = jsString(*member(body, "team_id"));
    }
    if (isTrue(member(body, "team_blocked"))) {
      result.status = "blocked";
      result.message = "Takım engellenmiş (kredi bitmiş olabilir)";
    } else if (isTrue(member(body, "api_key_disabled"))) {
      result.status = "blocked";
      result.message = "API key devre dışı";
    } else if (isTrue(member(body, "api_key_blocked"))) {
      result.status = "blocked";
      result.message = "API key engellenmiş";
    }
  }
  if (managementKey.empty()) return result;
  if (teamId.empty()) throw CheckRefusal("Bakiye için Team ID gerekli (ya da API key de gir)");
  CheckReply reply = c.get(
      c.hosts().xaiManagement + "/v1/billing/teams/" + encodeComponent(teamId) + "/prepaid/balance",
      {{"Authorization", bearer(managementKey)}});
  if (reply.status != 200) return c.failure(reply, "Management key");
  const Json* body = reply.body ? &*reply.body : nullptr;
  result.balance = Money{-toNumber(member(member(body, "total"), "val")) / 100 + 0.0, "USD"};
  return result;
}

}  // namespace detail

ProviderCheckResult checkAccount(const Account& account, const CheckContext& context) {
  using Fn = ProviderCheckResult (*)(const detail::Checker&);
  static const std::pair<const char*, Fn> kCheckers[] = {{"openai", detail::checkOpenAI},
                                                         {"anthropic", detail::checkAnthropic},
                                                         {"google", detail::checkGoogle},
                                                         {"deepseek", detail::checkDeepSeek},
                                                         {"xai", detail::checkXai},
                                                         {"ollama", detail::checkOllama},
                                                         {"openrouter", detail::checkOpenRouter},
                                                         {"groq", detail::checkGroq},
                                                         {"mistral", detail::checkMistral},
                                                         {"moonshot", detail::checkMoonshot},
                                                         {"zai", detail::checkZai},
                                                         {"cerebras", detail::checkCerebras},
                                                         {"custom", detail::checkCustom}};
  const Json fields = account.fields.is_object() ? account.fields : Json::object();
  detail::Checker checker(fields, context);
  auto failed = [&](std::string status, std::string message) {
    ProviderCheckResult result;
    result.at = checker.now();
    result.status = std::move(status);
    result.message = std::move(message);
    return result;
  };
  Fn fn = nullptr;
  for (const auto& [id, candidate] : kCheckers) {
    if (account.provider == id) fn = candidate;
  }
  if (!fn) return failed("error", "Bilinmeyen provider: " + account.provider);
  try {
    return fn(checker);
  } catch (const NetworkError& e) {
    return failed("unreachable", std::string("Bağlanılamadı: ") + e.what());
  } catch (const std::exception& e) {
    return failed("error", e.what());
  } catch (...) {
    return failed("error", "bilinmeyen hata");
  }
}

}  // namespace vm::api
