#include "runner/api/key_backup.h"

#include "common/crypto/crypto.h"
#include "common/text/base64.h"
#include "common/text/jstext.h"

namespace vm::api {
namespace {

constexpr crypto::ScryptParams kKdf{32768, 8, 1, 64u << 20};
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kIvBytes = 12;

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

Json reduced(const Json& key) {
  Json out = Json::object();
  for (const char* name : {"id", "provider", "label", "fields", "createdAt"}) {
    auto it = key.find(name);
    if (it != key.end()) out[name] = *it;
  }
  return out;
}

// A text member decoded from base64; nullopt when it is missing or not a text.
std::optional<std::string> binaryMember(const Json& box, const char* name) {
  auto it = box.find(name);
  if (it == box.end() || !it->is_string()) return std::nullopt;
  return decodeBase64Loosely(it->get_ref<const std::string&>());
}

}  // namespace

std::string decodeBase64Loosely(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const int value = base64Value(c);
    if (value < 0) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

std::string sealBackup(const Json& keys, std::string_view passphrase) {
  Json list = Json::array();
  if (keys.is_array()) {
    for (const auto& key : keys) {
      if (key.is_object()) list.push_back(reduced(key));
    }
  }
  const std::string salt = crypto::randomBytes(kSaltBytes);
  const std::string iv = crypto::randomBytes(kIvBytes);
  const std::string key = crypto::scrypt(passphrase, salt, kKdf, kKeyBytes);
  crypto::GcmSealed sealed = crypto::aes256GcmEncrypt(key, iv, json::dump(list));
  Json box = {{"v", 1},
              {"kdf", "scrypt"},
              {"salt", base64::encode(salt)},
              {"iv", base64::encode(iv)},
              {"tag", base64::encode(sealed.tag)},
              {"data", base64::encode(sealed.ciphertext)}};
  return base64::encode(json::dump(box));
}

Json openBackup(std::string_view blob, std::string_view passphrase) {
  auto box = json::parse(js::toWellFormed(decodeBase64Loosely(blob)));
  if (!box || !box->is_object()) throw BackupError(kBackupCorrupt);
  auto salt = binaryMember(*box, "salt");
  auto iv = binaryMember(*box, "iv");
  auto tag = binaryMember(*box, "tag");
  auto data = binaryMember(*box, "data");
  // A tag shorter than GCM's full 16 bytes would be checked only as far as it goes.
  if (!salt || !iv || !tag || !data || iv->empty() || tag->size() != 16) {
    throw BackupError(kBackupCorrupt);
  }
  const std::string key = crypto::scrypt(passphrase, *salt, kKdf, kKeyBytes);
  auto plain = crypto::aes256GcmDecrypt(key, *iv, *data, *tag);
  if (!plain) throw BackupError(kBackupWrongPassphrase);
  auto list = json::parse(js::toWellFormed(*plain));
  if (!list) throw BackupError(kBackupWrongPassphrase);
  if (!list->is_array()) throw BackupError(kBackupCorrupt);
  return *list;
}

}  // namespace vm::api
