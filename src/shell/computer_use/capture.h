#pragma once
// A picture of the primary screen as a base64 PNG with its size.
#include <string>

#include "shell/computer_use/backend.h"
#include "shell/computer_use/records.h"

namespace vm::shell::cu {

Result<ScreenshotResult> captureScreenshot(DesktopBackend& backend);
std::string serializeScreenshotResult(const ScreenshotResult& result);

// RGBA pixels to a PNG file (8-bit RGBA). Error: libpng's own text.
Result<std::string> encodePng(const RgbaImage& image);

}  // namespace vm::shell::cu
