#include "runner/run_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vm::runner {

namespace fs = std::filesystem;

void prepareWorkRoot(const fs::path& workRoot, bool isDefault) {
  std::error_code ec;
  const auto status = fs::status(workRoot, ec);
  if (fs::is_directory(status)) return;
  if (fs::exists(status)) {
    throw ClaimError("Çalışma kökü bir klasör değil: " + workRoot.string() +
                     " (bir klasör ver: --work-root <klasör>)");
  }
  if (isDefault) {
    fs::create_directories(workRoot, ec);
  } else if (!fs::is_directory(workRoot.parent_path(), ec)) {
    throw ClaimError("Çalışma kökü yok, üst klasörü de yok: " + workRoot.string() +
                     " (klasörü oluştur ya da var olan bir --work-root ver)");
  } else {
    fs::create_directory(workRoot, ec);
  }
  if (ec || !fs::is_directory(workRoot)) {
    throw ClaimError("Çalışma kökü oluşturulamadı: " + workRoot.string() +
                     (ec ? " (" + ec.message() + ")" : std::string()));
  }
}

std::unique_ptr<RunLock> RunLock::acquire(const fs::path& configPath,
                                          std::chrono::milliseconds wait) {
  const fs::path lockPath = configPath.string() + ".lock";
  // Close-on-exec: a turn's CLI or a bot outliving a killed runner must not keep its lock.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw ClaimError("Kilit dosyası açılamadı: " + lockPath.string() + " (" +
                     std::strerror(errno) + ")");
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::unique_ptr<RunLock>(new RunLock(fd));
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      if (error != EWOULDBLOCK) {
        throw ClaimError("Kilit alınamadı: " + lockPath.string() + " (" + std::strerror(error) +
                         ")");
      }
      throw ClaimError("Bu ayar dosyasıyla çalışan başka bir düğüm var: " + configPath.string() +
                       "\nİkisi aynı cihaz anahtarıyla bağlanırdı; önce ötekini durdur ya da "
                       "başka bir ayar dosyasıyla (VELMORAN_NODE_CONFIG) ayrı eşle.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

RunLock::~RunLock() { ::close(fd_); }

}  // namespace vm::runner
