#pragma once
// Finding the Chromium build that playwright-core drives, in Playwright's browser cache, and the
// managed browser policy files for bots that an installer may have laid down.
#include <optional>
#include <string>
#include <vector>

#include "common/sys/process.h"

namespace vm::bots {

struct FoundChromium {
  std::string executablePath;
  std::string match;  // "exact" (the revision playwright-core expects) or "fallback"
};

// PLAYWRIGHT_BROWSERS_PATH unless unset or "0", else the platform's cache folder.
std::string defaultBrowsersPath(const vm::proc::Env& env, vm::proc::Platform platform,
                                const std::string& home);

// The folder (of its package.json) of playwright-core as Node.js module resolution finds it
// from `from`: node_modules/playwright-core in `from` and each folder above it.
std::optional<std::string> playwrightCoreDir(const std::string& from);

// The chromium revision in playwright-core's browsers.json.
std::optional<std::string> expectedRevision(const std::optional<std::string>& playwrightDir);

// The expected revision first, then the others highest first; the first executable found wins.
// Never throws.
std::optional<FoundChromium> findChromium(const std::string& browsersPath,
                                          const std::optional<std::string>& playwrightDir,
                                          vm::proc::Platform platform);

// Where findChromium looks first, for a user to read: the browser cache's folder of the expected
// revision ("chromium-<revizyon>" when none is known) and the Linux executable in it.
std::string chromiumSearchPath(const std::string& browsersPath,
                               const std::optional<std::string>& playwrightDir);

// The not-found text of the runner's status and of bots: where it was looked for and how a user
// puts one there.
std::string chromiumMissingText(const std::string& searchPath);

// The bots' policy files that exist (none off Linux; errors count as none).
std::vector<std::string> chromiumPolicyFiles(
    vm::proc::Platform platform, const std::vector<std::string>& files = {
                                     "/etc/chromium/policies/managed/velmoran-bots.json",
                                     "/etc/opt/chrome/policies/managed/velmoran-bots.json"});

// The once-per-process note on the policy layer; empty after the first call (and off Linux when
// no files exist). The line carries no time field.
std::optional<std::string> policyNoteOnce(vm::proc::Platform platform,
                                          const std::vector<std::string>& files);

}  // namespace vm::bots
