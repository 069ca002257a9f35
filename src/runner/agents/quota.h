#pragma once
// The plan quotas of the signed-in claude and codex CLIs: each CLI's own login file gives the
// access token, the provider's usage endpoint the windows. The reads go only to the two
// providers' HTTPS hosts (tests may point them at a loopback server), with TLS verified and
// without following redirects; the tokens go nowhere else and are never logged. Blocking.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sys/process.h"
#include "common/text/json.h"
#include "runner/office/engines.h"
#include "runner/office/wire_types.h"

namespace vm::agents {

inline constexpr std::chrono::milliseconds kCliQuotaTick{600000};

struct QuotaReadOptions {
  std::optional<vm::proc::Env> env;                            // default: the process's environment
  std::optional<std::string> home;                             // default: the user's home folder
  std::function<std::chrono::system_clock::time_point()> now;  // default: the system clock
  std::chrono::milliseconds timeout{20000};
  // Origins of the two endpoints: the providers' own unless a test gives a loopback origin
  // (http://127.0.0.1:<port> or http://[::1]:<port>); any other value is refused.
  std::optional<std::string> claudeOrigin;
  std::optional<std::string> codexOrigin;
};

// ISO-8601 (UTC, milliseconds, Z) of a usage answer's time: a date text, or seconds (below
// 10^12) or milliseconds since 1970; null when it cannot be read.
Json quotaTime(const Json& value);

// One report without `cli`: status, plan, windows and, unless ok, detail.
Json readClaudeQuota(const QuotaReadOptions& options = {});
Json readCodexQuota(const QuotaReadOptions& options = {});

// Reports for claude and then codex, each only when detected and signed in. Never throws.
std::vector<Json> readCliQuotas(const std::vector<vm::office::DetectedCli>& clis,
                                const QuotaReadOptions& options = {});

std::shared_ptr<vm::office::QuotaEngine> makeQuotaEngine();

}  // namespace vm::agents
