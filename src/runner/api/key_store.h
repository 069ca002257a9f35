#pragma once
// The AI key store: `api-keys.json` beside the runner's config file, the masked views the office
// sees, and the `keys` operations behind the office link's KeyEngine.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/text/json.h"
#include "runner/api/key_checks.h"

namespace vm::office {
class KeyEngine;
}

namespace vm::api {

inline constexpr std::size_t kMaxKeys = 50;

// Protection of the file's text at rest where file modes protect nothing (Windows). The sealed
// form never begins with "{".
class KeyCodec {
 public:
  virtual ~KeyCodec() = default;
  virtual std::string seal(std::string_view text) = 0;
  virtual std::string open(std::string_view stored) = 0;
};

// The file. Every call reads or replaces it whole; nothing is cached.
class KeyStore {
 public:
  explicit KeyStore(std::filesystem::path file, std::shared_ptr<KeyCodec> codec = nullptr);

  // The stored key records in store order. A missing file is an empty store. A file that is not
  // JSON fails. Otherwise, when `strict` (a read that will be written back), a file that cannot
  // be read, is a link or holds something other than a key list fails too, so that a write never
  // replaces keys it could not see; without `strict` such a file reads as an empty store.
  Json read(bool strict = false) const;
  // Replaces the file atomically with mode 0600.
  void write(const Json& keys) const;
  const std::filesystem::path& file() const { return file_; }
  // Removes temporary files of writes whose process died before renaming them.
  void removeStaleTemporaries() const;

 private:
  std::filesystem::path file_;
  std::shared_ptr<KeyCodec> codec_;
};

// A lock granted in the order it was asked for.
class FifoLock {
 public:
  class Guard {
   public:
    explicit Guard(FifoLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    FifoLock* lock_;
  };
  Guard acquire();
  std::uint64_t waiting() const;  // holders and waiters (for tests)

 private:
  void release();
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

// The masked view of one stored record.
Json viewOf(const Json& key);
// "…" and the last 4 characters of the first non-empty secret field, else the host of `baseUrl`
// (at most 12 characters), else "".
std::string keyHint(const Json& key);
// The kept form of a check result.
Json checkView(const ProviderCheckResult& result);

struct KeyEngineOptions {
  CheckContext checks;
  std::shared_ptr<KeyCodec> codec;
  std::function<std::int64_t()> nowMs;  // default: the system clock
};

// The test-only override of the providers' addresses: VELMORAN_TEST_PROVIDER_BASE, taken only
// when it names an http(s) address on the loopback interface.
KeyEngineOptions keyEngineOptionsFromEnvironment();

// The key store engine for `file` (api-keys.json). Without options: the environment's.
std::shared_ptr<office::KeyEngine> makeKeyEngine(const std::filesystem::path& file);
std::shared_ptr<office::KeyEngine> makeKeyEngine(const std::filesystem::path& file,
                                                 KeyEngineOptions options);

}  // namespace vm::api
