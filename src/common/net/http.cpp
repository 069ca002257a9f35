#include "common/net/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <type_traits>

#include "common/async/worker_pool.h"
#include "common/text/jstext.h"
#include "common/text/url.h"

namespace vm::http {
namespace {

// libcurl is loaded on the first request, not at start: with the libraries it brings (TLS,
// Kerberos, LDAP, SSH, RTMP...) it costs a few MiB of resident memory, and most runs of the node
// make no HTTP request for a long time, if ever.
struct Curl {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_getdate) getdate;
};

Curl loadCurl() {
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    throw HttpError(ErrorKind::Network,
                    std::string("libcurl could not be loaded: ") + (why ? why : "unknown error"));
  }
  auto symbol = [lib](auto& fn, const char* name) {
    void* at = ::dlsym(lib, name);
    if (!at) throw HttpError(ErrorKind::Network, std::string("libcurl lacks ") + name);
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(at);
  };
  Curl c{};
  symbol(c.easy_init, "curl_easy_init");
  symbol(c.easy_setopt, "curl_easy_setopt");
  symbol(c.easy_getinfo, "curl_easy_getinfo");
  symbol(c.easy_strerror, "curl_easy_strerror");
  symbol(c.easy_cleanup, "curl_easy_cleanup");
  symbol(c.multi_init, "curl_multi_init");
  symbol(c.multi_add_handle, "curl_multi_add_handle");
  symbol(c.multi_perform, "curl_multi_perform");
  symbol(c.multi_info_read, "curl_multi_info_read");
  symbol(c.multi_poll, "curl_multi_poll");
  symbol(c.multi_wakeup, "curl_multi_wakeup");
  symbol(c.multi_remove_handle, "curl_multi_remove_handle");
  symbol(c.multi_cleanup, "curl_multi_cleanup");
  symbol(c.slist_append, "curl_slist_append");
  symbol(c.slist_free_all, "curl_slist_free_all");
  symbol(c.getdate, "curl_getdate");
  decltype(&curl_global_init) globalInit = nullptr;
  symbol(globalInit, "curl_global_init");
  if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    throw HttpError(ErrorKind::Network, "libcurl could not be initialised");
  }
  return c;  // the library stays loaded for the life of the process
}

// Loads libcurl once; a failed load is tried again by the next call.
const Curl& curl() {
  static const Curl loaded = loadCurl();
  return loaded;
}

struct Transfer {
  Response response;
  std::optional<std::size_t> maxBody;
  bool tooLarge = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->maxBody && t->response.body.size() + n > *t->maxBody) {
    t->tooLarge = true;
    return 0;  // makes curl stop with a write error
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Each response of a redirect chain (and a 100 Continue) starts anew: keep the last one's.
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();
    return line.size();
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string name = js::toLowerAscii(js::trim(line.substr(0, colon)));
  std::string value = js::trim(line.substr(colon + 1));
  if (!name.empty()) t->response.headers.emplace_back(std::move(name), std::move(value));
  return line.size();
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl().multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

bool hasHeader(const Headers& headers, std::string_view lowerName) {
  for (const auto& [name, value] : headers) {
    if (js::toLowerAscii(name) == lowerName) return true;
  }
  return false;
}

std::unique_ptr<curl_slist, ListDeleter> buildHeaders(const Request& req) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl().slist_append(list, line.c_str());
    if (!next) throw HttpError(ErrorKind::Network, "out of memory building headers");
    list = next;
  };
  for (const auto& [name, value] : req.headers) {
    add(value.empty() ? name + ";" : name + ": " + value);  // "Name;" sends an empty value
  }
  add("Expect:");  // no 100-continue round trip
  if (!req.body.empty() && !hasHeader(req.headers, "content-type")) {
    add("Content-Type: text/plain;charset=UTF-8");  // what fetch sends for a text body
  }
  return std::unique_ptr<curl_slist, ListDeleter>(list);
}

void configure(CURL* h, const std::string& url, const Request& req, Transfer& t,
               curl_slist* headers) {
  curl().easy_setopt(h, CURLOPT_URL, url.c_str());
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);  // small requests, answered one by one
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // decoded, so the body cap sees real bytes
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (req.followRedirects) {
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
    curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (!req.useEnvProxy) curl().easy_setopt(h, CURLOPT_PROXY, "");  // "" also overrides the env
  if (req.timeoutMs) curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, *req.timeoutMs);
  if (req.connectTimeoutMs) curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, *req.connectTimeoutMs);
  if (req.method == "GET") {
    curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl().easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
  }
}

// Drives one transfer on a private multi handle so a cancellation can wake the wait at once.
CURLcode perform(CURL* easy, const CancelSignal* cancel, std::atomic<bool>& cancelled) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl().multi_init());
  if (!multi) throw HttpError(ErrorKind::Network, "curl multi init failed");
  CancelSignal::Subscription sub;
  if (cancel) {
    CURLM* m = multi.get();
    sub = cancel->onCancel([m, &cancelled] {
      cancelled = true;
      curl().multi_wakeup(m);
    });
  }
  curl().multi_add_handle(multi.get(), easy);
  CURLcode result = CURLE_OK;
  for (;;) {
    if (cancelled) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl().multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl().multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    curl().multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  sub.reset();  // before the multi handle goes away
  curl().multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return value;
  }
  return std::nullopt;
}

Response request(const Request& req, const CancelSignal* cancel) {
  curl();
  if (cancel && cancel->cancelled()) throw HttpError(ErrorKind::Cancelled, "request cancelled");
  std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
  if (!easy) throw HttpError(ErrorKind::Network, "curl init failed");
  // The address is not echoed: its query may hold a secret.
  const auto url = url::requestUrl(req.url);
  if (!url) throw HttpError(ErrorKind::Network, "Invalid URL");
  Transfer t;
  t.maxBody = req.maxBodyBytes;
  auto headers = buildHeaders(req);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl().easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errbuf);
  configure(easy.get(), *url, req, t, headers.get());
  std::atomic<bool> cancelled{false};
  CURLcode rc = perform(easy.get(), cancel, cancelled);
  if (cancelled) throw HttpError(ErrorKind::Cancelled, "request cancelled");
  if (t.tooLarge) {
    throw HttpError(ErrorKind::TooLarge,
                    "response body exceeds " + std::to_string(*req.maxBodyBytes) + " bytes");
  }
  if (rc != CURLE_OK) {
    const std::string text = errbuf[0] ? errbuf : curl().easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      throw HttpError(ErrorKind::Timeout, "request timed out: " + text, text);
    }
    throw HttpError(ErrorKind::Network, text, text);
  }
  long status = 0;
  curl().easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

std::optional<std::time_t> parseDate(const std::string& text) {
  const Curl* c = nullptr;
  try {
    c = &curl();
  } catch (const HttpError&) {
    return std::nullopt;
  }
  const std::time_t at = c->getdate(text.c_str(), nullptr);
  if (at == static_cast<std::time_t>(-1)) return std::nullopt;
  return at;
}

void requestAsync(boost::asio::io_context& io, Request req,
                  std::function<void(std::optional<Response>, std::exception_ptr)> done,
                  std::optional<CancelSignal> cancel, WorkerPool* pool) {
  auto result = std::make_shared<std::optional<Response>>();
  auto error = std::make_shared<std::exception_ptr>();
  detail::runOnPool(
      pool ? *pool : defaultPool(), io,
      [result, error, req = std::move(req), cancel = std::move(cancel)] {
        try {
          result->emplace(request(req, cancel ? &*cancel : nullptr));
        } catch (...) {
          *error = std::current_exception();
        }
      },
      [result, error, done = std::move(done)] { done(std::move(*result), *error); });
}

}  // namespace vm::http
