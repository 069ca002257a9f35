#include "runner/bots/sandbox.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/text/jstext.h"

namespace vm::bots {
namespace {

constexpr const char* kWhatToDo =
    "; botlar korumasız çalıştırılmaz. Ne yapılabilir: bubblewrap paketini kurun (sudo apt install "
    "bubblewrap) ve kullanıcı ad alanlarına izin verin (sudo sysctl -w "
    "kernel.unprivileged_userns_clone=1 ve user.max_user_namespaces > 0)";

// "0" in a kernel setting that exists; a missing or unreadable one does not count as off.
bool settingOff(const char* path) {
  std::ifstream in(path);
  std::string value;
  return in && (in >> value) && value == "0";
}

}  // namespace

std::optional<std::string> sandboxProblem(const vm::proc::Env& env) {
  const auto platform = vm::proc::currentPlatform();
  if (platform != vm::proc::Platform::linux) {
    return std::string("bot korumalı alanı bu işletim sisteminde kurulamıyor (yalnız Linux)") +
           kWhatToDo;
  }
  if (!vm::proc::findOnPath("bwrap", env, platform)) {
    return std::string("bot korumalı alanı kurulamıyor: bwrap (bubblewrap) bulunamadı") + kWhatToDo;
  }
  if (!vm::proc::findOnPath("prlimit", env, platform)) {
    return std::string("bot korumalı alanı kurulamıyor: prlimit (util-linux) bulunamadı") +
           kWhatToDo;
  }
  if (settingOff("/proc/sys/kernel/unprivileged_userns_clone") ||
      settingOff("/proc/sys/user/max_user_namespaces")) {
    return std::string("bot korumalı alanı kurulamıyor: kullanıcı ad alanları kapalı") + kWhatToDo;
  }
  return std::nullopt;
}

std::optional<std::string> sandboxProblem() { return sandboxProblem(vm::proc::currentEnv()); }

std::string sandboxFailedText(const std::string& detail) {
  std::string text = "bot korumalı alanı kurulamadı";
  const std::string why = vm::js::cutUtf16(vm::js::trim(detail), 300);
  if (!why.empty()) text += " (" + why + ")";
  return text + kWhatToDo;
}

std::vector<std::string> sandboxCommand(const SandboxSpec& spec, const std::string& command,
                                        const std::vector<std::string>& args) {
  auto bwrap = vm::proc::findOnPath("bwrap");
  auto prlimit = vm::proc::findOnPath("prlimit");
  if (!bwrap || !prlimit)
    throw std::runtime_error(
        sandboxProblem().value_or(sandboxFailedText("bwrap ya da prlimit bulunamadı")));
  // prlimit sets the limits and then becomes bwrap, so they hold for everything inside; RLIMIT_DATA
  // counts what a process can write to (heap, array buffers, anonymous mappings), not the large
  // address ranges V8 and Chromium only reserve.
  std::vector<std::string> out{*prlimit, "--core=0"};
  if (spec.memoryBytes) out.push_back("--data=" + std::to_string(spec.memoryBytes));
  out.insert(out.end(),
             {"--", *bwrap, "--unshare-user", "--unshare-pid", "--unshare-net", "--unshare-ipc",
              "--unshare-uts", "--unshare-cgroup-try", "--die-with-parent", "--new-session",
              "--cap-drop", "ALL", "--ro-bind", "/usr", "/usr"});
  // Debian links these into /usr; elsewhere they are folders of their own.
  for (const char* dir : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    std::error_code ec;
    if (std::filesystem::is_symlink(dir, ec)) {
      out.insert(out.end(), {"--symlink", std::filesystem::read_symlink(dir, ec).string(), dir});
    } else if (std::filesystem::exists(dir, ec)) {
      out.insert(out.end(), {"--ro-bind", dir, dir});
    }
  }
  out.insert(out.end(), {"--ro-bind-try", "/etc/ld.so.cache", "/etc/ld.so.cache", "--proc", "/proc",
                         "--dev", "/dev", "--tmpfs", "/dev/shm", "--tmpfs", "/tmp"});
  for (const auto& path : spec.readOnlyIfPresent) {
    out.insert(out.end(), {"--ro-bind-try", path, path});
  }
  for (const auto& path : spec.readOnly) out.insert(out.end(), {"--ro-bind", path, path});
  for (const auto& path : spec.writable) out.insert(out.end(), {"--bind", path, path});
  out.push_back("--clearenv");
  for (const auto& [name, value] : spec.env) out.insert(out.end(), {"--setenv", name, value});
  if (!spec.cwd.empty()) out.insert(out.end(), {"--chdir", spec.cwd});
  out.push_back("--");
  out.push_back(command);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace vm::bots
