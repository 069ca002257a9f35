#include "shell/computer_use/open_url.h"

namespace vm::shell::cu {

Status openExternalUrl(DesktopBackend& backend, const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Status::failure("Yalnız http:// veya https:// adresleri açılabilir");
  }
  Status opened = backend.openUrl(url);
  if (!opened) return Status::failure("Adres açılamadı: " + opened.error);
  return Status::success();
}

}  // namespace vm::shell::cu
