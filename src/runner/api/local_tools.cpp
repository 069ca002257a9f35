#include "runner/api/local_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/sys/dir_reader.h"
#include "common/sys/files.h"
#include "common/sys/unique_fd.h"
#include "common/text/jstext.h"
#include "runner/safety/commands.h"
#include "runner/safety/protected_paths.h"

namespace vm::api {
namespace fs = std::filesystem;
using safety::DeviceLevel;

namespace {

constexpr std::size_t kListMax = 500;
constexpr std::size_t kGrepLinesMax = 200;
constexpr int kGrepDepthMax = 8;
constexpr std::int64_t kGrepFileMax = 1000000;
constexpr std::size_t kGrepLineCut = 300;
constexpr std::size_t kEditFileMax = 64u << 20;
constexpr const char* kCutNote = "\n…(kesildi)";

[[noreturn]] void systemFailure(const std::string& what, int err) {
  throw ToolError(what + ": " + std::strerror(err));
}

std::string textArg(const Json& args, const char* name) {
  auto value = json::getString(args, name);
  return value ? *value : std::string();
}

bool within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  const std::string prefix = root == "/" ? root : root + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

std::string realCwd(const std::string& cwd) {
  auto real = files::realPath(cwd);
  if (!real) systemFailure(cwd, errno ? errno : ENOENT);
  return *real;
}

// Where an open descriptor really points.
std::optional<std::string> fdPath(int fd) {
  std::error_code ec;
  fs::path link = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return link.string();
}

void checkOpened(int fd, const std::string& root, const std::string& shown) {
  auto where = fdPath(fd);
  if (!where || !within(*where, root)) throw ToolError("çalışma klasörünün dışı: " + shown);
}

// Opens `file` (absolute, already checked by insideCwd) without following a link in its last
// component, through its folder opened and rechecked first, and rechecks the opened file: a link
// swapped in after the check cannot lead outside `root`.
UniqueFd openContained(const std::string& root, const std::string& file, int flags, mode_t mode,
                       const std::string& shown) {
  fs::path target = file;
  if (auto real = files::realPath(file)) target = *real;
  UniqueFd fd;
  if (target == fs::path(root)) {
    fd = UniqueFd(::open(target.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode));
  } else {
    fs::path parent = target.parent_path();
    if (auto realParent = files::realPath(parent)) parent = *realParent;
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (dir.get() < 0) systemFailure(shown, errno);
    checkOpened(dir.get(), root, shown);
    const std::string name = target.filename().string();
    fd = UniqueFd(::openat(dir.get(), name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode));
  }
  if (fd.get() < 0) {
    if (errno == ELOOP) throw ToolError("çalışma klasörünün dışı: " + shown);
    systemFailure(shown, errno);
  }
  checkOpened(fd.get(), root, shown);
  return fd;
}

std::string readUpTo(int fd, std::size_t max, bool& more) {
  std::string out;
  char buffer[65536];
  more = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      systemFailure("okuma", errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > max) {
      out.resize(max);
      more = true;
      break;
    }
  }
  return out;
}

void writeAll(int fd, std::string_view data) {
  if (::ftruncate(fd, 0) != 0) systemFailure("yazma", errno);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      systemFailure("yazma", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string relativeTo(const std::string& cwd, const std::string& file) {
  return fs::path(file).lexically_relative(fs::path(cwd).lexically_normal()).generic_string();
}

std::string readFileTool(const Json& args, const LocalToolContext& ctx) {
  const std::string shown = textArg(args, "path");
  const std::string file =
      insideCwd(ctx.cwd, args.is_object() && args.contains("path") ? args["path"] : Json());
  UniqueFd fd = openContained(realCwd(ctx.cwd), file, O_RDONLY, 0, shown);
  bool more = false;
  std::string text = js::toWellFormed(readUpTo(fd.get(), kReadMax, more));
  if (more) text += kCutNote;
  return text;
}

std::string listDirTool(const Json& args, const LocalToolContext& ctx) {
  const Json path = args.is_object() && args.contains("path") ? args["path"] : Json();
  const bool whole = !path.is_string() || path.get<std::string>().empty();
  const std::string shown = whole ? std::string(".") : path.get<std::string>();
  const std::string folder = whole ? ctx.cwd : insideCwd(ctx.cwd, path);
  const std::string root = realCwd(ctx.cwd);
  files::DirReader dir(openContained(root, folder, O_RDONLY | O_DIRECTORY, 0, shown));
  if (dir.error()) systemFailure(shown, dir.error());
  std::string out;
  std::size_t listed = 0;
  while (auto entry = dir.next()) {
    if (listed == kListMax) break;
    if (listed++) out += "\n";
    out += entry->name;
    if (entry->kind == files::EntryKind::Folder) out += "/";
  }
  return listed ? out : "(boş)";
}

struct GrepWalk {
  std::string cwd;
  std::string root;
  std::string needle;
  std::vector<std::string> lines;

  void folder(const std::string& path, int depth) {
    if (lines.size() >= kGrepLinesMax || depth > kGrepDepthMax) return;
    files::DirReader dir(path);
    if (dir.error()) return;
    std::vector<std::pair<std::string, bool>> entries;
    while (auto entry = dir.next()) {
      const std::string& name = entry->name;
      if (name == "node_modules" || name == ".git") continue;
      entries.emplace_back(name, entry->kind == files::EntryKind::Folder);
    }
    for (const auto& [name, isDir] : entries) {
      const std::string child = path + "/" + name;
      if (isDir) {
        folder(child, depth + 1);
      } else {
        file(child);
      }
      if (lines.size() >= kGrepLinesMax) return;
    }
  }

  void file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;  // links to folders too
    if (st.st_size >= kGrepFileMax) return;
    auto real = files::realPath(path);
    if (!real || !within(*real, root)) return;
    std::string content;
    try {
      UniqueFd fd = openContained(root, *real, O_RDONLY, 0, path);
      bool more = false;
      content = readUpTo(fd.get(), static_cast<std::size_t>(kGrepFileMax), more);
      if (more) return;
    } catch (const ToolError&) {
      return;
    }
    const std::string text = js::toWellFormed(content);
    const std::string shown = relativeTo(cwd, path);
    std::size_t start = 0;
    for (std::size_t number = 1; start <= text.size(); ++number) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + start, end - start);
      if (js::toLowerCase(line).find(needle) != std::string::npos) {
        lines.push_back(shown + ":" + std::to_string(number) + ": " +
                        js::cutUtf16(line, kGrepLineCut));
        if (lines.size() >= kGrepLinesMax) return;
      }
      start = end + 1;
    }
  }
};

std::string grepTool(const Json& args, const LocalToolContext& ctx) {
  const std::string pattern = textArg(args, "pattern");
  if (pattern.empty()) throw ToolError("aranacak metin gerekli");
  const Json path = args.is_object() && args.contains("path") ? args["path"] : Json();
  const bool whole = !path.is_string() || path.get<std::string>().empty();
  GrepWalk walk;
  walk.cwd = ctx.cwd;
  walk.root = realCwd(ctx.cwd);
  walk.needle = js::toLowerCase(pattern);
  const std::string start = whole ? ctx.cwd : insideCwd(ctx.cwd, path);
  struct stat st {};
  if (::lstat(start.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    walk.file(start);
  } else {
    walk.folder(start, 0);
  }
  if (walk.lines.empty()) return "(eşleşme yok)";
  std::string out;
  for (std::size_t i = 0; i < walk.lines.size(); ++i) out += (i ? "\n" : "") + walk.lines[i];
  return out;
}

std::string writeFileTool(const Json& args, const LocalToolContext& ctx) {
  const std::string shown = textArg(args, "path");
  const std::string file =
      insideCwd(ctx.cwd, args.is_object() && args.contains("path") ? args["path"] : Json());
  assertMutableLocalFile(file);
  const std::string content = textArg(args, "content");
  std::error_code ec;
  fs::create_directories(fs::path(file).parent_path(), ec);
  if (ec) throw ToolError(shown + ": " + ec.message());
  UniqueFd fd = openContained(realCwd(ctx.cwd), file, O_WRONLY | O_CREAT, 0666, shown);
  writeAll(fd.get(), content);
  return "yazıldı: " + relativeTo(ctx.cwd, file) + " (" + std::to_string(content.size()) + " bayt)";
}

std::string editFileTool(const Json& args, const LocalToolContext& ctx) {
  const std::string shown = textArg(args, "path");
  const std::string file =
      insideCwd(ctx.cwd, args.is_object() && args.contains("path") ? args["path"] : Json());
  assertMutableLocalFile(file);
  const std::string oldText = textArg(args, "old_string");
  const std::string newText = textArg(args, "new_string");
  const std::string root = realCwd(ctx.cwd);
  std::string text;
  {
    UniqueFd fd = openContained(root, file, O_RDONLY, 0, shown);
    bool more = false;
    text = readUpTo(fd.get(), kEditFileMax, more);
    if (more) throw ToolError("dosya düzenlenemeyecek kadar büyük: " + shown);
  }
  text = js::toWellFormed(text);
  std::size_t found = 0;
  std::size_t at = std::string::npos;
  if (!oldText.empty()) {
    for (std::size_t pos = text.find(oldText); pos != std::string::npos;
         pos = text.find(oldText, pos + oldText.size())) {
      if (found++ == 0) at = pos;
    }
  }
  if (found == 0) throw ToolError("old_string dosyada yok");
  if (found > 1) {
    throw ToolError("old_string " + std::to_string(found) +
                    " kez geçiyor; daha uzun bir parça ver");
  }
  text.replace(at, oldText.size(), newText);
  UniqueFd fd = openContained(root, file, O_WRONLY, 0, shown);
  writeAll(fd.get(), text);
  return "düzenlendi: " + relativeTo(ctx.cwd, file);
}

// One shell command in the work folder, on a private io_context of the calling thread.
std::string runCommandTool(const Json& args, const LocalToolContext& ctx) {
  const std::string command = textArg(args, "command");
  const bool floorOn = !ctx.hardFloorNow || ctx.hardFloorNow();
  if (floorOn) {
    const safety::Classification c = safety::classifyCommand(command);
    if (c.kind == safety::ActionKind::Floor) {
      return "Sert sınır (" + c.reason + "): kullanıcı onayı gerekli.";
    }
  }
  boost::asio::io_context io;
  proc::SpawnOptions options;
  options.cwd = ctx.cwd;
  options.env = ctx.env ? proc::scrubChildEnv(*ctx.env) : proc::scrubChildEnv();
  options.mergeStderr = true;
  options.platform = ctx.platform;
  const bool windows = ctx.platform == proc::Platform::win32;
  std::shared_ptr<proc::Child> child;
  try {
    child = windows ? proc::spawnCommand(io, "powershell.exe", {"-NoProfile", "-Command", command},
                                         options)
                    : proc::spawnCommand(io, "/bin/sh", {"-c", command}, options);
  } catch (const std::exception& e) {
    return std::string("komut başlatılamadı: ") + e.what();
  }
  child->closeStdin();
  std::string output;
  std::size_t units = 0;
  js::Utf8StreamDecoder decoder;
  bool closed = false;
  bool killed = false;
  boost::asio::steady_timer limit(io);
  boost::asio::steady_timer drain(io);
  auto armDrain = [&](std::chrono::milliseconds delay) {
    drain.expires_after(delay);
    drain.async_wait([&](const boost::system::error_code& ec) {
      if (!ec && !closed) child->abandonOutput();
    });
  };
  auto kill = [&] {
    if (killed || closed) return;
    killed = true;
    proc::killTree(*child, ctx.platform);
    armDrain(std::chrono::seconds(8));
  };
  child->onStdout([&](std::string_view bytes) {
    if (units >= kOutputMax) return;
    const std::string text = decoder.decode(bytes);
    output += text;
    units += js::utf16Length(text);
  });
  child->onExit([&](std::optional<int>, std::optional<int>) {
    limit.cancel();
    // A grandchild that left the group may keep the pipe open for ever.
    if (!killed) armDrain(std::chrono::seconds(2));
  });
  child->onClose([&](std::optional<int>, std::optional<int>) {
    closed = true;
    limit.cancel();
    drain.cancel();
  });
  limit.expires_after(ctx.commandTimeout);
  limit.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) kill();
  });
  auto subscription = ctx.abort.onCancel([&io, &kill] { boost::asio::post(io, kill); });
  io.run();
  subscription.reset();
  output += decoder.finish();
  const auto code = child->signalCode() ? std::nullopt : child->exitCode();
  return js::cutUtf16(output, kOutputMax) + "\n[çıkış kodu " +
         (code ? std::to_string(*code) : std::string("?")) + "]";
}

Json schemaOf(Json properties, Json required) {
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

}  // namespace

int levelRank(DeviceLevel level) {
  switch (level) {
    case DeviceLevel::Read:
      return 0;
    case DeviceLevel::Approve:
      return 1;
    case DeviceLevel::Auto:
      return 2;
  }
  return -1;
}

const std::vector<LocalTool>& localTools() {
  static const Json text = {{"type", "string"}};
  static const std::vector<LocalTool> tools = {
      {"read_file", "Çalışma klasöründeki bir dosyayı okur (en çok 256 KB).",
       schemaOf({{"path", text}}, {"path"}), DeviceLevel::Read, readFileTool},
      {"list_dir", "Çalışma klasöründeki bir klasörün içeriğini listeler.",
       schemaOf({{"path", {{"type", "string"}, {"description", "boş: çalışma klasörü"}}}},
                Json::array()),
       DeviceLevel::Read, listDirTool},
      {"grep",
       "Çalışma klasöründe metin arar (düz metin, büyük/küçük harf duyarsız); dosya:satır: içerik "
       "döner.",
       schemaOf({{"pattern", text}, {"path", text}}, {"pattern"}), DeviceLevel::Read, grepTool},
      {"write_file", "Çalışma klasörüne dosya yazar (varsa üzerine).",
       schemaOf({{"path", text}, {"content", text}}, {"path", "content"}), DeviceLevel::Approve,
       writeFileTool},
      {"edit_file", "Dosyada bir metni tam eşleşmeyle değiştirir (old_string dosyada tek olmalı).",
       schemaOf({{"path", text}, {"old_string", text}, {"new_string", text}},
                {"path", "old_string", "new_string"}),
       DeviceLevel::Approve, editFileTool},
      {"run_command", "Çalışma klasöründe kabuk komutu çalıştırır (en çok 120 sn, çıktı 64 KB).",
       schemaOf({{"command", text}}, {"command"}), DeviceLevel::Auto, runCommandTool},
  };
  return tools;
}

std::vector<const LocalTool*> localToolsFor(DeviceLevel level) {
  std::vector<const LocalTool*> out;
  const int rank = levelRank(level);
  for (const LocalTool& tool : localTools()) {
    if (levelRank(tool.minLevel) <= rank) out.push_back(&tool);
  }
  return out;
}

std::string insideCwd(const std::string& cwd, const Json& path) {
  if (!path.is_string() || js::trim(path.get<std::string>()).empty()) {
    throw ToolError("yol gerekli");
  }
  const std::string given = path.get<std::string>();
  const fs::path base = fs::path(cwd).lexically_normal();
  const fs::path asked(given);
  fs::path resolved = (asked.is_absolute() ? asked : base / asked).lexically_normal();
  if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path()) {
    resolved = resolved.parent_path();
  }
  const fs::path rel = resolved.lexically_relative(base);
  const std::string relText = rel.generic_string();
  const std::string outside = "çalışma klasörünün dışı: " + given;
  if (rel.empty() || rel.is_absolute() || relText == ".." || relText.rfind("../", 0) == 0) {
    throw ToolError(outside);
  }
  const std::string root = realCwd(cwd);
  fs::path probe = resolved;
  for (;;) {
    if (auto real = files::realPath(probe)) {
      if (!within(*real, root)) throw ToolError(outside);
      break;
    }
    if (!probe.has_parent_path() || probe.parent_path() == probe) throw ToolError(outside);
    probe = probe.parent_path();
  }
  std::string out = resolved.string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void assertMutableLocalFile(const std::string& file) {
  if (auto reason = safety::protectedConfigReason(file)) {
    throw ToolError("korunan dosya düzenlenemez (" + *reason + "): " + file);
  }
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return;
    if (safety::protectedLinterConfigReason(file)) {
      throw ToolError("yapılandırma doğrulanamadı, yazma engellendi: " + file);
    }
    systemFailure(file, err);
  }
  if (auto reason = safety::protectedLinterConfigReason(file)) {
    throw ToolError("mevcut " + *reason + " üzerine yazılamaz: " + file);
  }
  if (S_ISLNK(st.st_mode)) {
    auto target = files::realPath(file);
    if (!target) throw ToolError("çözülemeyen sembolik bağ düzenlenemez: " + file);
    auto reason = safety::protectedConfigReason(*target);
    if (!reason) reason = safety::protectedLinterConfigReason(*target);
    if (reason) {
      throw ToolError("sembolik bağ korunan dosyayı hedefliyor (" + *reason + "): " + file);
    }
  }
}

}  // namespace vm::api
