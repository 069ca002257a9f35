#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/sys/dir_reader.h"
#include "support/temp_dir.h"

namespace vm::files {
namespace {
namespace fs = std::filesystem;

std::map<std::string, EntryKind> readAll(DirReader& dir) {
  std::map<std::string, EntryKind> out;
  while (auto entry = dir.next()) out.emplace(entry->name, entry->kind);
  return out;
}

TEST(DirReader, NamesEachEntryWithItsOwnKindAndNoDots) {
  vm::test::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directory(root / "klasör");
  std::ofstream(root / "dosya.txt") << "x";
  fs::create_symlink(root / "klasör", root / "bağ");
  ASSERT_EQ(::mkfifo((root / "boru").c_str(), 0600), 0);

  DirReader byPath(root.string());
  EXPECT_EQ(byPath.error(), 0);
  const std::map<std::string, EntryKind> expected = {{"klasör", EntryKind::Folder},
                                                     {"dosya.txt", EntryKind::File},
                                                     {"bağ", EntryKind::Other},
                                                     {"boru", EntryKind::Other}};
  EXPECT_EQ(readAll(byPath), expected);
  EXPECT_EQ(byPath.error(), 0);
  EXPECT_FALSE(byPath.next());

  DirReader byFd(UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  EXPECT_EQ(readAll(byFd), expected);
}

TEST(DirReader, SaysWhyAFolderCannotBeRead) {
  vm::test::TempDir tmp;
  std::ofstream(tmp.path() / "dosya") << "x";
  const struct {
    std::string path;
    int error;
  } cases[] = {{(tmp.path() / "yok").string(), ENOENT}, {(tmp.path() / "dosya").string(), ENOTDIR}};
  for (const auto& c : cases) {
    DirReader dir(c.path);
    EXPECT_EQ(dir.error(), c.error) << c.path;
    EXPECT_FALSE(dir.next()) << c.path;
  }
  DirReader closed{UniqueFd()};
  EXPECT_EQ(closed.error(), EBADF);
}

}  // namespace
}  // namespace vm::files
