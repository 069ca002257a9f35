#pragma once
// Which web origins a bot may reach. The bot child program carries a copy of these rules
// (dist/bot/bot-sites.ts); tests/runner/bots/site_cases.json holds the cases both must agree on.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::bots {

// localhost, 127.0.0.1 or [::1], any case. Names are never resolved here.
bool isLoopbackHost(std::string_view host);

// A site entry in its normal form: an https origin, a loopback http origin, or
// "https://*.<domain of two labels or more>[:port]"; nullopt for anything else.
std::optional<std::string> normalizeBotSite(std::string_view entry);

// "443" for https: and wss:, else "80".
std::string defaultPort(std::string_view protocol);

// Whether an http(s)/ws(s) address lies on one of the sites (normal forms).
bool isAllowedBotUrl(std::string_view url, const std::vector<std::string>& sites);

// A CONNECT target whose scheme is unknown: allowed as https or as http.
bool isAllowedBotHostPort(std::string_view host, std::string_view port,
                          const std::vector<std::string>& sites);

}  // namespace vm::bots
