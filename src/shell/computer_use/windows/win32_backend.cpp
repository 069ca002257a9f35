#include "shell/computer_use/windows/win32_backend.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <shellapi.h>
#include <windows.h>

#include <string>
#include <vector>

namespace vm::shell::cu {

namespace {

std::string lastErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string out;
  if (n && buffer) {
    int bytes =
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), out.data(), bytes, nullptr,
                        nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
      out.pop_back();
  }
  if (buffer) LocalFree(buffer);
  if (out.empty()) out = "Windows hatası " + std::to_string(code);
  return out;
}

std::wstring wide(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Releases GDI objects on every path.
struct ScreenCopy {
  HDC screen = nullptr;
  HDC memory = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ previous = nullptr;
  ~ScreenCopy() {
    if (memory && previous) SelectObject(memory, previous);
    if (bitmap) DeleteObject(bitmap);
    if (memory) DeleteDC(memory);
    if (screen) ReleaseDC(nullptr, screen);
  }
};

}  // namespace

bool Win32DesktopBackend::moveCursor(std::int32_t x, std::int32_t y) {
  return SetCursorPos(x, y) != 0;
}

Status Win32DesktopBackend::sendMouse(const std::vector<MouseInput>& events) {
  for (const auto& e : events) {
    DWORD flags = 0;
    DWORD data = 0;
    switch (e.kind) {
      case MouseInputKind::LeftDown:
        flags = MOUSEEVENTF_LEFTDOWN;
        break;
      case MouseInputKind::LeftUp:
        flags = MOUSEEVENTF_LEFTUP;
        break;
      case MouseInputKind::RightDown:
        flags = MOUSEEVENTF_RIGHTDOWN;
        break;
      case MouseInputKind::RightUp:
        flags = MOUSEEVENTF_RIGHTUP;
        break;
      case MouseInputKind::Wheel:
        flags = MOUSEEVENTF_WHEEL;
        data = static_cast<DWORD>(e.data);  // signed amount carried in a DWORD
        break;
    }
    mouse_event(flags, 0, 0, data, 0);
  }
  return Status::success();
}

std::size_t Win32DesktopBackend::sendKeyboard(const std::vector<KeyInput>& events) {
  if (events.empty()) return 0;
  std::vector<INPUT> inputs(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    INPUT& in = inputs[i];
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = events[i].unicode ? 0 : events[i].vk;
    in.ki.wScan = events[i].unicode ? events[i].unit : 0;
    in.ki.dwFlags =
        (events[i].unicode ? KEYEVENTF_UNICODE : 0) | (events[i].up ? KEYEVENTF_KEYUP : 0);
    in.ki.time = 0;
    in.ki.dwExtraInfo = 0;
  }
  return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

Result<RgbaImage> Win32DesktopBackend::capturePrimaryScreen() {
  using R = Result<RgbaImage>;
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  if (width <= 0 || height <= 0) return R::failure("birincil ekran bulunamadı");
  ScreenCopy copy;
  copy.screen = GetDC(nullptr);
  if (!copy.screen) return R::failure(lastErrorText(GetLastError()));
  copy.memory = CreateCompatibleDC(copy.screen);
  copy.bitmap = CreateCompatibleBitmap(copy.screen, width, height);
  if (!copy.memory || !copy.bitmap) return R::failure(lastErrorText(GetLastError()));
  copy.previous = SelectObject(copy.memory, copy.bitmap);
  if (!BitBlt(copy.memory, 0, 0, width, height, copy.screen, 0, 0, SRCCOPY | CAPTUREBLT)) {
    return R::failure(lastErrorText(GetLastError()));
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // rows top to bottom
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  SelectObject(copy.memory, copy.previous);
  copy.previous = nullptr;
  if (!GetDIBits(copy.memory, copy.bitmap, 0, static_cast<UINT>(height), out.rgba.data(), &info,
                 DIB_RGB_COLORS)) {
    return R::failure(lastErrorText(GetLastError()));
  }
  for (std::size_t i = 0; i < out.rgba.size(); i += 4) {  // BGRA -> RGBA, opaque
    std::swap(out.rgba[i], out.rgba[i + 2]);
    out.rgba[i + 3] = static_cast<char>(0xFF);
  }
  return R::success(std::move(out));
}

Status Win32DesktopBackend::openUrl(const std::string& url) {
  const std::wstring address = wide(url);
  SetLastError(0);
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    DWORD code = GetLastError();
    return Status::failure(lastErrorText(code ? code : static_cast<DWORD>(result)));
  }
  return Status::success();
}

}  // namespace vm::shell::cu
