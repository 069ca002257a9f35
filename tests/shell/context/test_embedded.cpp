#include "shell/context/embedded.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "shell/context/csp.h"

namespace vm::shell::context {
namespace {

std::string pack(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

class ShellCoreEmbedded : public ::testing::Test {
 protected:
  void SetUp() override {
    html = "<html><style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\"></style></html>";
    packedHtml = pack(html);
    packedJs = pack("console.log(1)");
    table = {{"/pair.html", packedHtml}, {"/pair.js", packedJs}, {"/bad.png", "not brotli"}};
    serving.ownOrigin = "velmoran://localhost";
    serving.webDomain = "velmoran.com";
    serving.scriptHashes = {"'sha256-A'", "'sha256-B'", "'sha256-C'", "'sha256-D'", "'sha256-E'"};
    serving.makeNonce = [] { return std::string("NONCE"); };
    serving.table = &table;
  }
  PageResponse get(const std::string& url) { return servePage(serving, PageRequest{"GET", url}); }
  std::string header(const PageResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return {};
  }
  std::string html, packedHtml, packedJs;
  std::vector<EmbeddedFile> table;
  PageServing serving;
};

TEST_F(ShellCoreEmbedded, ServesPagesWithTheirPolicy) {
  const PageResponse page = get("velmoran://localhost/pair.html?x=1#y");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(header(page, "Content-Type"), "text/html");
  EXPECT_EQ(page.body, "<html><style nonce=\"NONCE\"></style></html>");
  EXPECT_EQ(header(page, "Content-Security-Policy"),
            pagePolicy("velmoran.com", serving.scriptHashes, std::string("NONCE")));
  const PageResponse script = get("velmoran://localhost/pair.js");
  EXPECT_EQ(script.body, "console.log(1)");
  EXPECT_EQ(header(script, "Content-Type"), "text/javascript");
  EXPECT_EQ(header(script, "Content-Security-Policy"), "");
}

TEST_F(ShellCoreEmbedded, AnythingElseIsNotFound) {
  for (const char* url :
       {"velmoran://localhost/index.html", "velmoran://localhost/", "velmoran://localhost",
        "velmoran://localhost/PAIR.html", "https://evil.example/pair.html",
        "velmoran://localhost/bad.png", "velmoran://localhost/runner/velmoran-node.mjs"}) {
    EXPECT_EQ(get(url).status, 404) << url;
  }
  EXPECT_EQ(lookup(table, "/pair.js"), "console.log(1)");
  EXPECT_FALSE(lookup(table, "pair.js"));
}

TEST_F(ShellCoreEmbedded, ContentTypesByExtension) {
  EXPECT_EQ(contentTypeFor("/logo.png"), "image/png");
  EXPECT_EQ(contentTypeFor("/bot/bot-runner.ts"), "application/typescript");
  EXPECT_EQ(contentTypeFor("/x"), "application/octet-stream");
}

TEST(ShellCoreEmbeddedTable, BuiltTableHoldsOnlyExpectedKeysAndUnpacks) {
  EXPECT_EQ(expectedKeys().size(), 14u);
  for (const auto& file : embeddedFiles()) {
    EXPECT_NE(std::find(expectedKeys().begin(), expectedKeys().end(), std::string(file.key)),
              expectedKeys().end());
    EXPECT_TRUE(lookup(file.key)) << file.key;
  }
  EXPECT_FALSE(lookup("/index.html"));
}

// The generator: pages still being written are tolerated; once every page is there (or in
// strict mode) a missing file fails the build.
TEST(ShellCoreEmbedGenerator, FailsOnceThePagesAreThereAndAFileIsMissing) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("vm-embed-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "dist");
  auto run = [&](const std::string& flags = "") {
    const std::string cmd = std::string(VM_EMBED_GEN) + " " + flags + (dir / "out.cpp").string() +
                            " " + (dir / "dist").string() +
                            " /pair.html /login.html /pair.js 2>/dev/null";
    return WEXITSTATUS(std::system(cmd.c_str()));
  };
  EXPECT_EQ(run(), 0);
  std::ofstream(dir / "dist" / "pair.html") << "<html></html>";
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(run("--strict "), 1);
  std::ofstream(dir / "dist" / "login.html") << "<html></html>";
  EXPECT_EQ(run(), 1);
  std::ofstream(dir / "dist" / "pair.js") << "1";
  EXPECT_EQ(run("--strict "), 0);
  std::ifstream in(dir / "out.cpp");
  const std::string code((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(code.find("{\"/pair.js\""), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vm::shell::context
