#include "common/http.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "common/jstext.h"
#include "common/url.h"
#include "common/worker_pool.h"

namespace vm::http {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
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
    curl_slist* next = curl_slist_append(list, line.c_str());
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
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);  // small requests, answered one by one
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // decoded, so the body cap sees real bytes
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (req.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (!req.useEnvProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");  // "" also overrides the env
  if (req.timeoutMs) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, *req.timeoutMs);
  if (req.connectTimeoutMs) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, *req.connectTimeoutMs);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
  }
}

// Drives one transfer on a private multi handle so a cancellation can wake the wait at once.
CURLcode perform(CURL* easy, const CancelSignal* cancel, std::atomic<bool>& cancelled) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) throw HttpError(ErrorKind::Network, "curl multi init failed");
  CancelSignal::Subscription sub;
  if (cancel) {
    CURLM* m = multi.get();
    sub = cancel->onCancel([m, &cancelled] {
      cancelled = true;
      curl_multi_wakeup(m);
    });
  }
  curl_multi_add_handle(multi.get(), easy);
  CURLcode result = CURLE_OK;
  for (;;) {
    if (cancelled) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  sub.reset();  // before the multi handle goes away
  curl_multi_remove_handle(multi.get(), easy);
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
  globalInit();
  if (cancel && cancel->cancelled()) throw HttpError(ErrorKind::Cancelled, "request cancelled");
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpError(ErrorKind::Network, "curl init failed");
  // The address is not echoed: its query may hold a secret.
  const auto url = url::requestUrl(req.url);
  if (!url) throw HttpError(ErrorKind::Network, "Invalid URL");
  Transfer t;
  t.maxBody = req.maxBodyBytes;
  auto headers = buildHeaders(req);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errbuf);
  configure(easy.get(), *url, req, t, headers.get());
  std::atomic<bool> cancelled{false};
  CURLcode rc = perform(easy.get(), cancel, cancelled);
  if (cancelled) throw HttpError(ErrorKind::Cancelled, "request cancelled");
  if (t.tooLarge) {
    throw HttpError(ErrorKind::TooLarge,
                    "response body exceeds " + std::to_string(*req.maxBodyBytes) + " bytes");
  }
  if (rc != CURLE_OK) {
    const std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      throw HttpError(ErrorKind::Timeout, "request timed out: " + text, text);
    }
    throw HttpError(ErrorKind::Network, text, text);
  }
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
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
