#pragma once
// Content security policy of the shell's own pages.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::shell::context {

// The marker a local page writes as its style element's nonce; each serving replaces it.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELMORAN_STYLE_NONCE__";

// The six directives, before page-specific additions.
std::string basePolicy(std::string_view webDomain);

// The policy one page is sent with: `scriptHashes` appended to script-src, and the style nonce
// (when the page carried the marker) appended to style-src.
std::string pagePolicy(std::string_view webDomain, const std::vector<std::string>& scriptHashes,
                       const std::optional<std::string>& styleNonce);

// "'sha256-<base64 of the digest>'" of a script text.
std::string scriptHash(std::string_view script);

struct NoncedHtml {
  std::string html;
  std::optional<std::string> nonce;  // set when at least one style element was marked
};

// Replaces the placeholder in the nonce attribute of every <style> start tag with one fresh
// nonce from `makeNonce`; the placeholder anywhere else is left alone.
NoncedHtml applyStyleNonce(std::string html, const std::function<std::string()>& makeNonce);

// A fresh nonce: 16 random bytes, Base64.
std::string randomNonce();

}  // namespace vm::shell::context
