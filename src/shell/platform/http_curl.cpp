#include <curl/curl.h>

#include <mutex>

#include "common/url.h"
#include "shell/platform/platform.h"

namespace vm::shell {
namespace {

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

}  // namespace

Result<HttpReply> curlHttpCall(const HttpCall& call) {
  initCurlOnce();
  Easy easy;
  if (easy.handle == nullptr) return Result<HttpReply>::failure("curl başlatılamadı");
  HttpReply reply;
  char errorText[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.handle;
  // The transport gets the address as the one URL reader read it; it is not echoed, as its
  // query may hold a secret.
  const auto url = vm::url::requestUrl(call.url);
  if (!url) return Result<HttpReply>::failure("Invalid URL");
  curl_easy_setopt(h, CURLOPT_URL, url->c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (call.method != "GET" || !call.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  for (const auto& [name, value] : call.headers) {
    easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());
  }
  if (easy.headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  if (call.timeout)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout->count()));
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    std::string text = errorText[0] != 0 ? errorText : curl_easy_strerror(code);
    return Result<HttpReply>::failure(text);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return Result<HttpReply>::success(std::move(reply));
}

}  // namespace vm::shell
