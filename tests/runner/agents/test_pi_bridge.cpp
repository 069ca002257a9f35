// The pi bridge under Node.js (a stub typebox, a fake pi object and a fake tool endpoint; see
// pi_bridge_harness.mjs), the private folder it is written to, and the pi version it needs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "private_home.h"
#include "runner/agents/pi_bridge.h"
#include "support/temp_dir.h"

namespace vm::agents {
namespace {

namespace fs = std::filesystem;
using vm::test::TempDir;

// A folder whose ancestors no other user may write to (the system's temporary folder is
// world-writable, the build tree is not).
using vm::test::PrivateHome;

std::string run(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  status = ::pclose(pipe);
  return out;
}

TEST(PiBridge, UnderNodeAgainstAFakeEndpoint) {
  int status = 0;
  if (run("command -v node", status).empty()) GTEST_SKIP() << "node yok";
  TempDir dir;
  dir.write("node_modules/typebox/package.json",
            R"({"name":"typebox","type":"module","exports":"./index.js"})");
  dir.write("node_modules/typebox/index.js",
            "export const Type = { Unsafe: (schema) => ({ unsafe: schema }) };\n");
  // The same text pi loads as TypeScript runs as a JavaScript module.
  dir.write("ofis-kopru.mjs", piBridgeSource());
  const std::string out =
      run("node " + std::string(VM_SOURCE_DIR) + "/tests/runner/agents/pi_bridge_harness.mjs " +
              (dir / "ofis-kopru.mjs").string() + " 2>&1",
          status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "tamam\n");
  // No type annotations: nothing TypeScript-only in the text.
  const std::string source = piBridgeSource();
  for (const char* marker : {": string", ": any", "interface ", " as ", "<T>"}) {
    EXPECT_EQ(source.find(marker), std::string::npos) << marker;
  }
}

TEST(PiBridge, PrivateFolderOnly) {
  PrivateHome home;
  const std::string folder = makePiBridgeFolder(home.path().string());
  EXPECT_EQ(fs::path(folder).parent_path(), home.path() / ".velmoran" / "pi-kopru");
  EXPECT_TRUE(fs::path(folder).filename().string().starts_with("velmoran-pi-"));
  for (const fs::path& p :
       {fs::path(folder), fs::path(folder).parent_path(), home.path() / ".velmoran"}) {
    EXPECT_EQ(vm::test::modeOf(p), 0700u) << p;
  }
  EXPECT_FALSE(worldWritableAncestor(folder));
  EXPECT_NE(makePiBridgeFolder(home.path().string()), folder);

  // A home below a folder every user can write to (where a typebox package could be planted on
  // the module's resolution path) is refused, and nothing stays behind in it.
  TempDir shared;
  ::chmod(shared.path().c_str(), 0777);
  fs::create_directories(shared / "ev");
  try {
    makePiBridgeFolder((shared / "ev").string());
    FAIL() << "kabul edildi";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("başka kullanıcılara da yazılabilir"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(fs::is_empty(shared / "ev/.velmoran/pi-kopru"));

  // A link planted in place of the bridge's folder is not followed.
  PrivateHome other;
  fs::create_directories(other.path() / "elsewhere");
  fs::create_symlink(other.path() / "elsewhere", other.path() / ".velmoran");
  EXPECT_THROW(makePiBridgeFolder(other.path().string()), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(other.path() / "elsewhere"));
}

TEST(PiBridge, VersionForExcludeTools) {
  for (const char* ok : {"0.77.0", "0.77", "0.80.1-beta.1", "1.0.0", "12.3"}) {
    EXPECT_TRUE(piSupportsExcludeTools(ok)) << ok;
  }
  for (const char* old : {"0.76.9", "0.9.0", "?", "", "pi", "0.", ".77"}) {
    EXPECT_FALSE(piSupportsExcludeTools(old)) << old;
  }
}

}  // namespace
}  // namespace vm::agents
