// Reading the desktop records from an already parsed value (a page command's argument), and
// writing the records the shell answers with.
#include <array>

#include "shell/computer_use/records.h"
#include "shell/json/from_value.h"

namespace vm::shell::cu {

namespace {

using json::Value;

constexpr std::string_view kRequestStruct = "struct DesktopActionRequest";
constexpr std::string_view kPayloadStruct = "struct CursorOverlayPayload";

void readRequestField(std::size_t field, const Value& v, DesktopActionRequest& out) {
  switch (field) {
    case 0:
      out.type = json::stringFrom(v);
      break;
    case 1:
      out.x = json::optionalI32From(v);
      break;
    case 2:
      out.y = json::optionalI32From(v);
      break;
    case 3:
      out.text = json::optionalStringFrom(v);
      break;
    case 4:
      out.key = json::optionalStringFrom(v);
      break;
    case 5:
      out.deltaY = json::optionalI32From(v);
      break;
    case 6:
      out.label = json::optionalStringFrom(v);
      break;
    case 7:
      out.agentId = json::optionalStringFrom(v);
      break;
    default:
      break;
  }
}

std::optional<std::size_t> requestField(std::string_view name) {
  constexpr std::array<std::pair<std::string_view, std::size_t>, 11> table = {{
      {"type", 0},
      {"action_type", 0},
      {"x", 1},
      {"y", 2},
      {"text", 3},
      {"key", 4},
      {"deltaY", 5},
      {"delta_y", 5},
      {"label", 6},
      {"agentId", 7},
      {"agent_id", 7},
  }};
  for (const auto& [n, f] : table) {
    if (n == name) return f;
  }
  return std::nullopt;
}

void readPayloadField(std::size_t field, const Value& v, CursorOverlayPayload& out) {
  switch (field) {
    case 0:
      out.x = json::i32From(v);
      break;
    case 1:
      out.y = json::i32From(v);
      break;
    case 2:
      out.action = json::stringFrom(v);
      break;
    case 3:
      out.label = json::optionalStringFrom(v);
      break;
    case 4:
      out.agentId = json::optionalStringFrom(v);
      break;
    case 5:
      out.visible = json::optionalBoolFrom(v);
      break;
    default:
      break;
  }
}

std::optional<std::size_t> payloadField(std::string_view name) {
  constexpr std::array<std::pair<std::string_view, std::size_t>, 7> table = {{
      {"x", 0},
      {"y", 1},
      {"action", 2},
      {"label", 3},
      {"agentId", 4},
      {"agent_id", 4},
      {"visible", 5},
  }};
  for (const auto& [n, f] : table) {
    if (n == name) return f;
  }
  return std::nullopt;
}

// Members in the object's (byte) order; the first fault wins. `canonical` names a field in the
// duplicate error, which only a name and its alternative can raise.
template <class Record, std::size_t N, class Lookup, class ReadField>
std::array<bool, N> readMembers(const Value::Object& object, Record& out, Lookup lookup,
                                ReadField readField,
                                const std::array<std::string_view, N>& canonical) {
  std::array<bool, N> seen{};
  for (const auto& [name, value] : object) {
    auto field = lookup(name);
    if (!field) continue;
    if (seen[*field]) throw json::ReadError(json::duplicateField(canonical[*field]));
    seen[*field] = true;
    readField(*field, value, out);
  }
  return seen;
}

}  // namespace

json::Result<DesktopActionRequest> desktopActionRequestFromValue(const Value& value) {
  return json::capture<DesktopActionRequest>([&] {
    DesktopActionRequest out;
    if (value.isArray()) {
      json::readArrayForm(value.asArray(), 8, "struct DesktopActionRequest with 8 elements",
                          [&](std::size_t i, const Value& v) { readRequestField(i, v, out); });
      return out;
    }
    if (!value.isObject()) json::failInvalidType(value, kRequestStruct);
    constexpr std::array<std::string_view, 8> canonical = {"type", "x",      "y",     "text",
                                                           "key",  "deltaY", "label", "agentId"};
    auto seen = readMembers(value.asObject(), out, requestField, readRequestField, canonical);
    if (!seen[0]) throw json::ReadError(json::missingField("type"));
    return out;
  });
}

json::Result<CursorOverlayPayload> cursorOverlayPayloadFromValue(const Value& value) {
  return json::capture<CursorOverlayPayload>([&] {
    CursorOverlayPayload out;
    if (value.isArray()) {
      json::readArrayForm(value.asArray(), 6, "struct CursorOverlayPayload with 6 elements",
                          [&](std::size_t i, const Value& v) { readPayloadField(i, v, out); });
      return out;
    }
    if (!value.isObject()) json::failInvalidType(value, kPayloadStruct);
    constexpr std::array<std::string_view, 6> canonical = {"x",     "y",       "action",
                                                           "label", "agentId", "visible"};
    auto seen = readMembers(value.asObject(), out, payloadField, readPayloadField, canonical);
    for (std::size_t required = 0; required < 3; ++required) {
      if (!seen[required]) throw json::ReadError(json::missingField(canonical[required]));
    }
    return out;
  });
}

namespace {
template <class T>
Json optionalJson(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
}  // namespace

Json toJson(const DesktopActionResult& result) {
  Json out = Json::object();
  out["ok"] = result.ok;
  out["action"] = result.action;
  out["x"] = optionalJson(result.x);
  out["y"] = optionalJson(result.y);
  return out;
}

Json toJson(const ScreenshotResult& result) {
  Json out = Json::object();
  out["mimeType"] = result.mimeType;
  out["width"] = result.width;
  out["height"] = result.height;
  out["dataBase64"] = result.dataBase64;
  return out;
}

Json toJson(const CursorOverlayPayload& payload) {
  Json out = Json::object();
  out["x"] = payload.x;
  out["y"] = payload.y;
  out["action"] = payload.action;
  out["label"] = optionalJson(payload.label);
  out["agentId"] = optionalJson(payload.agentId);
  out["visible"] = optionalJson(payload.visible);
  return out;
}

}  // namespace vm::shell::cu
