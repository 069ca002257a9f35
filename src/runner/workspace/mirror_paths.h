#pragma once
// The notes mirror's limits and path rules: which relative paths are notes or attachments, how
// a path maps into the vault folder, and the digests of what it holds. Functions that touch the
// disk block: they run on the worker pool.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vm::workspace {

inline constexpr std::size_t MIRROR_MAX_FILE_BYTES = 524288;
inline constexpr std::size_t MIRROR_BATCH = 50;
inline constexpr std::size_t MIRROR_MAX_FILES = 20000;
inline constexpr std::size_t MIRROR_MAX_ATTACHMENT_BYTES = 5242880;
inline constexpr std::size_t MIRROR_BIN_BATCH = 10;
inline constexpr std::size_t MIRROR_BIN_BASE64 = 6990511;
inline constexpr std::size_t MIRROR_PATH_MAX = 1024;

// The mirror's own refusals; their message goes to the office as it stands.
class MirrorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class MirrorKind { Note, Attachment, Any };

// The MIME type of the path's extension, or nullopt when it is no attachment type.
std::optional<std::string> attachmentType(std::string_view path);
// True when the path is no mirrored note / no mirrored attachment ("\" counts as "/").
bool mirrorSkips(std::string_view path);
bool mirrorAttachmentSkips(std::string_view path);

// A path as given, for a message: a NUL, which would end the message's text there, written as
// \u0000.
std::string shownPath(std::string_view path);

// The root made absolute-normal; throws MirrorError when it is not absolute or not a folder.
std::string checkRoot(std::string_view root);
// The absolute location of `path` inside `root` (as checkRoot gave it), with links resolved
// for the containment test; throws MirrorError.
std::string mirrorFile(const std::string& root, std::string_view path,
                       MirrorKind kind = MirrorKind::Note);

// The note digest: WHATWG UTF-8 decoding (BOM kept), CR LF -> LF, SHA-256 in hex.
std::string shaOf(std::string_view bytes);
// SHA-256 of the bytes in hex.
std::string shaBytes(std::string_view bytes);

// Files the mirror must never replace or remove, though they may lie in a vault: what lies in
// an agent's protected configuration folders and the node's own secret files. Throws
// MirrorError naming `given`.
void assertMayChange(const std::string& location, std::string_view given,
                     const std::vector<std::string>& secretFiles, bool deleting);

}  // namespace vm::workspace
