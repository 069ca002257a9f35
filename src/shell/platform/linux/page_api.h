#pragma once
// The scripts the Linux backend injects into the top frame of every page it shows, and the
// names that tie them to the host. The page's main world gets the page API object
// (window.__VELMORAN_SHELL__: invoke and event listen); the command channel itself lives in an
// isolated script world, so neither the page's iframes nor other worlds can reach the host.
#include <string>
#include <string_view>

namespace vm::shell::linux_ui {

// Script world that owns the host's message handler.
inline constexpr std::string_view kChannelWorld = "velmoran-shell";
// Name of the script message handler in that world.
inline constexpr std::string_view kChannelName = "velmoran";
// Upper bound of one page command as sent over the channel.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;

// Main world, top frame, document start.
const std::string& pageApiScript();
// Isolated world kChannelWorld, top frame, document start.
const std::string& channelScript();

// The script that hands one host event to the page API's listeners: the payload travels as a
// JSON text literal and is parsed by the page, never evaluated.
std::string deliverEventScript(std::string_view event, std::string_view payloadJson);

// "scheme://host[:port]" of an absolute URL; empty when it has none. The channel checks that a
// call comes from a document of the origin WebKit last committed for the window, so a call sent
// by the previous document while the window moves on is never counted as the next one's.
std::string originOf(std::string_view url);

// The channel's reply texts (JSON, read by the channel script).
std::string replyOk(std::string_view valueJson);
std::string replyError(std::string_view text);

}  // namespace vm::shell::linux_ui
