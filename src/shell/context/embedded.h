#pragma once
// The shell's pages, scripts, images and bot files, compiled in Brotli-compressed (generated
// from dist/ at build time) and served under the shell's own origin.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/platform/platform.h"

namespace vm::shell::context {

struct EmbeddedFile {
  std::string_view key;     // "/pair.html": path under dist/ with a leading "/"
  std::string_view brotli;  // the stored bytes
};

// The generated table (embedded_files.cpp).
const std::vector<EmbeddedFile>& embeddedFiles();

// The keys the table is built from, whether or not dist/ holds them yet.
const std::vector<std::string>& expectedKeys();

// Looks `key` up in `table` and unpacks it; nullopt when absent (or, never expected, damaged).
std::optional<std::string> lookup(const std::vector<EmbeddedFile>& table, std::string_view key);
std::optional<std::string> lookup(std::string_view key);

// Brotli decompression; nullopt for a damaged stream.
std::optional<std::string> brotliDecode(std::string_view packed);

std::string contentTypeFor(std::string_view key);

struct PageServing {
  std::string ownOrigin;
  std::string webDomain;
  std::vector<std::string> scriptHashes;  // of the scripts the backend injects
  std::function<std::string()> makeNonce;
  const std::vector<EmbeddedFile>* table = nullptr;  // default: embeddedFiles()
};

// One request on the shell's own origin: the unpacked file with its content type, HTML with
// its page policy and a fresh style nonce; 404 for anything not in the table.
PageResponse servePage(const PageServing& serving, const PageRequest& request);

}  // namespace vm::shell::context
