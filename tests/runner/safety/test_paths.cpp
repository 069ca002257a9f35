#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runner/safety/paths.h"

namespace vm::safety {
namespace {
namespace fs = std::filesystem;

TEST(ProtectedPaths, LexicalPathAsEachFileSystemReadsIt) {
  using vm::proc::Platform;
  struct Case {
    const char* path;
    const char* posix;
    const char* windows;
  };
  const Case cases[] = {
      {"/repo/.git//config", "/repo/.git/config", "/repo/.git/config"},
      {"/repo/.git/./hooks/pre-commit", "/repo/.git/hooks/pre-commit",
       "/repo/.git/hooks/pre-commit"},
      {"repo/src/../../.git/config", ".git/config", ".git/config"},
      {"../a/../../b", "../../b", "../../b"},
      {"/../etc", "/etc", "/etc"},
      {"C:\\repo\\.git\\\\config", "C:/repo/.git/config", "C:/repo/.git/config"},
      {"repo/.git/hooks. /pre-commit", "repo/.git/hooks. /pre-commit",
       "repo/.git/hooks/pre-commit"},
      {"repo/.env::$DATA", "repo/.env::$DATA", "repo/.env"},
      {"repo/.git/hooks::$INDEX_ALLOCATION/x", "repo/.git/hooks::$INDEX_ALLOCATION/x",
       "repo/.git/hooks/x"},
      {"c:.env. ", "c:.env. ", "c:/.env"},
      {"./", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lexicalPath(c.path, Platform::linux), c.posix) << c.path;
    EXPECT_EQ(lexicalPath(c.path, Platform::win32), c.windows) << c.path;
  }
}

TEST(ProtectedPaths, NormalizePath) {
  EXPECT_EQ(normalizePath("  \"a\\b\\c\" "), "a/b/c");
  EXPECT_EQ(normalizePath("'x'"), "x");
  EXPECT_EQ(normalizePath("\"\"\"x"), "\"\"x");
}

// The string form of path normalisation against std::filesystem's own, over every short mix
// of names, dots, dot-dots and doubled or trailing slashes.
TEST(DevicePaths, LexicallyNormalMatchesTheStandardLibrary) {
  const std::vector<std::string> names = {"a", "bc", ".", "..", "", "..."};
  std::vector<std::string> paths;
  std::vector<std::string> level = {""};
  for (int depth = 0; depth < 4; ++depth) {
    std::vector<std::string> deeper;
    for (const auto& p : level) {
      for (const auto& n : names) deeper.push_back(p.empty() ? n : p + "/" + n);
    }
    paths.insert(paths.end(), deeper.begin(), deeper.end());
    level = std::move(deeper);
  }
  std::size_t checked = 0;
  for (const auto& p : paths) {
    for (const char* prefix : {"", "/", "//"}) {
      for (const char* suffix : {"", "/"}) {
        const std::string path = prefix + p + suffix;
        ASSERT_EQ(lexicallyNormal(path), fs::path(path).lexically_normal().string()) << path;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 5000u);
}

// resolvePath as it was written with std::filesystem, kept here as the reference.
std::string resolvedByFilesystem(std::string_view path, std::string_view home) {
  const fs::path base(home);
  fs::path target;
  if (path == "~") {
    target = base;
  } else if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
    target = base / fs::path(path.substr(2));
  } else {
    target = fs::path(path);
  }
  if (target.is_relative()) target = base / target;
  if (target.is_relative()) {
    std::error_code ec;
    fs::path absolute = fs::absolute(target, ec);
    if (!ec) target = absolute;
  }
  std::string out = target.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

TEST(DevicePaths, ResolvePathMatchesTheFilesystemForm) {
  for (const char* home : {"/h/u", "/h/u/", "/", "//h//u/./", "rel/home", ""}) {
    for (const char* path : {"~", "~/", "~/x", "~//etc/passwd", "~\\x", "~x", "x/../..", "../..",
                             "/abs/./y/", "/..", "", ".", "a//b/../c/.", "~/../../../etc"}) {
      EXPECT_EQ(resolvePath(path, home), resolvedByFilesystem(path, home))
          << "path " << path << " home " << home;
    }
  }
}

}  // namespace
}  // namespace vm::safety
