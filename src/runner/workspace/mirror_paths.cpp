#include "runner/workspace/mirror_paths.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <utility>

#include "common/crypto/crypto.h"
#include "common/sys/files.h"
#include "common/text/jstext.h"
#include "runner/safety/protected_paths.h"

namespace vm::workspace {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kAttachmentTypes = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mov", "video/quicktime"},
}};

std::string slashed(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Hidden parts (the notes application's settings and trash), "node_modules", empty, "." and
// ".." parts, and absolute or drive paths are never mirrored; nor is a path with a NUL byte,
// which the system calls would cut short ("keep.txt\0.md" would reach keep.txt).
bool outsideMirror(const std::string& path) {
  if (path.empty() || path[0] == '/' || path.find('\0') != std::string::npos) return true;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return true;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view part = std::string_view(path).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part[0] == '.' || part == "node_modules") return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

bool isNote(const std::string& path) {
  if (path.size() < 3) return false;
  return js::toLowerAscii(path.substr(path.size() - 3)) == ".md";
}

bool isInsideOrSame(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // "a/" ends in an empty part
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The real path of the location, else of its nearest existing ancestor.
std::optional<std::string> realOfNearest(fs::path location) {
  while (true) {
    if (auto real = files::realPath(location)) return real;
    if (!location.has_relative_path()) return std::nullopt;
    location = location.parent_path();
  }
}

bool sameFileAs(const struct stat& st, const std::string& other) {
  struct stat ost {};
  return ::stat(other.c_str(), &ost) == 0 && ost.st_dev == st.st_dev && ost.st_ino == st.st_ino;
}

}  // namespace

std::optional<std::string> attachmentType(std::string_view path) {
  const std::string p = slashed(path);
  if (outsideMirror(p)) return std::nullopt;
  std::size_t start = p.size();
  while (start > 0 && isAsciiAlnum(p[start - 1])) --start;
  if (start == p.size() || start == 0 || p[start - 1] != '.') return std::nullopt;
  const std::string ext = js::toLowerAscii(p.substr(start));
  for (const auto& [name, type] : kAttachmentTypes) {
    if (ext == name) return std::string(type);
  }
  return std::nullopt;
}

bool mirrorSkips(std::string_view path) {
  const std::string p = slashed(path);
  return outsideMirror(p) || !isNote(p);
}

bool mirrorAttachmentSkips(std::string_view path) {
  const std::string p = slashed(path);
  return outsideMirror(p) || isNote(p) || !attachmentType(p);
}

std::string shownPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\0') {
      out += "\\u0000";
    } else {
      out += c;
    }
  }
  return out;
}

std::string checkRoot(std::string_view root) {
  if (root.empty() || root[0] != '/') throw MirrorError("ayna klasörü mutlak yol olmalı");
  std::string normal = fs::path(root).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  struct stat st {};
  if (::stat(normal.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw MirrorError("ayna klasörü yok: " + normal);
  }
  return normal;
}

std::string mirrorFile(const std::string& root, std::string_view path, MirrorKind kind) {
  const std::string p = slashed(path);
  const bool fits = kind == MirrorKind::Note         ? !mirrorSkips(p)
                    : kind == MirrorKind::Attachment ? !mirrorAttachmentSkips(p)
                                                     : !mirrorSkips(p) || !mirrorAttachmentSkips(p);
  if (!fits) throw MirrorError("aynaya girmeyen yol: " + shownPath(path));
  const fs::path base(root);
  const fs::path location = (base / p).lexically_normal();
  const std::string outside = "klasör dışı yol: " + shownPath(path);
  if (location == base || !isInsideOrSame(location, base)) throw MirrorError(outside);
  // A link inside the vault may lead anywhere; the place it really lands decides.
  const auto realRoot = files::realPath(base);
  const auto landing = realOfNearest(location);
  if (!realRoot || !landing || !isInsideOrSame(fs::path(*landing), fs::path(*realRoot))) {
    throw MirrorError(outside);
  }
  return location.string();
}

std::string shaOf(std::string_view bytes) {
  std::string text = js::toWellFormed(bytes);
  if (text.find("\r\n") == std::string::npos) return crypto::sha256Hex(text);
  std::string folded;
  folded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    folded.push_back(text[i]);
  }
  return crypto::sha256Hex(folded);
}

std::string shaBytes(std::string_view bytes) { return crypto::sha256Hex(bytes); }

void assertMayChange(const std::string& location, std::string_view given,
                     const std::vector<std::string>& secretFiles, bool deleting) {
  const std::string verb = deleting ? "aynadan silinmez" : "aynadan yazılmaz";
  // A write renames over the entry and a delete unlinks it: the entry itself is what changes,
  // at the place its folder really is.
  const fs::path entry(location);
  std::string real = location;
  // The nearest existing folder on the way, resolved, with the rest of the path as written.
  fs::path existing = entry.parent_path();
  fs::path rest = entry.filename();
  while (true) {
    if (auto resolved = files::realPath(existing)) {
      real = (fs::path(*resolved) / rest).lexically_normal().string();
      break;
    }
    if (!existing.has_relative_path()) break;
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  // A note named SKILL.md or like a key file is the user's note; only a vault inside an agent's
  // configuration folders (its settings, hooks, skills) is out of the mirror's reach.
  std::optional<std::string> reason = safety::protectedConfigPlaceReason(location);
  if (!reason) reason = safety::protectedConfigPlaceReason(real);
  if (reason) {
    throw MirrorError("korunan dosya " + verb + " (" + *reason + "): " + std::string(given));
  }
  struct stat st {};
  const bool exists = ::lstat(location.c_str(), &st) == 0;
  for (const auto& secret : secretFiles) {
    if (secret.empty()) continue;
    const fs::path mine = fs::path(secret).lexically_normal();
    const auto secretReal = files::realPath(secret);
    if (entry.lexically_normal() == mine || fs::path(real) == mine ||
        (secretReal && *secretReal == real) || (exists && sameFileAs(st, secret))) {
      throw MirrorError("düğümün kendi gizli dosyası " + verb + ": " + std::string(given));
    }
  }
}

}  // namespace vm::workspace
