#pragma once
// The office's bot messages and the events of a run, as records.
#include "common/text/json.h"
#include "runner/base/schema.h"

namespace vm::bots {

// A whole `bot_run` message; the problem reads "<path>: <text>" with the path's parts joined by
// "." (manifest.sites.2).
schema::Result validateBotRunMessage(const Json& message);

// One bot event (`type` and its fields), as the child writes it and as the node sends it.
const schema::Schema& botEventSchema();

// Standard base64 with padding and no white space; empty allowed. The decoded size, or nullopt.
std::optional<std::size_t> base64DecodedSize(std::string_view text);

}  // namespace vm::bots
