// Key derivation and authenticated encryption on OpenSSL 3.
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "common/crypto/crypto.h"

namespace vm::crypto {
namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

constexpr std::size_t kTagLength = 16;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

CipherCtx gcmContext(std::string_view key, std::string_view iv, bool encrypt) {
  if (key.size() != 32) throw std::invalid_argument("AES-256-GCM needs a 32-byte key");
  if (iv.empty()) throw std::invalid_argument("AES-256-GCM needs an IV");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("cipher context unavailable");
  const int enc = encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv), enc) != 1) {
    throw std::runtime_error("AES-256-GCM set-up failed");
  }
  return ctx;
}

}  // namespace

std::string scrypt(std::string_view passphrase, std::string_view salt, const ScryptParams& params,
                   std::size_t keyLength) {
  std::string out(keyLength, '\0');
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), bytes(salt), salt.size(), params.n,
                     params.r, params.p, params.maxMemory,
                     reinterpret_cast<unsigned char*>(out.data()), out.size()) != 1) {
    throw std::runtime_error("scrypt refused its parameters");
  }
  return out;
}

GcmSealed aes256GcmEncrypt(std::string_view key, std::string_view iv, std::string_view plaintext) {
  CipherCtx ctx = gcmContext(key, iv, true);
  GcmSealed out;
  out.ciphertext.resize(plaintext.size() + 16);
  int len = 0;
  int total = 0;
  if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.ciphertext.data()), &len,
                        bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
    throw std::runtime_error("AES-256-GCM encryption failed");
  }
  total = len;
  if (EVP_EncryptFinal_ex(
          ctx.get(), reinterpret_cast<unsigned char*>(out.ciphertext.data()) + total, &len) != 1) {
    throw std::runtime_error("AES-256-GCM encryption failed");
  }
  total += len;
  out.ciphertext.resize(static_cast<std::size_t>(total));
  out.tag.resize(kTagLength);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, out.tag.data()) != 1) {
    throw std::runtime_error("AES-256-GCM tag unavailable");
  }
  return out;
}

std::optional<std::string> aes256GcmDecrypt(std::string_view key, std::string_view iv,
                                            std::string_view ciphertext, std::string_view tag) {
  if (tag.size() != kTagLength) return std::nullopt;
  CipherCtx ctx = gcmContext(key, iv, false);
  std::string out(ciphertext.size() + 16, '\0');
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        bytes(ciphertext), static_cast<int>(ciphertext.size())) != 1) {
    return std::nullopt;
  }
  int total = len;
  std::string tagCopy(tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tagCopy.data()) != 1) {
    return std::nullopt;
  }
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &len) !=
      1) {
    return std::nullopt;
  }
  total += len;
  out.resize(static_cast<std::size_t>(total));
  return out;
}

}  // namespace vm::crypto
