#pragma once
// The shell's fixed description: identity, the window that exists from the start and the
// addresses chosen at build time.
#include <optional>
#include <string>
#include <string_view>

#include "shell/platform/platform.h"

namespace vm::shell::context {

inline constexpr std::string_view kProductName = "velmoran";
inline constexpr std::string_view kVersion = "0.3.9";
inline constexpr std::string_view kAuthors = "Velmoran";
inline constexpr std::string_view kIdentifier = "app.velmoran.desktop";
inline constexpr std::string_view kDescription =
    "Velmoran masaüstü — paneli açar, bilgisayarı ofise cihaz olarak bağlar";

// The office service the shell pairs with by default: an https origin, no path, no port.
inline constexpr std::string_view kServiceAddress = VELMORAN_SERVICE_ADDRESS;
// The office service in use: kServiceAddress, or a local office on this computer named by
// VELMORAN_SERVICE_ADDRESS (an http or https origin on localhost, 127.0.0.1 or [::1]; anything
// else there is ignored), so a local office can serve the sign-in page too. Read once.
const std::string& serviceAddress();
// The same choice for a given variable value (nullopt: unset).
std::string serviceAddressFor(const std::optional<std::string>& configured);

// The product's public web domain named in the pages' content security policy.
inline constexpr std::string_view kWebDomain = VELMORAN_WEB_DOMAIN;

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOverlayWindow = "cursor-overlay";

// The window `main` as created before setup runs: start page index.html (deliberately absent
// from the embedded table, setup navigates at once), 1280 x 820, centred.
WindowOptions mainWindowOptions(std::string_view ownOrigin);

// ownOrigin + "/" + file, the address of one of the shell's own pages.
std::string localPageUrl(std::string_view ownOrigin, std::string_view file);

}  // namespace vm::shell::context
