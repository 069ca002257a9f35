#include "shell/context/csp.h"

#include <algorithm>
#include <cctype>

#include "common/crypto/crypto.h"
#include "common/text/base64.h"

namespace vm::shell::context {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += sep;
    out += parts[i];
  }
  return out;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> baseDirectives(std::string_view domain) {
  const std::string d(domain);
  return {
      {"default-src", {"'self'", "https://" + d, "https://*." + d}},
      {"connect-src",
       {"'self'", "https://" + d, "https://*." + d, "wss://" + d, "wss://*." + d,
        "http://127.0.0.1:*", "ws://127.0.0.1:*", "http://localhost:*", "ws://localhost:*"}},
      {"img-src", {"'self'", "data:", "blob:", "https:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"script-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'", "data:"}},
  };
}

std::string render(const std::vector<Directive>& directives) {
  std::vector<std::string> parts;
  for (const auto& d : directives) parts.push_back(d.name + " " + join(d.sources, " "));
  return join(parts, "; ");
}

bool iequalsPrefix(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

// End of the start tag beginning at `at` (index of '>'), honouring quoted attribute values.
size_t tagEnd(std::string_view html, size_t at) {
  char quote = 0;
  for (size_t i = at; i < html.size(); ++i) {
    const char c = html[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string basePolicy(std::string_view webDomain) { return render(baseDirectives(webDomain)); }

std::string pagePolicy(std::string_view webDomain, const std::vector<std::string>& scriptHashes,
                       const std::optional<std::string>& styleNonce) {
  auto directives = baseDirectives(webDomain);
  for (auto& d : directives) {
    if (d.name == "script-src")
      d.sources.insert(d.sources.end(), scriptHashes.begin(), scriptHashes.end());
    if (d.name == "style-src" && styleNonce) d.sources.push_back("'nonce-" + *styleNonce + "'");
  }
  return render(directives);
}

std::string scriptHash(std::string_view script) {
  return "'sha256-" + base64::encode(crypto::sha256(script)) + "'";
}

std::string randomNonce() { return base64::encode(crypto::randomBytes(16)); }

NoncedHtml applyStyleNonce(std::string html, const std::function<std::string()>& makeNonce) {
  NoncedHtml out;
  const std::string placeholder(kStyleNoncePlaceholder);
  size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string::npos) {
    const bool isStyle = iequalsPrefix(html, pos + 1, "style") && pos + 6 < html.size() &&
                         (std::isspace(static_cast<unsigned char>(html[pos + 6])) != 0 ||
                          html[pos + 6] == '>' || html[pos + 6] == '/');
    const size_t end = tagEnd(html, pos + 1);
    if (end == std::string::npos) break;
    if (isStyle) {
      const std::string_view tag(html.data() + pos, end - pos);
      for (std::string_view q : {"\"", "'", ""}) {
        const std::string attr = "nonce=" + std::string(q) + placeholder + std::string(q);
        const size_t at = tag.find(attr);
        if (at == std::string_view::npos) continue;
        // The attribute name must stand alone ("data-nonce=" is not the nonce).
        if (at > 0 && std::isspace(static_cast<unsigned char>(tag[at - 1])) == 0) continue;
        if (!out.nonce) out.nonce = makeNonce();
        html.replace(pos + at + 6 + q.size(), placeholder.size(), *out.nonce);
        break;
      }
    }
    pos = tagEnd(html, pos + 1);
    if (pos == std::string::npos) break;
  }
  out.html = std::move(html);
  return out;
}

}  // namespace vm::shell::context
