#pragma once
// Pieces of json::dump for writers that build a frame or a line around a few texts without
// making a Json of it first (the log line, result envelopes).
#include <string>
#include <string_view>

#include "common/text/json.h"

namespace vm::json {

// Appends the text as dump() writes a string, quotes included.
void appendQuoted(std::string& out, std::string_view text);

// The value written out now, held for a later dump() that writes it as it stands: lets a worker
// thread do the writing (and the freeing of the tree) of a large answer instead of the thread
// that sends it. Only dump() reads it; it is not a value to look into.
// A value already prewritten comes back as it is.
Json prewritten(const Json& value);

// The same for a text the caller wrote itself, exactly as dump() would write its value.
Json prewrittenText(std::string_view text);

}  // namespace vm::json
