#include "runner/safety/paths.h"

#include <cctype>
#include <filesystem>
#include <vector>

#include "common/text/jstext.h"

namespace vm::safety {
namespace {

// `base / rest` as std::filesystem joins them: an absolute `rest` replaces `base`.
std::string joined(std::string_view base, std::string_view rest) {
  if (base.empty() || (!rest.empty() && rest.front() == '/')) return std::string(rest);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out += rest;
  return out;
}

// The rare path that stays relative (no usable home folder): taken from the runner's own folder.
std::string absoluteFromHere(const std::string& target) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
  return lexicallyNormal(ec ? target : absolute.string());
}

}  // namespace

std::string normalizePath(std::string_view path) {
  std::string out = js::trim(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  if (!out.empty() && (out.front() == '"' || out.front() == '\'')) out.erase(0, 1);
  if (!out.empty() && (out.back() == '"' || out.back() == '\'')) out.pop_back();
  return out;
}

std::string lexicalPath(std::string_view path, vm::proc::Platform platform) {
  const bool windows = platform == vm::proc::Platform::win32;
  std::vector<std::string> names;
  std::size_t climbs = 0;  // leading ".." of a relative path
  const bool absolute = !path.empty() && (path[0] == '/' || path[0] == '\\');
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string name(path.substr(start, i - start));
    start = i + 1;
    if (windows) {
      // "c:" is a drive ("c:name" a name on it); elsewhere a colon starts a stream of the
      // same file.
      if (names.empty() && climbs == 0 && !absolute && name.size() >= 2 && name[1] == ':' &&
          std::isalpha(static_cast<unsigned char>(name[0]))) {
        names.push_back(name.substr(0, 2));
        name.erase(0, 2);
      }
      if (const auto colon = name.find(':'); colon != std::string::npos) name.erase(colon);
      if (name != "." && name != "..") {
        while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
      }
    }
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) {
        names.pop_back();
      } else if (!absolute) {
        ++climbs;
      }
      continue;
    }
    names.push_back(std::move(name));
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < climbs; ++i) out += i ? "/.." : "..";
  for (const auto& name : names) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
  }
  if (out.empty() && !path.empty()) out = ".";
  return out;
}

std::string lexicallyNormal(std::string_view path) {
  // Nothing but slashes stays as written (the library's own reading of a bare root).
  if (path.find_first_not_of('/') == std::string_view::npos) return std::string(path);
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  // Whether the result ends in a slash: after a last name that was a dot or a dot-dot that took
  // a name away, or a path that ends in one (never after a dot-dot that stays).
  bool trailing = false;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    trailing = false;
    if (name == ".") {
      trailing = true;
    } else if (name != "..") {
      parts.push_back(name);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
      trailing = true;
    } else if (!absolute) {
      parts.push_back(name);  // a dot-dot above the root is dropped
    }
  }
  if (path.back() == '/') trailing = true;
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  if (parts.empty()) return absolute ? out : ".";
  if (trailing && parts.back() != "..") out.push_back('/');
  return out;
}

std::string resolvePath(std::string_view path, std::string_view home) {
  std::string target;
  if (path == "~") {
    target = home;
  } else if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
    target = joined(home, path.substr(2));
  } else {
    target = path;
  }
  if (target.empty() || target.front() != '/') target = joined(home, target);
  std::string out =
      !target.empty() && target.front() == '/' ? lexicallyNormal(target) : absoluteFromHere(target);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace vm::safety
