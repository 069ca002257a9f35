#pragma once
// Fake coding-agent CLIs: small sh scripts in a private bin folder, for detection and turns.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.h"

namespace vm::test {

// Writes an executable `bin/<name>` holding `body` after a "#!/bin/sh" line.
inline std::string writeFakeCli(const TempDir& dir, const std::string& name,
                                const std::string& body) {
  const std::string rel = "bin/" + name;
  dir.write(rel, "#!/bin/sh\n" + body);
  ::chmod((dir / rel).c_str(), 0755);
  return (dir / rel).string();
}

// Whether any process still runs with `marker` in its command line (from /proc).
inline bool processWithMarker(const std::string& marker) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read (which then fails with ESRCH).
    std::string cmdline;
    try {
      std::ifstream in(it->path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
      continue;
    }
    if (cmdline.find(marker) == std::string::npos) continue;
    // A zombie has an empty cmdline; a live one with the marker counts.
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    return true;
  }
  return false;
}

}  // namespace vm::test
