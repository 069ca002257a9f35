#pragma once
// The two calls the shell makes to the office service itself: pairing this computer and
// asking for the latest desktop version.
#include <chrono>
#include <string>
#include <string_view>

#include "shell/app/supervision.h"
#include "shell/json/error.h"
#include "shell/json/value.h"

namespace vm::shell {

struct PairRequest {
  std::string panelUrl;
  std::string code;
  std::string name;
};

// The `payload` argument of `pair`: an object by key or an array of the three texts.
json::Result<PairRequest> readPairRequest(const json::Value& value);

// The pairing exchange may hang on a server that never answers; a page waits this long at most.
inline constexpr std::chrono::seconds kPairTimeout{30};
inline constexpr std::chrono::seconds kUpdateTimeout{5};

// "linux", and the machine name as the pairing body spells it ("x86_64", "aarch64", ...).
std::string_view pairPlatformName();
std::string_view pairArchName();

// The pairing body: keys arch, code, name, platform in byte order, code and name trimmed.
std::string pairBody(const PairRequest& request);

// `pair`: the page's answer (ActionResult), or a text that fails the page's call. `callerUrl`
// is the calling page's address; `callerIsLocal` whether the shell itself served it. A page
// of the office panel may pair only with its own origin.
InvokeResult pair(const Runtime& rt, const PairRequest& request, std::string_view callerUrl,
                  bool callerIsLocal);

// `check_update`: UpdateInfo against the stored panel address, else the service address.
InvokeResult checkUpdate(const Runtime& rt);

// "404 Not Found"; "<unknown status code>" for a code without a standard phrase.
std::string statusLine(long status);

// true when `version`, with every leading lower-case v removed, differs from ours.
bool updateAvailable(const std::string& version);

Json actionResult(bool ok, const std::optional<std::string>& error = std::nullopt);

}  // namespace vm::shell
