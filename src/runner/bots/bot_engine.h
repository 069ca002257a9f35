#pragma once
// The bot runs the office link hands over: `makeBotEngine` is the one way in.
#include <memory>
#include <optional>
#include <string>

#include "common/sys/process.h"
#include "runner/office/engines.h"

namespace boost::asio {
class io_context;
}

namespace vm::bots {

// Where the bot files and tools are found: the child program and helper beside the runner's
// executable, playwright-core and Node.js's npm build by module resolution from there, Chromium
// in Playwright's browser cache.
struct BotPaths {
  std::string runnerDir;
  std::optional<std::string> playwrightDir;
  std::string browsersPath;
};
BotPaths defaultBotPaths(const vm::proc::Env& env, const std::string& home);

// Whether a Chromium build is found (for hello); never throws.
bool chromiumFound(const BotPaths& paths);

// "Chromium hazır · <path>", "Chromium hazır (farklı revizyon) · <path>" or the missing text.
std::string chromiumStatusText(const BotPaths& paths);

// The Node.js major.minor a bot child needs, and the check of a `node --version` text.
bool nodeVersionFits(const std::string& versionText);

std::shared_ptr<office::BotEngine> makeBotEngine(boost::asio::io_context& io, BotPaths paths);

}  // namespace vm::bots
