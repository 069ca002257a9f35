#pragma once
// Checks of AI provider keys: one checker per provider behind `checkAccount`, which never fails
// (every problem becomes a status). Blocking; run on the worker pool.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/http.h"
#include "common/text/json.h"

namespace vm::api {

// The provider ids in table order.
const std::vector<std::string>& providerIds();
bool isProvider(std::string_view id);
// The fields whose last characters a key hint may show, in field order; empty when unknown.
const std::vector<std::string>& secretKeys(std::string_view provider);
// The non-empty values of a stored key's secret fields.
std::vector<std::string> secretValues(std::string_view provider, const Json& fields);
// `text` with every occurrence of each non-empty secret replaced by "***". Providers echo a
// refused key in their error texts; nothing the office sees may carry one.
std::string maskSecrets(std::string text, const std::vector<std::string>& secrets);

// Each provider's API host (scheme and authority, no trailing "/").
struct ProviderHosts {
  std::string openai = "https://api.openai.com";
  std::string anthropic = "https://api.anthropic.com";
  std::string google = "https://generativelanguage.googleapis.com";
  std::string deepseek = "https://api.deepseek.com";
  std::string xai = "https://api.x.ai";
  std::string xaiManagement = "https://management-api.x.ai";
  std::string ollama = "http://127.0.0.1:11434";   // the local server, when no address is given
  std::string ollamaCloud = "https://ollama.com";  // agent turns without an address
  std::string openrouter = "https://openrouter.ai";
  std::string groq = "https://api.groq.com";
  std::string mistral = "https://api.mistral.ai";
  std::string moonshotGlobal = "https://api.moonshot.ai";
  std::string moonshotCn = "https://api.moonshot.cn";
  std::string zai = "https://api.z.ai";
  std::string cerebras = "https://api.cerebras.ai";
};
// Every host moved under `base` as "<base>/<provider>" (fake providers in tests). Only an http(s)
// address on the loopback interface is taken, so the override can never send keys off the
// machine; nullopt otherwise.
std::optional<ProviderHosts> hostsUnder(std::string_view base);

// One check request and its reply.
struct CheckRequest {
  std::string method = "GET";
  std::string url;
  http::Headers headers;
  std::string body;
};
struct CheckReply {
  int status = 0;
  http::Headers headers;
  std::optional<Json> body;  // the reply parsed as JSON; none when empty or not JSON
  std::string text;          // the raw reply as text
};

// No HTTP reply came (refused connection, name lookup, TLS, time-out).
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends one request with its time-out; throws NetworkError when no reply comes, another
// exception for anything else that is not a reply.
using CheckTransport = std::function<CheckReply(const CheckRequest&, long timeoutMs)>;

// The largest provider reply read; a longer one fails the check.
inline constexpr std::size_t kMaxReplyBytes = 4u << 20;
// Cost reports are read page by page up to this many pages.
inline constexpr int kMaxCostPages = 24;

// The production transport: libcurl without the environment's proxies (Node's fetch uses none
// either), the reply capped at kMaxReplyBytes, redirects followed only within the same origin
// when the request carries a key header.
CheckTransport curlTransport();

struct CheckContext {
  ProviderHosts hosts;
  long timeoutMs = 15000;
  CheckTransport transport;             // default: curlTransport()
  std::function<std::int64_t()> nowMs;  // default: the system clock
};

struct Money {
  double amount = 0;
  std::string currency;
};

struct ProviderCheckResult {
  std::int64_t at = 0;
  std::string status;  // ok, invalid, blocked, quota_exceeded, unreachable, error
  std::optional<std::string> message;
  std::optional<Money> balance;
  std::optional<Money> spend;
  std::optional<std::int64_t> spendPeriodStart;
  std::optional<std::vector<std::string>> modelIds;  // at most 500
};

struct Account {
  std::string id;
  std::string provider;
  std::string label;
  Json fields = Json::object();  // field name -> text
  double createdAt = 0;
};

ProviderCheckResult checkAccount(const Account& account, const CheckContext& context = {});

// Helpers the checkers share, public for their tests.
std::int64_t monthStart(std::int64_t nowMs);  // 00:00 UTC on the 1st of that month
std::optional<std::string> statusFromHttp(int status);
std::string errorMessage(const CheckReply& reply);
std::string quotaLabel(std::string_view id);

}  // namespace vm::api
