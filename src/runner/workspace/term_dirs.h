#pragma once
// Where a new terminal might start: local clones of a repository, the home folder, the agents'
// work root and its agent folders. Blocking file work: run it on the worker pool.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/json.h"

namespace vm::workspace {

struct DirSuggestion {
  std::string path;
  std::string label;
  std::string kind;  // "repo", "home", "work" or "agent"
};

struct CloneSearchLimits {
  int depth = 4;              // levels below the roots that are examined
  std::size_t budget = 4000;  // folders taken, seen or unreadable ones included
  std::size_t clones = 5;
};

// Folder names the clone search never enters (exact, case-sensitive).
bool isSkippedDir(std::string_view name);

// Whether a git config names `repo` (owner/name, any case) in one of its `url` lines.
bool configPointsAt(std::string_view configText, std::string_view repo);

// Breadth-first over the roots, in the order found. Unreadable folders are passed over.
std::vector<std::string> findRepoClones(std::string_view repo,
                                        const std::vector<std::string>& roots,
                                        const CloneSearchLimits& limits = {});

// The whole list of suggestions; never fails for a folder it cannot read.
std::vector<DirSuggestion> dirSuggestions(const std::optional<std::string>& repo,
                                          const std::optional<std::string>& workRoot,
                                          const std::string& home);

Json toJson(const std::vector<DirSuggestion>& list);

}  // namespace vm::workspace
