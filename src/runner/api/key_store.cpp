// The key file, the store's lock and the masked views.
#include "runner/api/key_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/sys/files.h"
#include "common/sys/unique_fd.h"
#include "common/text/jstext.h"
#include "common/text/url.h"
#include "runner/base/log.h"

namespace vm::api {
namespace {

// 50 keys of 10 fields of 4000 characters stay far below this even with escapes.
constexpr std::size_t kMaxFileBytes = 32u << 20;

// The file's bytes; nullopt when there is no file. Throws std::runtime_error with our text.
std::optional<std::string> readBytes(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  UniqueFd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) {
    const int error = errno;
    if (error == ENOENT) return std::nullopt;
    if (error == ELOOP) {
      throw std::runtime_error(name +
                               " bir bağlantı (symlink); anahtar deposu onu okumaz ve "
                               "üzerine yazmaz");
    }
    throw std::runtime_error(name + " okunamadı: " + std::strerror(error));
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::runtime_error(name + " düz bir dosya değil; anahtar deposu ona dokunmaz");
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(name + " okunamadı: " + std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxFileBytes) throw std::runtime_error(name + " çok büyük; okunmadı");
  }
  return out;
}

bool blank(std::string_view text) { return js::trim(text).empty(); }

}  // namespace

KeyStore::KeyStore(std::filesystem::path file, std::shared_ptr<KeyCodec> codec)
    : file_(std::move(file)), codec_(std::move(codec)) {}

void KeyStore::removeStaleTemporaries() const {
  // A write cut short leaves its temporary file behind, keys and all.
  files::removeStaleTemporaries(file_);
}

Json KeyStore::read(bool strict) const {
  std::optional<std::string> bytes;
  try {
    bytes = readBytes(file_);
  } catch (const std::exception&) {
    if (strict) throw;
    return Json::array();
  }
  // An empty file holds no keys; reading it as a store lets the next write repair it.
  if (!bytes || blank(*bytes)) return Json::array();
  std::string text = std::move(*bytes);
  if (codec_ && text.front() != '{') text = codec_->open(text);
  std::string reason;
  auto parsed = json::parse(text, reason);
  if (!parsed) throw std::runtime_error(file_.filename().string() + " bozuk: " + reason);
  auto keys = parsed->is_object() ? parsed->find("keys") : parsed->end();
  if (parsed->is_object() && keys != parsed->end() && keys->is_array()) return *keys;
  const bool empty = parsed->is_object() && keys == parsed->end();
  if (strict && !empty) {
    throw std::runtime_error(file_.filename().string() + " tanınmadı: anahtar listesi yok");
  }
  return Json::array();
}

void KeyStore::write(const Json& keys) const {
  Json doc = {{"v", 1}, {"keys", keys}};
  std::string text = json::dump(doc);
  if (codec_) text = codec_->seal(text);
  files::AtomicWriteOptions options;
  options.mode = 0600;
  files::atomicWriteFile(file_, text, options);
}

FifoLock::Guard::~Guard() {
  if (lock_) lock_->release();
}

FifoLock::Guard FifoLock::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
  return Guard(this);
}

void FifoLock::release() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

std::uint64_t FifoLock::waiting() const {
  std::lock_guard lock(mutex_);
  return next_ - serving_;
}

std::string keyHint(const Json& key) {
  const Json* fields = nullptr;
  if (key.is_object()) {
    auto it = key.find("fields");
    if (it != key.end() && it->is_object()) fields = &*it;
  }
  if (!fields) return "";
  auto text = [&](const std::string& name) -> std::string {
    auto it = fields->find(name);
    return it != fields->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string provider = key.contains("provider") && key["provider"].is_string()
                                   ? key["provider"].get<std::string>()
                                   : "";
  for (const auto& name : secretKeys(provider)) {
    const std::string value = text(name);
    if (value.empty()) continue;
    // A value this short would be mostly shown by its last four characters.
    const std::size_t length = js::utf16Length(value);
    if (length < 12) return "…";
    return "…" + js::sliceUtf16(value, length - 4, length);
  }
  const std::string base = text("baseUrl");
  if (base.empty()) return "";
  auto parts = url::parse(base);
  return parts ? js::cutUtf16(parts->host, 12) : "";
}

Json viewOf(const Json& key) {
  auto textOf = [&](const char* name) {
    auto it = key.find(name);
    return it != key.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Json view = Json::object();
  view["id"] = js::cutUtf16(textOf("id"), 64);
  view["provider"] = textOf("provider");
  view["label"] = js::cutUtf16(textOf("label"), 80);
  view["hint"] = keyHint(key);
  auto created = key.find("createdAt");
  view["createdAt"] = created != key.end() && created->is_number() ? *created : Json(0);
  auto check = key.find("check");
  view["check"] = check != key.end() && check->is_object() ? *check : Json(nullptr);
  return view;
}

Json checkView(const ProviderCheckResult& result) {
  Json view = {{"at", result.at}, {"status", result.status}};
  if (result.message && !result.message->empty()) {
    view["message"] = js::cutUtf16(*result.message, 500);
  }
  auto money = [](const Money& m) {
    return Json{{"amount", m.amount}, {"currency", js::cutUtf16(m.currency, 8)}};
  };
  if (result.balance) view["balance"] = money(*result.balance);
  if (result.spend) view["spend"] = money(*result.spend);
  if (result.modelIds) view["models"] = result.modelIds->size();
  return view;
}

KeyEngineOptions keyEngineOptionsFromEnvironment() {
  KeyEngineOptions options;
  const char* base = std::getenv("VELMORAN_TEST_PROVIDER_BASE");
  if (!base || !*base) return options;
  if (auto hosts = hostsUnder(base)) {
    options.checks.hosts = std::move(*hosts);
    vm::log::line("sağlayıcı adresleri test sunucusuna yönlendirildi", Json{{"base", base}});
  } else {
    vm::log::line(
        "VELMORAN_TEST_PROVIDER_BASE yok sayıldı: yalnız yerel (loopback) adres olabilir");
  }
  return options;
}

}  // namespace vm::api
