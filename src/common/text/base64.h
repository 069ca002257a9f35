#pragma once
// Base64 with the standard alphabet and "=" padding.
#include <optional>
#include <string>
#include <string_view>

namespace vm::base64 {

std::string encode(std::string_view bytes);
// nullopt for anything but well-formed base64: a character outside the alphabet (white space
// included), a misplaced "=", a length that cannot be, or non-zero leftover bits. The padding
// may be left out.
std::optional<std::string> decode(std::string_view text);
// Never fails: the URL-safe alphabet ("-", "_") counts too, every other character outside the
// alphabet (white space, junk) is skipped, and the first "=" ends the data. Leftover bits that
// make no whole byte are dropped.
std::string decodeLenient(std::string_view text);

}  // namespace vm::base64
