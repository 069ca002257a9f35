#include "shell/computer_use/bridge_protocol.h"

#include "common/crypto/crypto.h"
#include "common/text/json.h"
#include "common/text/jstext.h"

namespace vm::shell::cu::bridge {

namespace {

char32_t decodeAt(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Splits at runs of white space, skipping empty pieces; only the first two words matter.
std::pair<std::string, std::string> requestLineWords(std::string_view line) {
  std::string words[2];
  int count = 0;
  std::size_t i = 0;
  while (i < line.size() && count < 2) {
    std::size_t start = i;
    std::size_t next = i;
    if (isWhiteSpace(decodeAt(line, next))) {
      i = next;
      continue;
    }
    while (i < line.size()) {
      std::size_t probe = i;
      if (isWhiteSpace(decodeAt(line, probe))) break;
      i = probe;
    }
    words[count++] = std::string(line.substr(start, i - start));
  }
  return {words[0], count > 1 ? words[1] : std::string("/")};
}

}  // namespace

bool isWhiteSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string trimWhiteSpace(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    if (!isWhiteSpace(decodeAt(s, i))) {
      begin = at;
      break;
    }
    begin = i;
  }
  for (std::size_t i = begin; i < s.size();) {
    if (!isWhiteSpace(decodeAt(s, i))) end = i;
  }
  if (begin >= s.size()) return {};
  return std::string(s.substr(begin, end - begin));
}

RequestHead parseHead(std::string_view headBytes) {
  const std::string text = js::toWellFormed(headBytes);
  RequestHead head;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    std::size_t crlf = text.find("\r\n", pos);
    std::string_view line = std::string_view(text).substr(
        pos, crlf == std::string::npos ? std::string::npos : crlf - pos);
    if (first) {
      std::tie(head.method, head.path) = requestLineWords(line);
      first = false;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      head.headers[lowerAscii(trimWhiteSpace(line.substr(0, colon)))] =
          trimWhiteSpace(line.substr(colon + 1));
    }
    if (crlf == std::string::npos) break;
    pos = crlf + 2;
  }
  return head;
}

std::uint64_t contentLength(const HeaderMap& headers) {
  auto it = headers.find("content-length");
  if (it == headers.end()) return 0;
  std::string_view v = it->second;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

bool authorizeRequest(const HeaderMap& headers, std::string_view token) {
  auto it = headers.find("authorization");
  if (it == headers.end()) return false;
  std::string_view value = it->second;
  if (value.size() < 7) return false;
  std::string_view prefix = value.substr(0, 7);
  if (prefix != "Bearer " && prefix != "bearer ") return false;
  std::string rest = trimWhiteSpace(value.substr(7));
  return crypto::constantTimeEquals(rest, token);
}

Route routeBridgeRequest(std::string_view method, std::string_view path, std::string_view body) {
  if (method == "GET" && path == "/health") return Health{};
  if (method == "POST" && path == "/screenshot") return Screenshot{};
  if (method == "POST" && path == "/open_url") {
    auto req = readOpenReq(body);
    if (!req) return Refusal{400, "Geçersiz /open_url gövdesi"};
    return OpenUrl{std::move(req->url)};
  }
  if (method == "POST" && path == "/desktop_act") {
    auto req = readDesktopActionRequest(body);
    if (!req) return Refusal{400, "Geçersiz /desktop_act gövdesi: " + req.error().text()};
    return DesktopAct{std::move(*req)};
  }
  return Refusal{404, "Bilinmeyen köprü yolu"};
}

std::string responseHead(std::uint16_t status, std::string_view reason, std::size_t bodyLength) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  head += "Content-Type: application/json\r\n";
  head += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

std::string errorBody(std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(message);
  body["ok"] = false;
  return vm::json::dump(body);
}

std::string openedBody(std::string_view url) {
  Json body = Json::object();
  body["ok"] = true;
  body["opened"] = std::string(url);
  return vm::json::dump(body);
}

std::string jobCancelledText(std::uint64_t job) {
  return "task " + std::to_string(job) + " was cancelled";
}

std::string jobPanickedText(std::uint64_t job, const std::optional<std::string>& message) {
  std::string text = "task " + std::to_string(job) + " panicked";
  if (!message) return text;
  std::string quoted = json::unexpectedString(*message);  // `string "…"` with escapes
  return text + " with message " + quoted.substr(7);
}

}  // namespace vm::shell::cu::bridge
