#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/crypto/crypto.h"
#include "common/text/base64.h"

using namespace vm;

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(crypto::sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256("abc").size(), 32u);
  // RFC 4231 test case 2.
  EXPECT_EQ(crypto::toHex(crypto::hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, RandomValuesHaveTheirShape) {
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string u = crypto::randomUuid();
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(crypto::randomBytes(0), "");
  EXPECT_EQ(crypto::randomBytes(33).size(), 33u);
  // More than one kernel call may deliver.
  const std::string big = crypto::randomBytes(1 << 20);
  EXPECT_EQ(big.size(), 1u << 20);
  EXPECT_NE(big.find_first_not_of('\0'), std::string::npos);
  EXPECT_TRUE(std::regex_match(crypto::randomHex(16), std::regex("[0-9a-f]{32}")));
}

TEST(Crypto, ConstantTimeEquals) {
  EXPECT_TRUE(crypto::constantTimeEquals("", ""));
  EXPECT_TRUE(crypto::constantTimeEquals("token", "token"));
  EXPECT_FALSE(crypto::constantTimeEquals("token", "tokeN"));
  EXPECT_FALSE(crypto::constantTimeEquals("token", "token2"));
  EXPECT_FALSE(crypto::constantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Base64, RoundTripsAndRefusesJunk) {
  struct Case {
    std::string raw, encoded;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\0", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.raw), c.encoded);
    EXPECT_EQ(base64::decode(c.encoded), c.raw);
  }
  // Lenient reading: URL-safe letters, skipped junk and white space, the first "=" ends it.
  EXPECT_EQ(base64::decodeLenient("Zm9v\nYmFy"), "foobar");
  EXPECT_EQ(base64::decodeLenient("-_-_"), base64::decode("+/+/"));
  EXPECT_EQ(base64::decodeLenient("Zg==Zm9v"), "f");
  EXPECT_EQ(base64::decodeLenient("Z*m$9v!"), "foo");
  EXPECT_EQ(base64::decodeLenient("Z"), "");
  EXPECT_EQ(base64::decode("Zg"), "f");  // padding may be left out
  for (const char* bad : {"Zg=", "Z===", "Zm9v\n", "Zm 9v", "Zm9v!", "Z", "Zh==", "Zm=v", "-_8="}) {
    EXPECT_EQ(base64::decode(bad), std::nullopt) << bad;
  }
}

TEST(Crypto, ScryptMatchesRfc7914) {
  crypto::ScryptParams params{1024, 8, 16, 64u << 20};
  EXPECT_EQ(crypto::toHex(crypto::scrypt("password", "NaCl", params, 64)),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff10"
            "9279d9830dac727afb94a83ee6d8360cbdfa2cc0640");
  params.maxMemory = 1u << 20;  // N 1024, r 8 needs 1 MiB and a little more
  EXPECT_THROW(crypto::scrypt("password", "NaCl", params, 64), std::runtime_error);
}

TEST(Crypto, Aes256GcmKnownAnswerAndFullTags) {
  // NIST GCM test case 14: zero key, zero IV, one zero block.
  const std::string key(32, '\0'), iv(12, '\0'), block(16, '\0');
  auto sealed = crypto::aes256GcmEncrypt(key, iv, block);
  EXPECT_EQ(crypto::toHex(sealed.ciphertext), "cea7403d4d606b6e074ec5d3baf39d18");
  EXPECT_EQ(crypto::toHex(sealed.tag), "d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(crypto::aes256GcmDecrypt(key, iv, sealed.ciphertext, sealed.tag), block);
  EXPECT_EQ(crypto::aes256GcmDecrypt(key, iv, sealed.ciphertext, sealed.tag.substr(0, 12)),
            std::nullopt);
  std::string forged = sealed.tag;
  forged[15] = static_cast<char>(forged[15] ^ 1);
  EXPECT_EQ(crypto::aes256GcmDecrypt(key, iv, sealed.ciphertext, forged), std::nullopt);
  EXPECT_EQ(crypto::toHex(crypto::aes256GcmEncrypt(key, iv, "").tag),
            "530f8afbc74536b9a963b4f1c4cb738b");
}
