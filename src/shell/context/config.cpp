#include "shell/context/config.h"

namespace vm::shell::context {

WindowOptions mainWindowOptions(std::string_view ownOrigin) {
  WindowOptions w;
  w.label = std::string(kMainWindow);
  w.url = localPageUrl(ownOrigin, "index.html");
  w.title = "Velmoran";
  w.width = 1280;
  w.height = 820;
  return w;
}

std::string localPageUrl(std::string_view ownOrigin, std::string_view file) {
  std::string url(ownOrigin);
  url += '/';
  url += file;
  return url;
}

}  // namespace vm::shell::context
