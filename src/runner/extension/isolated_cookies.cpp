#include "runner/extension/isolated_cookies.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "common/text/jstext.h"
#include "runner/extension/url_reader.h"

namespace vm::extension {
namespace {

const char* const kInvalidJsonEntry = "geçersiz JSON çerez kaydı";
const char* const kMissingColumn = "eksik Netscape sütunu";
const char* const kMissingDomainOrName = "eksik domain veya ad";
const char* const kNotAllowed = "alan adı beyaz listede değil";

// Locale-independent Unicode lower case (a capital I is a plain i under any locale).
std::string lowerUnicode(std::string_view s) {
  bool ascii =
      std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return js::toLowerAscii(s);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// JavaScript truthiness of a JSON value (absent counts as false).
bool truthy(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return true;
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string textOr(const Json* v, std::string fallback) {
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

IsolatedCookie cookieFromJson(const Json& entry) {
  IsolatedCookie c;
  c.domain = textOr(member(entry, "domain"), "");
  c.name = textOr(member(entry, "name"), "");
  c.value = textOr(member(entry, "value"), "");
  c.path = textOr(member(entry, "path"), "");
  if (c.path.empty()) c.path = "/";
  c.secure = truthy(member(entry, "secure"));
  c.httpOnly = truthy(member(entry, "httpOnly"));
  const std::string sameSite = lowerUnicode(textOr(member(entry, "sameSite"), ""));
  c.sameSite = sameSite == "strict" ? "Strict" : sameSite == "none" ? "None" : "Lax";
  if (const Json* e = member(entry, "expiresAt"); e && e->is_number())
    c.expiresAt = e->get<double>();
  return c;
}

void check(IsolatedCookie cookie, std::size_t line, const std::vector<std::string>& allowed,
           CookieImportResult& out) {
  if (cookie.domain.empty() || cookie.name.empty()) {
    out.rejected.push_back({line, kMissingDomainOrName, std::nullopt, std::nullopt});
  } else if (!domainAllowed(cookie.domain, allowed)) {
    out.rejected.push_back({line, kNotAllowed, cookie.domain, cookie.name});
  } else {
    out.imported.push_back(std::move(cookie));
  }
}

void readJsonForm(const std::string& text, const std::vector<std::string>& allowed,
                  CookieImportResult& out) {
  std::string error;
  auto parsed = json::parse(text, error);
  if (!parsed) throw CookieParseError(error.empty() ? "geçersiz JSON" : error);
  std::vector<const Json*> entries;
  if (parsed->is_array()) {
    for (const auto& e : *parsed) entries.push_back(&e);
  } else {
    entries.push_back(&*parsed);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& e = *entries[i];
    if (!e.is_object() && !e.is_array()) {
      out.rejected.push_back({i + 1, kInvalidJsonEntry, std::nullopt, std::nullopt});
      continue;
    }
    check(cookieFromJson(e), i + 1, allowed, out);
  }
}

std::vector<std::string> splitOn(std::string_view s, char sep) {
  std::vector<std::string> parts(1);
  for (char c : s) {
    if (c == sep)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

IsolatedCookie cookieFromColumns(const std::vector<std::string>& cols, bool httpOnly) {
  IsolatedCookie c;
  c.domain = cols[0];
  c.path = cols[2].empty() ? "/" : cols[2];
  std::string upper = cols[3];
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  c.secure = upper == "TRUE";
  const double expires = js::toNumber(cols[4]);
  if (std::isfinite(expires) && expires > 0) c.expiresAt = expires;
  c.name = cols[5];
  for (std::size_t i = 6; i < cols.size(); ++i) c.value += (i > 6 ? "\t" : "") + cols[i];
  c.httpOnly = httpOnly;
  return c;
}

void readNetscapeForm(std::string_view raw, const std::vector<std::string>& allowed,
                      CookieImportResult& out) {
  std::vector<std::string> lines = splitOn(raw, '\n');
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string_view lineText = lines[n];
    if (n + 1 < lines.size() && !lineText.empty() && lineText.back() == '\r')
      lineText.remove_suffix(1);
    std::string line = js::trim(lineText);
    if (line.empty()) continue;
    bool httpOnly = false;
    if (line.rfind("#HttpOnly_", 0) == 0) {
      httpOnly = true;
      line.erase(0, 10);
    } else if (line.front() == '#') {
      continue;
    }
    const auto cols = splitOn(line, '\t');
    if (cols.size() < 7) {
      out.rejected.push_back({n + 1, kMissingColumn, std::nullopt, std::nullopt});
      continue;
    }
    check(cookieFromColumns(cols, httpOnly), n + 1, allowed, out);
  }
}

std::string jarKey(const IsolatedCookie& c) {
  return normalizeHost(c.domain) + "|" + c.path + "|" + c.name;
}

}  // namespace

std::string normalizeHost(std::string_view text) {
  std::string s = lowerUnicode(js::trim(text));
  if (!s.empty() && s.front() == '.') s.erase(0, 1);
  return s;
}

std::string normalizeDomain(std::string_view text) { return normalizeHost(text); }

bool domainAllowed(std::string_view domain, const std::vector<std::string>& allowed) {
  const std::string d = normalizeDomain(domain);
  for (const auto& entry : allowed) {
    const std::string e = normalizeDomain(entry);
    if (d == e || endsWith(d, "." + e)) return true;
  }
  return false;
}

std::string maskValue(std::string_view value) {
  const std::size_t n = js::utf16Length(value);
  if (n <= 4) return "****";
  return js::sliceUtf16(value, 0, 2) + "***" + js::sliceUtf16(value, n - 2, n);
}

RedactedCookie redactCookie(const IsolatedCookie& c) {
  return {c.domain, c.name, c.path, c.secure, c.httpOnly, maskValue(c.value)};
}

std::vector<std::string> extractSiteHosts(const std::vector<std::string>& sites) {
  std::vector<std::string> hosts;
  for (const auto& site : sites) {
    const std::string text = js::trim(site);
    if (text.empty()) continue;
    const bool hasScheme = text.find("://") != std::string::npos;
    if (auto url = readAbsoluteUrl(hasScheme ? text : "https://" + text)) {
      if (!url->host.empty()) hosts.push_back(normalizeHost(url->host));
      continue;
    }
    std::string head = text.substr(0, text.find('/'));
    head = head.substr(0, head.find(':'));
    if (!head.empty()) hosts.push_back(normalizeHost(head));
  }
  return hosts;
}

bool cookieMatchesHost(std::string_view cookieDomain, std::string_view siteHost) {
  const std::string d = normalizeHost(cookieDomain);
  return siteHost == d || endsWith(siteHost, "." + d);
}

CookieImportResult importCookiesIsolated(std::string_view raw,
                                         const std::vector<std::string>& allowedDomains) {
  CookieImportResult out;
  const std::string trimmed = js::trim(raw);
  if (trimmed.empty()) return out;
  if (trimmed.front() == '[' || trimmed.front() == '{')
    readJsonForm(trimmed, allowedDomains, out);
  else
    readNetscapeForm(raw, allowedDomains, out);
  for (const auto& c : out.imported) out.redactedPreview.push_back(redactCookie(c));
  return out;
}

Json toJson(const RedactedCookie& c) {
  return Json{{"domain", c.domain}, {"name", c.name},         {"path", c.path},
              {"secure", c.secure}, {"httpOnly", c.httpOnly}, {"redactedValue", c.redactedValue}};
}

Json toJson(const CookieRejection& r) {
  Json j{{"line", r.line}, {"reason", r.reason}};
  if (r.domain) j["domain"] = *r.domain;
  if (r.name) j["name"] = *r.name;
  return j;
}

void CookieJar::store(const std::vector<IsolatedCookie>& cookies) {
  for (const auto& c : cookies) {
    std::string key = jarKey(c);
    auto it = index_.find(key);
    if (it != index_.end()) {
      entries_[it->second].second = c;
    } else {
      index_.emplace(key, entries_.size());
      entries_.emplace_back(std::move(key), c);
    }
  }
}

std::vector<RedactedCookie> CookieJar::summary() const {
  std::vector<RedactedCookie> out;
  for (const auto& [key, c] : entries_) out.push_back(redactCookie(c));
  return out;
}

std::vector<std::string> CookieJar::domains() const {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& [key, c] : entries_) {
    std::string d = normalizeHost(c.domain);
    if (seen.insert(d).second) out.push_back(std::move(d));
  }
  // Code-unit order of UTF-16, which differs from byte order above U+FFFF.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return icu::UnicodeString::fromUTF8(a).compare(icu::UnicodeString::fromUTF8(b)) < 0;
  });
  return out;
}

std::vector<IsolatedCookie> CookieJar::forSites(const std::vector<std::string>& sites) const {
  const auto hosts = extractSiteHosts(sites);
  std::vector<IsolatedCookie> out;
  if (hosts.empty()) return out;
  for (const auto& [key, c] : entries_) {
    for (const auto& h : hosts) {
      if (cookieMatchesHost(c.domain, h)) {
        out.push_back(c);
        break;
      }
    }
  }
  return out;
}

}  // namespace vm::extension
