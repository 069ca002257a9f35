#pragma once
// The desktop bridge's request and reply rules, apart from sockets: head parsing, the token
// check, the content length, routing with body reading, and the exact reply bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "shell/computer_use/records.h"

namespace vm::shell::cu::bridge {

inline constexpr std::size_t kReadChunk = 2048;
inline constexpr std::size_t kInitialBuffer = 4096;
inline constexpr std::size_t kMaxHeadBytes = 16384;
inline constexpr std::uint64_t kMaxBody = 65536;

using HeaderMap = std::unordered_map<std::string, std::string>;

struct RequestHead {
  std::string method;
  std::string path = "/";
  HeaderMap headers;
};

// The head text is the bytes before CR LF CR LF; invalid UTF-8 becomes U+FFFD.
RequestHead parseHead(std::string_view headBytes);

// Declared body length: optional "+", digits, fits 64 bits; anything else (or absent) is 0.
std::uint64_t contentLength(const HeaderMap& headers);

// "Bearer <token>" / "bearer <token>", the rest trimmed, compared in constant time.
bool authorizeRequest(const HeaderMap& headers, std::string_view token);

// Unicode White_Space (not U+200B, not U+FEFF).
bool isWhiteSpace(char32_t cp);
std::string trimWhiteSpace(std::string_view utf8);

struct Health {};
struct Screenshot {};
struct OpenUrl {
  std::string url;
};
struct DesktopAct {
  DesktopActionRequest request;
};
struct Refusal {
  std::uint16_t status = 404;
  std::string message;
};
using Route = std::variant<Health, Screenshot, OpenUrl, DesktopAct, Refusal>;

Route routeBridgeRequest(std::string_view method, std::string_view path, std::string_view body);

// Reply bytes.
std::string responseHead(std::uint16_t status, std::string_view reason, std::size_t bodyLength);
inline constexpr std::string_view kHealthBody = R"({"ok":true,"service":"velmoran-desktop"})";
inline constexpr std::string_view kUnauthorizedBody = R"({"ok":false,"error":"yetkisiz"})";
inline constexpr std::string_view kTooLargeBody = R"({"ok":false,"error":"gövde çok büyük"})";
inline constexpr std::string_view kHeadTooLargeBody = R"({"ok":false,"error":"başlık çok büyük"})";
std::string errorBody(std::string_view message);  // {"error":…,"ok":false}
std::string openedBody(std::string_view url);     // {"ok":true,"opened":…}

// Runtime wording for a blocking job that gave no outcome.
std::string jobCancelledText(std::uint64_t job);
std::string jobPanickedText(std::uint64_t job, const std::optional<std::string>& message);

}  // namespace vm::shell::cu::bridge
