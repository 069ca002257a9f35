#include "shell/context/embedded.h"

#include <brotli/decode.h>

#include "shell/context/csp.h"

namespace vm::shell::context {

const std::vector<std::string>& expectedKeys() {
  static const std::vector<std::string> keys = {
      "/pair.html",         "/pair.js",         "/logo.png",     "/login.html",
      "/login.js",          "/bots.html",       "/bots.js",      "/cursor-overlay.html",
      "/cursor-overlay.js", "/tray-on.png",     "/tray-off.png", "/tray-paused.png",
      "/bot/bot-runner.ts", "/bot/bot-sites.ts"};
  return keys;
}

std::optional<std::string> brotliDecode(std::string_view packed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  size_t availIn = packed.size();
  const auto* nextIn = reinterpret_cast<const uint8_t*>(packed.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[16384];
    size_t availOut = sizeof buffer;
    uint8_t* nextOut = buffer;
    result = BrotliDecoderDecompressStream(state, &availIn, &nextIn, &availOut, &nextOut, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - availOut);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || availIn != 0) return std::nullopt;
  return out;
}

std::optional<std::string> lookup(const std::vector<EmbeddedFile>& table, std::string_view key) {
  for (const auto& file : table) {
    if (file.key == key) return brotliDecode(file.brotli);
  }
  return std::nullopt;
}

std::optional<std::string> lookup(std::string_view key) { return lookup(embeddedFiles(), key); }

std::string contentTypeFor(std::string_view key) {
  const auto dot = key.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : key.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "png") return "image/png";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "ts") return "application/typescript";
  return "application/octet-stream";
}

namespace {

// The table key of a request URL on our origin: the path without query or fragment.
std::optional<std::string> keyOf(std::string_view ownOrigin, std::string_view url) {
  if (url.substr(0, ownOrigin.size()) != ownOrigin) return std::nullopt;
  std::string_view rest = url.substr(ownOrigin.size());
  const auto cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (rest.empty()) rest = "/";
  if (rest.front() != '/') return std::nullopt;
  return std::string(rest);
}

PageResponse notFound() { return PageResponse{404, {{"Content-Type", "text/plain"}}, "Not Found"}; }

}  // namespace

PageResponse servePage(const PageServing& serving, const PageRequest& request) {
  const auto key = keyOf(serving.ownOrigin, request.url);
  if (!key) return notFound();
  const auto& table = serving.table != nullptr ? *serving.table : embeddedFiles();
  auto body = lookup(table, *key);
  if (!body) return notFound();
  PageResponse response;
  const std::string type = contentTypeFor(*key);
  response.headers.emplace_back("Content-Type", type);
  if (type == "text/html") {
    auto nonced =
        applyStyleNonce(std::move(*body), serving.makeNonce ? serving.makeNonce : randomNonce);
    response.headers.emplace_back(
        "Content-Security-Policy",
        pagePolicy(serving.webDomain, serving.scriptHashes, nonced.nonce));
    response.body = std::move(nonced.html);
  } else {
    response.body = std::move(*body);
  }
  return response;
}

}  // namespace vm::shell::context
