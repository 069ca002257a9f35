#pragma once
#include <string>

#include "shell/computer_use/backend.h"

namespace vm::shell::cu {

// Only http:// and https:// addresses (byte for byte, case-sensitive, not trimmed) go to the
// default browser, as one item and without a command interpreter; nothing waits for it.
Status openExternalUrl(DesktopBackend& backend, const std::string& url);

}  // namespace vm::shell::cu
