#pragma once
// Paths as their text says, without touching the file system: the spellings the safety tables
// compare and the absolute form the device's file actions open.
#include <string>
#include <string_view>

#include "common/sys/process.h"

namespace vm::safety {

// Trims white space, turns "\" into "/", removes one leading and one trailing quote (' or ").
std::string normalizePath(std::string_view path);

// The path as the file system would read it, worked out from its text alone: "\" as "/",
// repeated slashes and "." names dropped, "name/.." folded (a ".." that climbs above the start
// stays). On win32 also what Windows ignores in a name: a stream suffix (":$DATA", ":name")
// and trailing dots and blanks.
std::string lexicalPath(std::string_view path, vm::proc::Platform platform);

// "~" is the home folder, "~/x" or "~\x" below it; the result is absolute, relative paths
// resolved against the home folder. Lexical only (no file-system access).
std::string resolvePath(std::string_view path, std::string_view home);

// What std::filesystem::path(path).lexically_normal() writes for a POSIX path, without the
// cost of building the path and its parts (file actions resolve one or more per call).
std::string lexicallyNormal(std::string_view path);

}  // namespace vm::safety
