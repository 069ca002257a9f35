#include <gtest/gtest.h>

#include <fstream>

#include "runner/run_claim.h"
#include "support/temp_dir.h"

namespace vm::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vm::test::TempDir;

std::string refusal(const fs::path& root, bool isDefault) {
  try {
    prepareWorkRoot(root, isDefault);
  } catch (const ClaimError& e) {
    return e.what();
  }
  return {};
}

TEST(RunClaim, WorkRootIsAFolderOrMadeIntoOne) {
  TempDir dir;
  const fs::path file = dir.path() / "dosya";
  std::ofstream(file) << "x";
  const fs::path deep = dir.path() / "yok" / "iş";
  EXPECT_EQ(refusal(dir.path(), false), "");
  EXPECT_EQ(refusal(file, false),
            "Çalışma kökü bir klasör değil: " + file.string() + " (bir klasör ver: --work-root "
            "<klasör>)");
  EXPECT_EQ(refusal(deep, false), "Çalışma kökü yok, üst klasörü de yok: " + deep.string() +
                                      " (klasörü oluştur ya da var olan bir --work-root ver)");
  EXPECT_FALSE(fs::exists(deep.parent_path()));
  // A missing folder whose parent exists is made; the default one with all its parents.
  EXPECT_EQ(refusal(dir.path() / "yeni", false), "");
  EXPECT_TRUE(fs::is_directory(dir.path() / "yeni"));
  EXPECT_EQ(refusal(deep, true), "");
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_NE(refusal(file / "alt", true), "");  // under a file: cannot be made
}

TEST(RunClaim, OneRunPerConfigUntilTheFirstLetsGo) {
  TempDir dir;
  const fs::path config = dir.path() / "node.json";
  auto first = RunLock::acquire(config, 0ms);
  ASSERT_TRUE(first);
  try {
    RunLock::acquire(config, 200ms);
    FAIL() << "a second lock on the same config";
  } catch (const ClaimError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Bu ayar dosyasıyla çalışan başka bir düğüm var: " +
                                              config.string() + "\n",
                                          0),
              0u)
        << e.what();
  }
  // Another config is another node.
  EXPECT_TRUE(RunLock::acquire(dir.path() / "other.json", 0ms));
  first.reset();
  EXPECT_TRUE(RunLock::acquire(config, 0ms));
  EXPECT_TRUE(fs::exists(dir.path() / "node.json.lock"));
}

}  // namespace
}  // namespace vm::runner
