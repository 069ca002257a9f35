// One validated mirror call, carried out a file at a time in the order given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/sys/files.h"
#include "common/text/base64.h"
#include "common/text/jstext.h"
#include "runner/workspace/mirror_ops.h"
#include "runner/workspace/mirror_paths.h"

namespace vm::workspace {
namespace fs = std::filesystem;
namespace {

Json entries(const std::vector<MirrorEntry>& list) {
  Json out = Json::array();
  for (const auto& e : list)
    out.push_back(Json{{"path", e.path}, {"sha", e.sha}, {"size", e.size}});
  return out;
}

// The bytes of a regular file (a link to one counts) of at most `limit` bytes; nullopt for a
// missing file, a folder, a larger file or a failed read.
std::optional<std::string> readLimited(const std::string& location, std::size_t limit) {
  const int fd = ::open(location.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) <= limit) {
    std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    bool failed = false;
    while (true) {
      if (got == data.size()) {
        if (data.size() > limit) break;  // grew past the limit since its size was read
        data.resize(std::min(limit + 1, data.size() * 2));
      }
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A file that grew past the limit since its size was read is too large all the same.
    if (!failed && got <= limit) {
      data.resize(got);
      out = std::move(data);
    }
  }
  ::close(fd);
  return out;
}

std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.get<std::string>());
  return out;
}

Json readNotes(const std::string& root, const Json& paths) {
  std::vector<std::string> locations;
  // Every path is checked before any is read: one bad path answers no items at all.
  for (const auto& path : texts(paths)) locations.push_back(mirrorFile(root, path));
  Json files = Json::array();
  for (std::size_t i = 0; i < locations.size(); ++i) {
    auto bytes = readLimited(locations[i], MIRROR_MAX_FILE_BYTES);
    files.push_back(Json{{"path", paths[i]},
                         {"content", bytes ? Json(js::toWellFormed(*bytes)) : Json(nullptr)}});
  }
  return Json{{"files", std::move(files)}};
}

Json readAttachments(const std::string& root, const Json& paths) {
  std::vector<std::string> locations;
  for (const auto& path : texts(paths)) {
    locations.push_back(mirrorFile(root, path, MirrorKind::Attachment));
  }
  Json files = Json::array();
  for (std::size_t i = 0; i < locations.size(); ++i) {
    auto bytes = readLimited(locations[i], MIRROR_MAX_ATTACHMENT_BYTES);
    files.push_back(
        Json{{"path", paths[i]}, {"base64", bytes ? Json(base64::encode(*bytes)) : Json(nullptr)}});
  }
  return Json{{"files", std::move(files)}};
}

void writeOne(const std::string& location, const std::string& given, std::string_view data,
              const MirrorContext& context) {
  assertMayChange(location, given, context.secretFiles, false);
  // A write of this note cut short by a crash left its copy in the user's vault.
  files::removeStaleTemporaries(location);
  files::AtomicWriteOptions options;
  // The new file replaces the note: a note its owner kept private stays private.
  struct stat st {};
  if (::lstat(location.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    options.mode = st.st_mode & 0777;
    options.exactMode = true;
  }
  files::atomicWriteFile(location, data, options);
}

Json writeNotes(const std::string& root, const Json& list, const MirrorContext& context) {
  for (const auto& file : list) {
    const std::string path = file["path"].get<std::string>();
    writeOne(mirrorFile(root, path), path, file["content"].get_ref<const std::string&>(), context);
  }
  return Json{{"written", list.size()}};
}

Json writeAttachments(const std::string& root, const Json& list, const MirrorContext& context) {
  for (const auto& file : list) {
    const std::string path = file["path"].get<std::string>();
    const std::string bytes = base64::decodeLenient(file["base64"].get_ref<const std::string&>());
    if (bytes.size() > MIRROR_MAX_ATTACHMENT_BYTES)
      throw MirrorError("ek çok büyük: " + shownPath(path));
    writeOne(mirrorFile(root, path, MirrorKind::Attachment), path, bytes, context);
  }
  return Json{{"written", list.size()}};
}

Json deletePaths(const std::string& root, const Json& paths, const MirrorContext& context) {
  std::int64_t deleted = 0;
  for (const auto& path : texts(paths)) {
    const std::string location = mirrorFile(root, path, MirrorKind::Any);
    assertMayChange(location, path, context.secretFiles, true);
    // unlink removes a link, not its target, and refuses a folder: neither counts.
    if (::unlink(location.c_str()) == 0) ++deleted;
  }
  return Json{{"deleted", deleted}};
}

}  // namespace

Json executeMirror(const Json& call, const MirrorContext& context) {
  const std::string op = call.at("op").get<std::string>();
  if (op == "mirror_vaults") {
    Json vaults = Json::array();
    for (const auto& v : obsidianVaults(context.env, context.home)) {
      vaults.push_back(Json{{"path", v.path}, {"name", v.name}, {"open", v.open}});
    }
    return Json{{"vaults", std::move(vaults)}};
  }
  const std::string root = checkRoot(call.at("root").get<std::string>());
  if (op == "mirror_list") {
    const bool withAttachments = call.value("attachments", false);
    MirrorListing listing = list(root, withAttachments);
    Json out = Json{{"files", entries(listing.notes)}};
    if (withAttachments) out["attachments"] = entries(listing.attachments);
    return out;
  }
  if (op == "mirror_read") return readNotes(root, call.at("paths"));
  if (op == "mirror_read_bin") return readAttachments(root, call.at("paths"));
  if (op == "mirror_write") return writeNotes(root, call.at("files"), context);
  if (op == "mirror_write_bin") return writeAttachments(root, call.at("files"), context);
  if (op == "mirror_delete") return deletePaths(root, call.at("paths"), context);
  throw MirrorError("bilinmeyen ayna işlemi: " + op);
}

}  // namespace vm::workspace
