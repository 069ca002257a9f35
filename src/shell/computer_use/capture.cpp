#include "shell/computer_use/capture.h"

#include <png.h>

#include "common/text/base64.h"

namespace vm::shell::cu {

namespace {

struct PngSink {
  std::string bytes;
  std::string error;
};

void writeData(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->bytes.append(reinterpret_cast<const char*>(data), length);
}

void flushData(png_structp) {}

void onError(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  sink->error = message ? message : "PNG yazılamadı";
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

}  // namespace

Result<std::string> encodePng(const RgbaImage& image) {
  using R = Result<std::string>;
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return R::failure("geçersiz görüntü boyutu");
  }
  PngSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, onError, onWarning);
  if (!png) return R::failure("PNG yazıcısı kurulamadı");
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return R::failure(sink.error.empty() ? "PNG yazılamadı" : sink.error);
  }
  png_set_write_fn(png, &sink, writeData, flushData);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 3);  // screen captures are large; favour speed over size
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  for (std::uint32_t row = 0; row < image.height; ++row) {
    auto* line = reinterpret_cast<png_const_bytep>(image.rgba.data() + row * stride);
    png_write_row(png, line);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return R::success(std::move(sink.bytes));
}

Result<ScreenshotResult> captureScreenshot(DesktopBackend& backend) {
  using R = Result<ScreenshotResult>;
  auto image = backend.capturePrimaryScreen();
  if (!image) return R::failure("Ekran görüntüsü alınamadı: " + image.error);
  auto png = encodePng(*image.value);
  if (!png) return R::failure("Ekran görüntüsü hatası: " + png.error);
  ScreenshotResult out;
  out.width = image.value->width;
  out.height = image.value->height;
  out.dataBase64 = base64::encode(*png.value);
  if (out.dataBase64.empty()) return R::failure("PNG verisi boş");
  return R::success(std::move(out));
}

std::string serializeScreenshotResult(const ScreenshotResult& result) {
  return vm::json::dump(toJson(result));
}

}  // namespace vm::shell::cu
