// A fresh directory under the system's temporary directory, removed at the end of the test.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

class TempDir {
 public:
  explicit TempDir(std::string_view tag = "t");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

  // Writes a file (parents created) and returns its path.
  std::filesystem::path Write(const std::filesystem::path& rel, std::string_view content) const;
  // Reads a file whole; "<missing>" when it cannot be read.
  std::string Read(const std::filesystem::path& rel) const;

 private:
  std::filesystem::path path_;
};

// std::fopen for a path on every system (a Windows path is wide, so path.c_str() is no char*).
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);

}  // namespace testing_support
