#pragma once
// The desktop records: what the runner and the pages send (DesktopActionRequest,
// CursorOverlayPayload, OpenReq), read in object or array form with the reader's fixed texts,
// and what the shell answers (DesktopActionResult, ScreenshotResult), written compactly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/text/json.h"
#include "shell/json/error.h"
#include "shell/json/value.h"

namespace vm::shell::cu {

struct DesktopActionRequest {
  std::string type;  // also read as `action_type`
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<std::string> text;
  std::optional<std::string> key;
  std::optional<std::int32_t> deltaY;  // also read as `delta_y`
  std::optional<std::string> label;
  std::optional<std::string> agentId;  // also read as `agent_id`
  bool operator==(const DesktopActionRequest&) const = default;
};

struct CursorOverlayPayload {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::string action;
  std::optional<std::string> label;
  std::optional<std::string> agentId;  // also read as `agent_id`
  std::optional<bool> visible;
  bool operator==(const CursorOverlayPayload&) const = default;
};

struct OpenReq {
  std::string url;
};

struct DesktopActionResult {
  bool ok = true;
  std::string action;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
};

struct ScreenshotResult {
  std::string mimeType = "image/png";
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string dataBase64;
};

// Text form (a bridge body): errors end with " at line L column C".
json::Result<DesktopActionRequest> readDesktopActionRequest(std::string_view body);
json::Result<OpenReq> readOpenReq(std::string_view body);

// Value form (a page command's `payload`): an object or an array of all fields in declared
// order; any other value is refused with "invalid type: …, expected struct …". No position.
json::Result<DesktopActionRequest> desktopActionRequestFromValue(const json::Value& value);
json::Result<CursorOverlayPayload> cursorOverlayPayloadFromValue(const json::Value& value);

// Writers: members in declared order, absent optionals as null.
Json toJson(const DesktopActionResult& result);
Json toJson(const ScreenshotResult& result);
Json toJson(const CursorOverlayPayload& payload);

}  // namespace vm::shell::cu
