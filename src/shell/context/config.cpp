#include "shell/context/config.h"

#include <cstdlib>

#include "common/text/url.h"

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

std::string serviceAddressFor(const std::optional<std::string>& configured) {
  if (configured) {
    const auto url = vm::url::Url::parse(*configured);
    if (url && (url->scheme() == "http" || url->scheme() == "https") &&
        vm::url::isLocalPanelHost(url->hostname()) && url->origin() == *configured) {
      return *configured;
    }
  }
  return std::string(kServiceAddress);
}

const std::string& serviceAddress() {
  static const std::string address = [] {
    const char* value = std::getenv("VELMORAN_SERVICE_ADDRESS");
    return serviceAddressFor(value ? std::optional<std::string>(value) : std::nullopt);
  }();
  return address;
}

std::string localPageUrl(std::string_view ownOrigin, std::string_view file) {
  std::string url(ownOrigin);
  url += '/';
  url += file;
  return url;
}

}  // namespace vm::shell::context
