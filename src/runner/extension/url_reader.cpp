#include "runner/extension/url_reader.h"

#include "common/text/jstext.h"
#include "common/text/url.h"

namespace vm::extension {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<UrlParts> partsOf(const std::optional<url::Url>& u) {
  if (!u) return std::nullopt;
  return UrlParts{u->scheme(), u->hostname(), u->pathname(), u->query().value_or("")};
}

}  // namespace

std::optional<UrlParts> readRequestTarget(std::string_view input) {
  static const url::Url base = *url::Url::parse("http://127.0.0.1/");
  return partsOf(url::Url::parse(input, &base));
}

std::optional<UrlParts> readAbsoluteUrl(std::string_view input) {
  return partsOf(url::Url::parse(input));
}

std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    for (char& c : key)
      if (c == '+') c = ' ';
    for (char& c : value)
      if (c == '+') c = ' ';
    if (js::toWellFormed(percentDecode(key)) == name) return js::toWellFormed(percentDecode(value));
  }
  return std::nullopt;
}

}  // namespace vm::extension
