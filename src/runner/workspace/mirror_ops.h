#pragma once
// The notes mirror's operations: the listing walk, vault discovery and the execution of one
// validated call. Everything here blocks; the engine runs it on the worker pool.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/sys/process.h"
#include "common/text/json.h"

namespace vm::workspace {

struct MirrorEntry {
  std::string path;
  std::string sha;
  std::int64_t size = 0;
};

struct MirrorListing {
  std::vector<MirrorEntry> notes;
  std::vector<MirrorEntry> attachments;
  bool capped = false;  // the walk stopped at MIRROR_MAX_FILES entries
};

// The walk of a checked root: notes (and attachments when asked), each list sorted by path.
MirrorListing list(const std::string& root, bool attachments);

// Removes, under a checked root and walking it as a listing does, the temporary files that
// mirror writes cut short left beside their notes and attachments (writer gone); a listing does
// the same as it passes them. The number removed.
std::size_t removeCutMirrorWrites(const std::string& root);
// The same in every vault the notes application knows, for the runner's start: a vault the
// office has not listed since a crash is cleaned all the same. Blocks: run it off the io thread.
std::size_t removeCutMirrorWritesInVaults(const proc::Env& env, const std::string& home);

// Stable sort of texts by the en-US collation (letters before case: "_ a A b B Z").
std::vector<std::size_t> collationOrder(const std::vector<std::string>& texts);

struct MirrorVault {
  std::string path;
  std::string name;
  bool open = false;
};

std::vector<std::string> obsidianConfigPaths(const proc::Env& env, proc::Platform platform,
                                             const std::string& home);
std::vector<MirrorVault> parseObsidianConfig(std::string_view text);
std::vector<MirrorVault> obsidianVaults(const proc::Env& env, const std::string& home);

struct MirrorContext {
  std::vector<std::string> secretFiles;  // never replaced or removed through the mirror
  proc::Env env;                         // for vault discovery
  std::string home;
};

// The `data` of a validated call; throws MirrorError or a file-system error.
Json executeMirror(const Json& call, const MirrorContext& context);

}  // namespace vm::workspace
