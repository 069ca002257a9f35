// The notes mirror's path rules against a small vault on disk with a link that leads out of it
// and one that stays inside. Beyond not crashing: every location handed out lies inside the
// vault (after links), a path the rules admit is placed unless a link leads it out, refusals are
// the mirror's own error, the node's secret file is never writable, and the note digest ignores
// CR LF against LF.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runner/workspace/mirror_paths.h"

namespace {

namespace fs = std::filesystem;
namespace ws = vm::workspace;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "mirror_paths_fuzz: %s: [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

struct Vault {
  std::string root;
  std::string real;
  std::string secret;
};

const Vault& vault() {
  static const Vault v = [] {
    char pattern[] = "/tmp/vm-mirror-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    const fs::path root(pattern);
    fs::create_directories(root / "notes/sub");
    fs::create_directories(root / ".obsidian");
    fs::create_symlink("/tmp", root / "out");
    fs::create_symlink("notes", root / "in");
    std::FILE* f = std::fopen((root / "notes/secret.md").c_str(), "w");
    if (f) std::fclose(f);
    Vault out{ws::checkRoot(root.string()), "", (root / "notes/secret.md").string()};
    out.real = fs::canonical(root).string();
    static std::string made;
    made = root.string();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    return out;
  }();
  return v;
}

// The real path of the location, else of its nearest existing folder with the rest appended.
std::string landing(const std::string& location) {
  fs::path at(location);
  fs::path rest;
  while (true) {
    std::error_code ec;
    auto real = fs::canonical(at, ec);
    if (!ec) return (real / rest).lexically_normal().string();
    rest = at.filename() / rest;
    at = at.parent_path();
  }
}

bool within(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > ws::MIRROR_PATH_MAX) return 0;
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const Vault& v = vault();

  const bool note = !ws::mirrorSkips(path);
  const bool attachment = !ws::mirrorAttachmentSkips(path);
  if (note && attachment) fail("both a note and an attachment", path);
  if (attachment && !ws::attachmentType(path)) fail("an attachment without a type", path);
  // The system calls would end the path at a NUL byte, short of the name the rules looked at.
  if ((note || attachment) && path.find('\0') != std::string_view::npos)
    fail("a path with NUL admitted", path);

  for (auto kind : {ws::MirrorKind::Note, ws::MirrorKind::Attachment, ws::MirrorKind::Any}) {
    const bool fits = kind == ws::MirrorKind::Note         ? note
                      : kind == ws::MirrorKind::Attachment ? attachment
                                                           : note || attachment;
    std::string location;
    try {
      location = ws::mirrorFile(v.root, path, kind);
    } catch (const ws::MirrorError& e) {
      // Only the link that leads out may turn an admitted path away.
      const std::string slashed = [&] {
        std::string s(path);
        for (char& c : s) c = c == '\\' ? '/' : c;
        return s;
      }();
      if (fits && !slashed.starts_with("out/")) fail("an admitted path refused", path);
      continue;
    }
    if (!fits) fail("a refused path placed", path);
    if (!within(location, v.root)) fail("placed outside the vault", location);
    if (!within(landing(location), v.real)) fail("lands outside the vault", location);
    for (const auto& part : fs::path(location)) {
      if (part == "..") fail("a parent step left in the location", location);
    }
    bool refused = false;
    try {
      ws::assertMayChange(location, path, {v.secret}, false);
    } catch (const ws::MirrorError&) {
      refused = true;
    }
    if (!refused && landing(location) == fs::canonical(v.secret).string())
      fail("the secret file may be written", path);
  }

  if (path.find('\r') == std::string_view::npos) {
    std::string crlf;
    for (char c : path) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    if (ws::shaOf(crlf) != ws::shaOf(path)) fail("CR LF changes the digest", path);
  }
  return 0;
}
