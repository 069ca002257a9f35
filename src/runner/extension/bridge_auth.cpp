#include "runner/extension/bridge_auth.h"

#include "common/crypto/crypto.h"
#include "common/text/jstext.h"
#include "runner/base/exec_error.h"
#include "runner/extension/url_reader.h"

namespace vm::extension {

const std::vector<std::string>& defaultOriginPrefixes() {
  static const std::vector<std::string> prefixes{"chrome-extension://", "moz-extension://"};
  return prefixes;
}

bool originAllowed(std::string_view origin, const std::vector<std::string>& prefixes) {
  for (const auto& prefix : prefixes)
    if (origin.substr(0, prefix.size()) == prefix) return true;
  return false;
}

namespace {

std::optional<std::string> bearerToken(const std::string& header) {
  const std::string value = js::trim(header);
  if (value.size() < 7 || js::toLowerAscii(value.substr(0, 7)) != "bearer ") return std::nullopt;
  return js::trim(value.substr(7));
}

}  // namespace

std::string extractToken(const std::optional<std::string>& authorization,
                         const std::optional<std::string>& tokenHeader, std::string_view query) {
  if (authorization) {
    if (auto token = bearerToken(*authorization)) return *token;
  }
  if (tokenHeader) {
    std::string value = js::trim(*tokenHeader);
    if (!value.empty()) return value;
  }
  if (auto value = queryParam(query, "token")) return js::trim(*value);
  return {};
}

bool constantTimeTokenMatch(std::string_view presented, std::string_view expected) {
  if (presented.empty() || presented.size() != expected.size()) return false;
  return crypto::constantTimeEquals(presented, expected);
}

Json parseJsonBody(std::string_view bytes) {
  const std::string text = js::trim(js::toWellFormed(bytes));
  if (text.empty()) return Json::object();
  auto value = json::parse(text);
  if (!value) throw ExecError("geçersiz JSON gövdesi");
  if (!value->is_object()) throw ExecError("JSON nesnesi bekleniyordu");
  return std::move(*value);
}

}  // namespace vm::extension
