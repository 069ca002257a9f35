#pragma once
// What the provider checkers share: the request helper with its time-out, reply reading, the
// failure result, query encoding and JavaScript-like reading of reply fields.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/api/key_checks.h"

namespace vm::api::detail {

// A checker's own refusal (missing field, bad address): status `error` with its text.
class CheckRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Checker {
 public:
  Checker(const Json& fields, const CheckContext& context);

  // The field's text; empty when absent or not a text.
  std::string field(std::string_view name) const;
  const ProviderHosts& hosts() const { return context_.hosts; }
  std::int64_t now() const;

  CheckReply get(const std::string& url, http::Headers headers, long timeoutMs = 0) const;
  CheckReply post(const std::string& url, http::Headers headers, std::string body,
                  long timeoutMs = 0) const;

  ProviderCheckResult ok() const;
  // The result of a reply other than the expected 200.
  ProviderCheckResult failure(const CheckReply& reply, std::string_view prefix = {}) const;

 private:
  CheckReply send(const CheckRequest& req, long timeoutMs) const;

  const Json& fields_;
  const CheckContext& context_;
};

using Query = std::vector<std::pair<std::string, std::string>>;
std::string formEncode(const Query& query);          // as an HTML form encodes it
std::string encodeComponent(std::string_view text);  // encodeURIComponent
std::string bearer(const std::string& key);
std::string trimTrailingSlashes(std::string text);

// JavaScript's reading of reply fields.
const Json* member(const Json* object, std::string_view key);  // null when absent or not object
bool present(const Json* value);                               // neither missing nor null
double toNumber(const Json* value);       // Number(value) with NaN and infinities read as 0
bool isTrue(const Json* value);           // === true
std::string jsString(const Json& value);  // String(value)
std::string isoUtc(std::int64_t ms);      // Date.prototype.toISOString

ProviderCheckResult checkOpenAiCompatible(const Checker& c, std::string base,
                                          const std::string& key);

ProviderCheckResult checkOpenAI(const Checker& c);
ProviderCheckResult checkAnthropic(const Checker& c);
ProviderCheckResult checkGoogle(const Checker& c);
ProviderCheckResult checkDeepSeek(const Checker& c);
ProviderCheckResult checkXai(const Checker& c);
ProviderCheckResult checkOllama(const Checker& c);
ProviderCheckResult checkOpenRouter(const Checker& c);
ProviderCheckResult checkGroq(const Checker& c);
ProviderCheckResult checkMistral(const Checker& c);
ProviderCheckResult checkMoonshot(const Checker& c);
ProviderCheckResult checkZai(const Checker& c);
ProviderCheckResult checkCerebras(const Checker& c);
ProviderCheckResult checkCustom(const Checker& c);

}  // namespace vm::api::detail
