#pragma once
// A fresh folder under the system's temporary folder (or a given one), removed with everything
// in it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vm::test {

class TempDir {
 public:
  // Below `base` (created when missing) instead of the system's temporary folder.
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::filesystem::create_directories(base);
    std::string pattern = (base / "vm-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  void write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path path_;
};

inline unsigned modeOf(const std::filesystem::path& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
}

}  // namespace vm::test
