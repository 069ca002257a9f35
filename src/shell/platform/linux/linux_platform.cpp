#include "shell/platform/linux/linux_platform.h"

#include <unistd.h>

#include <climits>

#include "shell/platform/linux/gui_impl.h"
#include "shell/platform/linux/page_api.h"
#include "shell/platform/linux/xdg_paths.h"

namespace vm::shell {

LinuxPlatform::Impl::Impl(LinuxPlatformOptions opts)
    : options(std::move(opts)), secrets(linux_ui::makeSecretServiceKeyring()) {}

std::shared_ptr<WindowRecord> LinuxPlatform::Impl::find(const std::string& label) {
  std::lock_guard lock(mutex);
  auto it = windows.find(label);
  if (it == windows.end() || !it->second->alive) return nullptr;
  return it->second;
}

LinuxPlatform::LinuxPlatform(LinuxPlatformOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

LinuxPlatform::~LinuxPlatform() = default;

std::string LinuxPlatform::ownOrigin() const { return kLinuxOwnOrigin; }

void LinuxPlatform::setPageServer(PageServer server) {
  std::lock_guard lock(impl_->mutex);
  impl_->pageServer = std::move(server);
}

void LinuxPlatform::setCommandHandler(CommandHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->commandHandler = std::move(handler);
}

std::vector<std::string> LinuxPlatform::injectedScripts() const {
  return {linux_ui::pageApiScript(), linux_ui::channelScript()};
}

Result<std::unique_ptr<ChildProcess>> LinuxPlatform::spawn(const SpawnOptions& options) {
  // Descriptors GLib, WebKit and other libraries hold without close-on-exec stay out of the
  // runner: the common launch closes every descriptor above 2 in the child.
  return posixSpawn(options);
}

Status LinuxPlatform::writeFileAtomic(const std::filesystem::path& file, const std::string& bytes,
                                      bool ownerOnly) {
  return posixWriteFileAtomic(file, bytes, ownerOnly);
}

Status LinuxPlatform::writeFileOwnerOnly(const std::filesystem::path& file,
                                         const std::string& bytes) {
  return posixWriteFileOwnerOnly(file, bytes);
}

std::optional<Platform::SecretError> LinuxPlatform::protectSecret(const std::filesystem::path& file,
                                                                  const std::string& secret) {
  return impl_->secrets.protect(file, secret);
}

std::optional<std::string> LinuxPlatform::unprotectSecret(const std::filesystem::path& file) {
  return impl_->secrets.unprotect(file);
}

std::optional<std::filesystem::path> LinuxPlatform::roamingAppDataDir() {
  return linux_ui::xdgConfigHome(linux_ui::processEnv());
}

std::optional<std::filesystem::path> LinuxPlatform::resourceDir() {
  return linux_ui::resourceFolder(linux_ui::processEnv());
}

std::optional<std::string> LinuxPlatform::hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

Result<HttpReply> LinuxPlatform::httpCall(const HttpCall& call) { return curlHttpCall(call); }

}  // namespace vm::shell
