#pragma once
// What a runner leaves behind when it is killed, and its removal by the next runner of the same
// config.
//
// A runner killed with SIGKILL cleans up nothing: its direct children end with it (they are
// started with a parent-death signal), but their own children, its temporary folders (a turn's
// holds the office's per-turn token) and its bots' run folders stay. So every runner keeps a
// record of them in "<config folder>/runners/", one file per runner, locked (flock) as long as it
// lives. A record nobody holds belongs to a runner that is gone, and only such a record is swept:
// a live runner, of this config or another, is never touched.
//
// What a record may name, and what the sweep then removes (anything else in it is ignored):
//   - temporary folders "velmoran-tur-*", "velmoran-codex-hook-*", "vmbot-*" and pi's bridge
//     folders "velmoran-pi-*" (mkdtemp names);
//   - bot run folders "<work root>/.bots/<run>";
//   - process groups of children (a group, or a session, of their own), by leader pid and start
//     time: a process is ended only when it is in that group or session, started no earlier
//     than the leader, and the leader's pid does not name another process now (the kernel does
//     not reuse the id of a group that still has members).
// Folders are removed only when they are real folders (not links) of this user.
#include <filesystem>
#include <string>

namespace vm::runner::sweep {

struct Swept {
  int records = 0;    // dead runners' records removed
  int processes = 0;  // processes ended
  int folders = 0;    // folders removed
};

// At start of `run`: sweeps what dead runners left under `recordsDir`, then opens this
// runner's own record there and lists every child started in a group of its own from now on.
// Never throws: without a record the runner works as before, only without the safety net.
Swept start(const std::filesystem::path& recordsDir);

// Lists a folder just created (the kinds above; others are ignored). Any thread.
void claimFolder(const std::filesystem::path& folder);

// Removes the bot run folders this runner listed (a revoked runner leaves none behind).
void removeBotRunFolders();

// At an orderly end: drops the record when nothing listed in it is left.
void finish();

// Whether `folder` is of a kind a record may name (see above).
bool sweepable(const std::filesystem::path& folder);

}  // namespace vm::runner::sweep
