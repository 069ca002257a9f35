// Reading the desktop records straight from a request body, one pass, no intermediate tree.
#include <array>

#include "shell/computer_use/records.h"
#include "shell/json/reader.h"

namespace vm::shell::cu {

namespace {

using json::TextReader;

constexpr std::string_view kRequestStruct = "struct DesktopActionRequest";
constexpr std::string_view kRequestShort = "struct DesktopActionRequest with 8 elements";

enum class Field { Type, X, Y, Text, Key, DeltaY, Label, AgentId, None };
constexpr std::array<std::string_view, 8> kCanonical = {"type", "x",      "y",     "text",
                                                        "key",  "deltaY", "label", "agentId"};

Field requestField(std::string_view name) {
  if (name == "type" || name == "action_type") return Field::Type;
  if (name == "x") return Field::X;
  if (name == "y") return Field::Y;
  if (name == "text") return Field::Text;
  if (name == "key") return Field::Key;
  if (name == "deltaY" || name == "delta_y") return Field::DeltaY;
  if (name == "label") return Field::Label;
  if (name == "agentId" || name == "agent_id") return Field::AgentId;
  return Field::None;
}

void readRequestField(TextReader& r, Field field, DesktopActionRequest& out) {
  switch (field) {
    case Field::Type:
      out.type = r.readString();
      break;
    case Field::X:
      out.x = r.readOptionalI32();
      break;
    case Field::Y:
      out.y = r.readOptionalI32();
      break;
    case Field::Text:
      out.text = r.readOptionalString();
      break;
    case Field::Key:
      out.key = r.readOptionalString();
      break;
    case Field::DeltaY:
      out.deltaY = r.readOptionalI32();
      break;
    case Field::Label:
      out.label = r.readOptionalString();
      break;
    case Field::AgentId:
      out.agentId = r.readOptionalString();
      break;
    case Field::None:
      r.skipValue();
      break;
  }
}

DesktopActionRequest requestFromMembers(TextReader& r, TextReader::MemberCursor& members) {
  DesktopActionRequest out;
  std::array<bool, 8> seen{};
  while (auto name = members.nextKey()) {
    Field field = requestField(*name);
    if (field != Field::None) {
      auto index = static_cast<std::size_t>(field);
      if (seen[index]) TextReader::fail(json::duplicateField(kCanonical[index]));
      seen[index] = true;
    }
    members.colon();
    readRequestField(r, field, out);
  }
  if (!seen[0]) TextReader::fail(json::missingField("type"));
  return out;
}

DesktopActionRequest requestFromElements(TextReader& r, TextReader::ElementCursor& elements) {
  DesktopActionRequest out;
  for (std::size_t i = 0; i < kCanonical.size(); ++i) {
    if (!elements.next()) TextReader::fail(json::invalidLength(i, kRequestShort));
    readRequestField(r, static_cast<Field>(i), out);
  }
  return out;
}

OpenReq openReqFromMembers(TextReader& r, TextReader::MemberCursor& members) {
  std::optional<std::string> url;
  while (auto name = members.nextKey()) {
    if (*name == "url" && url) TextReader::fail(json::duplicateField("url"));
    members.colon();
    if (*name == "url") {
      url = r.readString();
    } else {
      r.skipValue();
    }
  }
  if (!url) TextReader::fail(json::missingField("url"));
  return OpenReq{std::move(*url)};
}

OpenReq openReqFromElements(TextReader& r, TextReader::ElementCursor& elements) {
  if (!elements.next()) TextReader::fail(json::invalidLength(0, "struct OpenReq with 1 element"));
  return OpenReq{r.readString()};
}

}  // namespace

json::Result<DesktopActionRequest> readDesktopActionRequest(std::string_view body) {
  return json::readText<DesktopActionRequest>(body, [](TextReader& r) {
    return r.readStruct<DesktopActionRequest>(
        kRequestStruct, [&r](TextReader::MemberCursor& m) { return requestFromMembers(r, m); },
        [&r](TextReader::ElementCursor& e) { return requestFromElements(r, e); });
  });
}

json::Result<OpenReq> readOpenReq(std::string_view body) {
  return json::readText<OpenReq>(body, [](TextReader& r) {
    return r.readStruct<OpenReq>(
        "struct OpenReq", [&r](TextReader::MemberCursor& m) { return openReqFromMembers(r, m); },
        [&r](TextReader::ElementCursor& e) { return openReqFromElements(r, e); });
  });
}

}  // namespace vm::shell::cu
