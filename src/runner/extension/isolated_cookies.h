#pragma once
// The bridge's isolated cookie jar: cookies handed over as a JSON list or a Netscape
// cookies.txt, limited to an allow-list of domains, kept in memory only, and shown outside the
// jar only with masked values.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text/json.h"

namespace vm::extension {

struct IsolatedCookie {
  std::string domain;  // exactly as received (case, leading dot kept)
  std::string name;
  std::string value;
  std::string path = "/";
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite = "Lax";  // "Strict", "None" or "Lax"
  std::optional<double> expiresAt;
};

struct RedactedCookie {
  std::string domain;
  std::string name;
  std::string path;
  bool secure = false;
  bool httpOnly = false;
  std::string redactedValue;
};

struct CookieRejection {
  std::size_t line = 0;  // text line (Netscape) or entry position (JSON), from 1
  std::string reason;
  std::optional<std::string> domain;  // only for "alan adı beyaz listede değil"
  std::optional<std::string> name;
};

struct CookieImportResult {
  std::vector<IsolatedCookie> imported;
  std::vector<CookieRejection> rejected;
  std::vector<RedactedCookie> redactedPreview;
};

// Thrown by importCookiesIsolated when the text is read as JSON and does not parse; the message
// is the JSON reader's.
class CookieParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string normalizeHost(std::string_view text);  // trim, Unicode lower-case, one leading dot off
std::string normalizeDomain(std::string_view text);
bool domainAllowed(std::string_view domain, const std::vector<std::string>& allowed);
std::string maskValue(std::string_view value);
RedactedCookie redactCookie(const IsolatedCookie& cookie);
std::vector<std::string> extractSiteHosts(const std::vector<std::string>& sites);
bool cookieMatchesHost(std::string_view cookieDomain, std::string_view siteHost);

CookieImportResult importCookiesIsolated(std::string_view raw,
                                         const std::vector<std::string>& allowedDomains);

Json toJson(const RedactedCookie& cookie);
Json toJson(const CookieRejection& rejection);

// Insertion-ordered map keyed by normalised domain | path | name; a later cookie under an
// existing key takes that key's place.
class CookieJar {
 public:
  void store(const std::vector<IsolatedCookie>& cookies);
  void clear() {
    entries_.clear();
    index_.clear();
  }
  std::size_t count() const { return entries_.size(); }
  std::vector<RedactedCookie> summary() const;
  std::vector<std::string> domains() const;  // distinct normalised, sorted by UTF-16 units
  std::vector<IsolatedCookie> forSites(const std::vector<std::string>& sites) const;

 private:
  std::vector<std::pair<std::string, IsolatedCookie>> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // key -> position in entries_
};

}  // namespace vm::extension
