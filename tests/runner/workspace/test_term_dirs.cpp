// Start-folder suggestions over a real folder tree: clone search bounds, config matching, and
// the agent folders of the work root.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "runner/workspace/term_dirs.h"
#include "support/temp_dir.h"

namespace vm::workspace {
namespace {
namespace fs = std::filesystem;

class TermDirs : public ::testing::Test {
 protected:
  vm::test::TempDir temp_;

  void SetUp() override {
    root_ = temp_.path();
    home_ = (root_ / "home").string();
    fs::create_directories(home_);
  }

  // A clone of `repo` at `rel` under home; `url` defaults to a GitHub https remote.
  std::string clone(const std::string& rel, const std::string& url) {
    fs::path dir = fs::path(home_) / rel;
    fs::create_directories(dir / ".git");
    std::ofstream(dir / ".git" / "config")
        << "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = " << url << "\n";
    return dir.string();
  }

  std::vector<std::string> find(const std::string& repo) { return findRepoClones(repo, {home_}); }

  fs::path root_;
  std::string home_;
};

TEST(ConfigMatch, UrlLines) {
  struct Case {
    std::string config;
    bool match;
  };
  const std::vector<Case> cases = {
      {"[remote \"origin\"]\n\turl = https://github.com/Owner/Name.git\n", true},
      {"\turl = git@github.com:owner/name\r\n", true},
      {"url=https://github.com/owner/name///", true},
      {"  url \t=   ssh://git@host/owner/name/  ", true},
      // ".git" goes before the slashes: one behind a slash stays.
      {"url = ssh://git@host/owner/name.git/", false},
      {"\tURL = https://github.com/owner/name\n", false},
      {"\tpushurl = https://github.com/owner/name\n", false},
      {"\turl = https://github.com/xowner/name\n", false},
      {"\turl = https://github.com/owner/name-two\n", false},
      {"[other]\nurl = https://example.com/owner/name\n", true},
      {"# url = https://github.com/owner/name\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configPointsAt(c.config, "owner/NAME"), c.match) << c.config;
  }
}

TEST_F(TermDirs, ClonesWithinDepthAndOutsideSkippedFolders) {
  std::string four = clone("a/b/c/d", "https://github.com/o/r.git");
  clone("a/b/c/d2/e", "https://github.com/o/r.git");  // five levels down
  std::string build = clone("Build/r", "git@github.com:O/R.git");
  clone("node_modules/r", "https://github.com/o/r");
  clone(".cache/r", "https://github.com/o/r");
  clone("build/r", "https://github.com/o/r");
  // A repository inside another repository is never reached.
  std::string outer = clone("outer", "https://github.com/x/y");
  clone("outer/inner", "https://github.com/o/r");
  // A .git file is a repository, but not a clone, and nothing below it is searched.
  fs::create_directories(fs::path(home_) / "worktree" / "sub");
  std::ofstream(fs::path(home_) / "worktree" / ".git") << "gitdir: /elsewhere\n";
  clone("worktree/sub/r", "https://github.com/o/r");
  // Links are not followed.
  fs::create_directory_symlink(fs::path(home_) / "a", fs::path(home_) / "link");

  EXPECT_EQ(find("o/r"), (std::vector<std::string>{build, four}));
}

TEST_F(TermDirs, AtMostFiveClonesAndTheBudgetEndsTheSearch) {
  std::vector<std::string> made;
  for (int i = 0; i < 6; ++i) made.push_back(clone("c" + std::to_string(i), "https://h/o/r"));
  auto found = find("o/r");
  EXPECT_EQ(found, std::vector<std::string>(made.begin(), made.begin() + 5));

  // The roots and every folder taken count: with a budget of 3 only c0 and c1 are examined.
  CloneSearchLimits tight;
  tight.budget = 3;
  EXPECT_EQ(findRepoClones("o/r", {home_}, tight),
            std::vector<std::string>(made.begin(), made.begin() + 2));
}

TEST_F(TermDirs, ListOrderAndAgentFolders) {
  std::string work = (root_ / "work").string();
  for (int i = 0; i < 60; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "a%02d", i);
    fs::create_directories(fs::path(work) / name);
  }
  fs::create_directories(fs::path(work) / ".hidden");
  fs::create_directories(fs::path(work) / ".git");
  std::ofstream(fs::path(work) / "0-file.txt") << "x";
  fs::create_directory_symlink(fs::path(work) / "a00", fs::path(work) / "0-link");
  std::string repo = clone("r", "https://github.com/o/r.git");

  auto list = dirSuggestions(std::string("o/r"), work, home_);
  ASSERT_EQ(list.size(), 53u);
  EXPECT_EQ(list[0].path, repo);
  EXPECT_EQ(list[0].label, "o/r · " + repo);
  EXPECT_EQ(list[0].kind, "repo");
  EXPECT_EQ(list[1].label, "Ev klasörü (" + home_ + ")");
  EXPECT_EQ(list[1].kind, "home");
  EXPECT_EQ(list[2].label, "Ajan çalışma kökü (" + work + ")");
  EXPECT_EQ(list[2].kind, "work");
  EXPECT_EQ(list[3].path, work + "/a00");
  EXPECT_EQ(list[3].label, "Ajan: a00");
  EXPECT_EQ(list[3].kind, "agent");
  EXPECT_EQ(list.back().label, "Ajan: a49");

  auto json = toJson(list);
  EXPECT_EQ(json[0].dump(),
            Json({{"path", repo}, {"label", "o/r · " + repo}, {"kind", "repo"}}).dump());
}

TEST_F(TermDirs, MissingWorkRootAndWorkRootEqualToHome) {
  auto missing = dirSuggestions(std::nullopt, (root_ / "yok").string(), home_);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].kind, "home");

  auto same = dirSuggestions(std::nullopt, home_, home_);
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0].path, same[1].path);
  EXPECT_EQ(same[1].kind, "work");
}

}  // namespace
}  // namespace vm::workspace
