#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "common/sys/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace vm::files;
using namespace std::chrono_literals;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  vm::test::TempDir temp_;
  fs::path dir_;
};

// A rename that fails with the given codes first, then does the real thing.
struct ScriptedRename {
  std::vector<std::errc> failures;
  std::vector<fs::path> sources;
  std::error_code operator()(const fs::path& from, const fs::path& to) {
    sources.push_back(from);
    if (sources.size() <= failures.size())
      return std::make_error_code(failures[sources.size() - 1]);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  }
};

}  // namespace

TEST_F(FilesTest, AtomicWriteCreatesFoldersAndUsesAUniqueTempName) {
  fs::path target = dir_ / "a" / "b" / "keys.json";
  ScriptedRename rename;
  AtomicWriteOptions o;
  o.mode = 0600;
  o.renameFn = std::ref(rename);
  atomicWriteFile(target, "{\"k\":1}", o);
  EXPECT_EQ(slurp(target), "{\"k\":1}");
  EXPECT_EQ(modeOf(target), 0600u);
  ASSERT_EQ(rename.sources.size(), 1u);
  std::regex name(
      std::regex_replace(target.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\\." +
      std::to_string(::getpid()) + "\\.[0-9a-f]{8}\\.tmp");
  EXPECT_TRUE(std::regex_match(rename.sources[0].string(), name)) << rename.sources[0];
  EXPECT_EQ(fs::directory_iterator(target.parent_path())->path(), target);  // nothing else
}

TEST_F(FilesTest, AtomicWriteRetriesSharingErrorsWithGrowingWaits) {
  fs::path target = dir_ / "store.json";
  atomicWriteFile(target, "old");
  struct Case {
    std::vector<std::errc> failures;
    bool ok;
    std::vector<long> waits;
  } cases[] = {
      {{std::errc::device_or_resource_busy, std::errc::permission_denied,
        std::errc::operation_not_permitted},
       true,
       {25, 50, 100}},
      {{std::errc::no_space_on_device}, false, {}},
      {std::vector<std::errc>(6, std::errc::device_or_resource_busy),
       false,
       {25, 50, 100, 200, 400}},
  };
  for (const auto& c : cases) {
    ScriptedRename rename{c.failures, {}};
    std::vector<long> waits;
    AtomicWriteOptions o;
    o.renameFn = std::ref(rename);
    o.sleepFn = [&](std::chrono::milliseconds d) { waits.push_back(d.count()); };
    if (c.ok) {
      atomicWriteFile(target, "new", o);
      EXPECT_EQ(slurp(target), "new");
    } else {
      try {
        atomicWriteFile(target, "lost", o);
        ADD_FAILURE() << "no error";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(c.failures.back()));
      }
    }
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(names(), std::vector<std::string>{"store.json"});  // no temp file left behind
  }
  EXPECT_EQ(slurp(target), "new");  // failed writes kept the earlier content
}

TEST_F(FilesTest, AtomicWriteFailsWhenTheFolderCannotBeMade) {
  std::ofstream(dir_ / "plain") << "x";
  EXPECT_THROW(atomicWriteFile(dir_ / "plain" / "sub" / "f", "data"), std::system_error);
}

TEST_F(FilesTest, WritePrivateFileNeverFollowsAPlantedLink) {
  fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious";
  fs::path link = dir_ / "priv" / "token";
  fs::create_directories(link.parent_path());
  fs::create_symlink(victim, link);
  EXPECT_THROW(writePrivateFile(link, "secret"), std::system_error);
  fs::path hard = dir_ / "priv" / "hard";
  fs::create_hard_link(victim, hard);
  EXPECT_THROW(writePrivateFile(hard, "secret"), std::system_error);
  EXPECT_EQ(slurp(victim), "precious");
}

TEST_F(FilesTest, WritePrivateFileMakesOwnerOnlyFilesAndFolders) {
  fs::path file = dir_ / "new" / "settings.json";
  writePrivateFile(file, "first");
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  ::chmod(file.c_str(), 0644);
  writePrivateFile(file, "2");
  EXPECT_EQ(slurp(file), "2");
  EXPECT_EQ(modeOf(file), 0600u);
}

// A writer killed at a random moment, again and again, while it rewrites a token file with one
// of two large contents: the file always reads back whole, old or new, with mode 0600; the
// temporaries the kills left are gone after the next write.
TEST_F(FilesTest, WritePrivateFileKilledMidWriteLeavesTheOldOrTheNewContent) {
  const fs::path file = dir_ / "shell" / "token";
  const std::string a(2 << 20, 'a');
  const std::string b(2 << 20, 'b');
  writePrivateFile(file, a);
  std::mt19937 random(std::random_device{}());
  int cutShort = 0;
  for (int round = 0; round < 25; ++round) {
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      try {
        for (int i = 0;; ++i) writePrivateFile(file, i % 2 ? a : b);
      } catch (...) {
      }
      ::_exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    const std::string text = slurp(file);
    if (text != a && text != b) ++cutShort;
    EXPECT_EQ(modeOf(file), 0600u);
  }
  EXPECT_EQ(cutShort, 0);
  writePrivateFile(file, "new");
  EXPECT_EQ(slurp(file), "new");
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "token");
  }
}

TEST_F(FilesTest, EnsurePrivateDir) {
  fs::path d = dir_ / "x" / "y";
  ensurePrivateDir(d);
  EXPECT_EQ(modeOf(d), 0700u);
  ::chmod(d.c_str(), 0755);
  ensurePrivateDir(d);
  EXPECT_EQ(modeOf(d), 0700u);
  fs::create_symlink(d, dir_ / "link");
  EXPECT_THROW(ensurePrivateDir(dir_ / "link"), std::system_error);
  std::ofstream(dir_ / "file") << "x";
  EXPECT_THROW(ensurePrivateDir(dir_ / "file"), std::system_error);
}

TEST_F(FilesTest, ReadFileWithACap) {
  fs::path f = dir_ / "data";
  std::ofstream(f) << std::string(100, 'z');
  EXPECT_EQ(readFile(f), std::string(100, 'z'));
  EXPECT_EQ(readFile(f, 100).size(), 100u);
  try {
    readFile(f, 99);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_too_large);
  }
  try {
    readFile(dir_ / "missing");
    ADD_FAILURE() << "no error";
  } catch (const ReadError& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(e.step(), "open");
    EXPECT_EQ(e.path(), dir_ / "missing");
  }
  try {
    readFile(dir_);
    ADD_FAILURE() << "no error";
  } catch (const ReadError& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
    EXPECT_EQ(e.step(), "read");
  }
  EXPECT_EQ(realPath(dir_ / "." / "data"), fs::canonical(f).string());
  EXPECT_EQ(realPath(dir_ / "missing"), std::nullopt);
}

TEST_F(FilesTest, StaleTemporariesOfDeadWritersGoAndNothingElse) {
  const fs::path target = dir_ / "node.json";
  const std::string mine = std::to_string(::getpid());
  // Only the writer's exact form with a dead writer goes; whatever a user may have named alike
  // stays, however close.
  for (const char* name :
       {"node.json.999999999.0011aabb.tmp", "node.json.999999999.tmp", "node.json.20240101.tmp",
        "node.json.99999.backup.tmp", "node.json.1.0011aabb.tmp",
        "node.json.999999999.0011AABB.tmp", "node.json.999999999.0011aab.tmp",
        "node.json.0999999.0011aabb.tmp", "node.json.999999999.0011aabb.txt",
        "other.json.999999999.0011aabb.tmp", "node.json"}) {
    std::ofstream(dir_ / name) << "x";
  }
  std::ofstream(dir_ / ("node.json." + mine + ".00000000.tmp")) << "x";
  fs::create_directory(dir_ / "node.json.999999998.0011aabb.tmp");
  fs::create_symlink(dir_ / "node.json", dir_ / "node.json.999999997.0011aabb.tmp");
  removeStaleTemporaries(target);
  std::vector<std::string> expected = {"node.json",
                                       "node.json." + mine + ".00000000.tmp",  // still writing
                                       "node.json.0999999.0011aabb.tmp",
                                       "node.json.1.0011aabb.tmp",  // init still runs
                                       "node.json.20240101.tmp",
                                       "node.json.99999.backup.tmp",
                                       "node.json.999999997.0011aabb.tmp",
                                       "node.json.999999998.0011aabb.tmp",
                                       "node.json.999999999.0011AABB.tmp",
                                       "node.json.999999999.0011aab.tmp",
                                       "node.json.999999999.0011aabb.txt",
                                       "node.json.999999999.tmp",
                                       "other.json.999999999.0011aabb.tmp"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
  removeStaleTemporaries(dir_ / "missing" / "file.json");  // no folder: nothing to do

  // The config file's own writer names its temporary without a random part; that form counts
  // only where asked for (the runner's own config folder).
  removeStaleTemporaries(target, TemporaryForms::WriterOrPidOnly);
  EXPECT_FALSE(fs::exists(dir_ / "node.json.999999999.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "node.json.20240101.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / "node.json.99999.backup.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / "node.json.1.0011aabb.tmp"));
  // A folder sweep takes every target the caller accepts.
  EXPECT_EQ(removeCutWrites(dir_, [](std::string_view t) { return t == "nothing"; }), 0u);
  EXPECT_EQ(removeCutWrites(dir_), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "other.json.999999999.0011aabb.tmp"));
}

TEST_F(FilesTest, TheWritersOwnTemporaryNameIsRecognised) {
  fs::path seen;
  AtomicWriteOptions options;
  options.renameFn = [&](const fs::path& from, const fs::path& to) {
    seen = from;
    return std::error_code(::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno,
                           std::generic_category());
  };
  atomicWriteFile(dir_ / "Plan.md", "x", options);
  auto parsed = parseTemporaryName(seen.filename().string());
  ASSERT_TRUE(parsed) << seen;
  EXPECT_EQ(parsed->target, "Plan.md");
  EXPECT_EQ(parsed->pid, ::getpid());
  EXPECT_FALSE(cutWriteTemporary(seen.filename().string()));  // this process still runs
}
