#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "common/text/base64.h"
#include "runner/api/key_backup.h"

using vm::Json;
using vm::api::openBackup;
using vm::api::sealBackup;

namespace {

const char* const kPassphrase = "şifre-ğüı 123";

Json sampleKeys() {
  return Json::array({{{"id", "a1"},
                       {"provider", "openai"},
                       {"label", "iş"},
                       {"fields", {{"apiKey", "sk-one"}, {"adminKey", "sk-admin"}}},
                       {"createdAt", 1700000000000},
                       {"check", {{"at", 1}, {"status", "ok"}}}},
                      {{"id", "b2"},
                       {"provider", "custom"},
                       {"label", "yerel"},
                       {"fields", {{"baseUrl", "http://127.0.0.1:8000/v1"}}},
                       {"createdAt", 1700000000001},
                       {"check", nullptr}}});
}

std::string expectedPlaintext() {
  return R"([{"id":"a1","provider":"openai","label":"iş","fields":{"apiKey":"sk-one","adminKey":"sk-admin"},"createdAt":1700000000000},)"
         R"({"id":"b2","provider":"custom","label":"yerel","fields":{"baseUrl":"http://127.0.0.1:8000/v1"},"createdAt":1700000000001}])";
}

std::string failureOf(const std::string& blob, const std::string& passphrase = kPassphrase) {
  try {
    openBackup(blob, passphrase);
  } catch (const vm::api::BackupError& e) {
    return e.what();
  }
  return "(opened)";
}

Json boxOf(const std::string& blob) { return *vm::json::parse(*vm::base64::decode(blob)); }
std::string blobOf(const Json& box) { return vm::base64::encode(vm::json::dump(box)); }

TEST(KeyBackup, RoundTripAndBoxFormat) {
  const std::string blob = sealBackup(sampleKeys(), kPassphrase);
  const Json box = boxOf(blob);
  std::vector<std::string> names;
  for (const auto& [name, value] : box.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"v", "kdf", "salt", "iv", "tag", "data"}));
  EXPECT_EQ(box["v"], 1);
  EXPECT_EQ(box["kdf"], "scrypt");
  EXPECT_EQ(vm::base64::decode(box["salt"].get<std::string>())->size(), 16u);
  EXPECT_EQ(vm::base64::decode(box["iv"].get<std::string>())->size(), 12u);
  EXPECT_EQ(vm::base64::decode(box["tag"].get<std::string>())->size(), 16u);
  EXPECT_EQ(vm::json::dump(openBackup(blob, kPassphrase)), expectedPlaintext());

  // Base64 read as Node reads it: line breaks and stray characters are skipped.
  std::string wrapped = blob.substr(0, 10) + "\n \t" + blob.substr(10);
  EXPECT_EQ(openBackup(wrapped, kPassphrase).size(), 2u);
}

TEST(KeyBackup, BadBlobs) {
  const std::string blob = sealBackup(sampleKeys(), kPassphrase);
  EXPECT_EQ(failureOf(blob, "başka parola"), "parola yanlış ya da yedek bozuk");
  EXPECT_EQ(failureOf("this is not a backup"), "yedek bozuk");
  EXPECT_EQ(failureOf(vm::base64::encode("[1,2]")), "yedek bozuk");
  for (const char* field : {"salt", "iv", "tag", "data"}) {
    Json box = boxOf(blob);
    box.erase(field);
    EXPECT_EQ(failureOf(blobOf(box)), "yedek bozuk") << field;
    box[field] = 12;
    EXPECT_EQ(failureOf(blobOf(box)), "yedek bozuk") << field;
  }
  // A cut tag is never accepted, however much of it matches.
  Json box = boxOf(blob);
  const std::string tag = *vm::base64::decode(box["tag"].get<std::string>());
  for (std::size_t len : {4, 12, 15}) {
    box["tag"] = vm::base64::encode(tag.substr(0, len));
    EXPECT_EQ(failureOf(blobOf(box)), "yedek bozuk") << len;
  }
  // Flipped ciphertext.
  box = boxOf(blob);
  std::string data = *vm::base64::decode(box["data"].get<std::string>());
  data[0] = static_cast<char>(data[0] ^ 1);
  box["data"] = vm::base64::encode(data);
  EXPECT_EQ(failureOf(blobOf(box)), "parola yanlış ya da yedek bozuk");
}

// Node.js's crypto is the other end of every backup: blobs must open both ways.
class NodeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node not found";
  }
  static std::string node(const std::string& script) {
    std::string out;
    FILE* pipe = ::popen(("node -e '" + script + "'").c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0);
    return out;
  }
};

constexpr const char* kNodeSeal = R"JS(
const crypto = require("crypto");
const salt = crypto.randomBytes(16), iv = crypto.randomBytes(12);
const key = crypto.scryptSync(process.env.VM_PASS, salt, 32, {N: 32768, r: 8, p: 1, maxmem: 67108864});
const c = crypto.createCipheriv("aes-256-gcm", key, iv);
const data = Buffer.concat([c.update(process.env.VM_PLAIN, "utf8"), c.final()]);
const box = {v: 1, kdf: "scrypt", salt: salt.toString("base64"), iv: iv.toString("base64"),
             tag: c.getAuthTag().toString("base64"), data: data.toString("base64")};
process.stdout.write(Buffer.from(JSON.stringify(box)).toString("base64"));
)JS";

constexpr const char* kNodeOpen = R"JS(
const crypto = require("crypto");
const box = JSON.parse(Buffer.from(process.env.VM_BLOB, "base64").toString("utf8"));
const key = crypto.scryptSync(process.env.VM_PASS, Buffer.from(box.salt, "base64"), 32,
                              {N: 32768, r: 8, p: 1, maxmem: 67108864});
const d = crypto.createDecipheriv("aes-256-gcm", key, Buffer.from(box.iv, "base64"));
d.setAuthTag(Buffer.from(box.tag, "base64"));
process.stdout.write(Buffer.concat([d.update(Buffer.from(box.data, "base64")), d.final()]).toString("utf8"));
)JS";

TEST_F(NodeInterop, NodeOpensOurBlobs) {
  ::setenv("VM_PASS", kPassphrase, 1);
  ::setenv("VM_BLOB", sealBackup(sampleKeys(), kPassphrase).c_str(), 1);
  EXPECT_EQ(node(kNodeOpen), expectedPlaintext());
}

TEST_F(NodeInterop, WeOpenNodesBlobs) {
  ::setenv("VM_PASS", kPassphrase, 1);
  ::setenv("VM_PLAIN", expectedPlaintext().c_str(), 1);
  const std::string blob = node(kNodeSeal);
  EXPECT_EQ(vm::json::dump(openBackup(blob, kPassphrase)), expectedPlaintext());
  EXPECT_EQ(failureOf(blob, "yanlış"), "parola yanlış ya da yedek bozuk");

  ::setenv("VM_PLAIN", "not json", 1);
  EXPECT_EQ(failureOf(node(kNodeSeal)), "parola yanlış ya da yedek bozuk");
  ::setenv("VM_PLAIN", R"({"keys":[]})", 1);
  EXPECT_EQ(failureOf(node(kNodeSeal)), "yedek bozuk");
}

}  // namespace
