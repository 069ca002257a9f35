#pragma once
// JSON as JavaScript peers write it: insertion-ordered objects, JavaScript's number printing,
// and reading of texts that JSON.parse would accept (lone surrogate escapes, invalid bytes).
//
// Texts are UTF-8, except that a lone surrogate read from an escape is held as WTF-8 (its three
// bytes ED A0..BF 80..BF) and written back as the same escape, so an id a peer sent comes back
// unchanged.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vm {

using Json = nlohmann::ordered_json;

namespace json {

// JavaScript's undefined, for a result that has no value (a reply with a blank body, an answer
// without `data`): an object member holding it is left out when written, as JSON.stringify does;
// anywhere else it is written as null.
Json undefined();
bool isUndefined(const Json& value);

// JSON.stringify(value) / JSON.stringify(value, null, indent): a lone surrogate held as WTF-8 is
// written as its \udxxx escape, other invalid UTF-8 becomes U+FFFD, integral doubles print
// without a fraction, non-finite numbers print null.
std::string dump(const Json& value, int indent = -1);

// JSON.parse semantics: refuses a leading BOM and trailing garbage; lone surrogate escapes are
// kept (as WTF-8), invalid bytes of the text become U+FFFD. nullopt when the text is not JSON.
std::optional<Json> parse(std::string_view text);
// The same, with a short English reason on failure.
std::optional<Json> parse(std::string_view text, std::string& error);

// parse() for a document of any depth whose deeper parts the caller never reads (a CLI's hook
// payload): a container nested `keptLevels` or more levels below the root is kept empty, its
// contents checked for syntax only. Neither the reading nor the tree it gives (copies, walks,
// destruction) then grows with the document's depth.
std::optional<Json> parseShallow(std::string_view text, std::size_t keptLevels, std::string& error);

// The value with every lone surrogate in its texts and keys replaced by U+FFFD: what JavaScript
// writes when such a text leaves as UTF-8 (a file, a path, a command line).
Json withoutLoneSurrogates(Json value);

// A number that JavaScript would call an integer (5 or 5.0), within +-(2^53-1).
bool isSafeInteger(const Json& value);
std::optional<std::int64_t> asSafeInteger(const Json& value);
// Any JSON number as double.
std::optional<double> asNumber(const Json& value);

// value[key] when value is an object holding a string there.
std::optional<std::string> getString(const Json& object, std::string_view key);

}  // namespace json
}  // namespace vm
