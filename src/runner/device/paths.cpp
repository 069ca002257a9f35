#include <filesystem>

#include "runner/device/executors.h"

namespace vm::device {

std::string resolvePath(std::string_view path, std::string_view home) {
  namespace fs = std::filesystem;
  const fs::path base(home);
  fs::path target;
  if (path == "~") {
    target = base;
  } else if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
    target = base / fs::path(path.substr(2));
  } else {
    target = fs::path(path);
  }
  if (target.is_relative()) target = base / target;
  if (target.is_relative()) {  // no usable home folder: the runner's own folder
    std::error_code ec;
    fs::path absolute = fs::absolute(target, ec);
    if (!ec) target = absolute;
  }
  std::string out = target.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace vm::device
