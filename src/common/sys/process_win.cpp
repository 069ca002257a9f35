// The command line for batch files on Windows: cmd.exe re-parses it, so every character it
// treats specially gets a caret, and arguments are quoted for the C runtime of the program the
// batch file finally starts.
#include <stdexcept>

#include "common/sys/process.h"

namespace vm::proc {
namespace {

constexpr std::string_view kMeta = "()[]%!^\"`<>&|;, *?";

std::string escapeMeta(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kMeta.find(c) != std::string_view::npos) out.push_back('^');
    out.push_back(c);
  }
  return out;
}

std::string quoteForCrt(std::string_view arg) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out.push_back(c);
    backslashes = 0;
  }
  out.append(2 * backslashes, '\\');  // so the closing quote stays a quote
  out.push_back('"');
  return out;
}

bool isSep(char c) { return c == '\\' || c == '/'; }

// path.win32.normalize: "\" separators, no empty or "." segments, ".." resolved.
std::string normalizeWin32(std::string_view path) {
  if (path.empty()) return ".";
  std::string prefix;
  std::size_t i = 0;
  if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
    prefix = "\\\\";
    i = 2;
  } else if (path.size() >= 2 && path[1] == ':') {
    prefix = std::string(path.substr(0, 2));
    i = 2;
  }
  bool absolute = prefix == "\\\\" || (i < path.size() && isSep(path[i]));
  bool trailing = isSep(path.back());
  std::vector<std::string> segments;
  while (i < path.size()) {
    while (i < path.size() && isSep(path[i])) ++i;
    std::size_t start = i;
    while (i < path.size() && !isSep(path[i])) ++i;
    std::string_view seg = path.substr(start, i - start);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!absolute) {
        segments.emplace_back("..");
      }
      continue;
    }
    segments.emplace_back(seg);
  }
  std::string out = prefix;
  if (absolute && prefix != "\\\\") out.push_back('\\');
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (k > 0) out.push_back('\\');
    out += segments[k];
  }
  if (segments.empty() && !absolute) out += ".";
  if (trailing && !segments.empty()) out.push_back('\\');
  return out;
}

}  // namespace

bool isWindowsBatchFile(std::string_view command) {
  if (command.size() < 4) return false;
  std::string ext(command.substr(command.size() - 4));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == ".cmd" || ext == ".bat";
}

std::string windowsCmdLine(std::string_view command, const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw std::invalid_argument("Windows .cmd kabuğuna satır sonu içeren argüman verilemez");
    }
  }
  std::string line = escapeMeta(normalizeWin32(command));
  for (const auto& arg : args) {
    line.push_back(' ');
    line += escapeMeta(escapeMeta(quoteForCrt(arg)));
  }
  return line;
}

}  // namespace vm::proc
