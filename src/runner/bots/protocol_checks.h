#pragma once
// What the protocol relay lets through between a bot and its browser server: the client's calls
// that would leave the sandbox are refused, and a browser that reports a navigation to a
// browser-internal or local address ends the bot's connection.
#include <optional>
#include <string>
#include <string_view>

namespace vm::bots {

// The reason a client message is refused, or nullopt when it may pass.
std::optional<std::string> checkProtocolMessage(std::string_view frame);

// The reason a browser message trips the relay, or nullopt.
std::optional<std::string> checkServerMessage(std::string_view frame);

// http(s) always; for navigations also exactly about:blank and data: URLs.
bool isAllowedBotNavigation(std::string_view url, bool navigation);

}  // namespace vm::bots
