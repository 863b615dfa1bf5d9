/*
 * Makes a uniquely named directory for each object and deletes it with everything in it on
 * destruction. Write and Read work on paths relative to it, in binary mode, so that content keeps
 * its exact bytes on every system.
 */
#include "support/tempdir.h"

#include <atomic>
#include <cstring>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

namespace testing_support {

TempDir::TempDir(std::string_view tag) {
  static std::atomic<int> seq{0};
  std::random_device rd;
  // The random number keeps processes running at the same time apart, the counter the objects
  // within one process.
  auto name = "launcher-test-" + std::string(tag) + "-" + std::to_string(rd()) + "-" + std::to_string(seq++);
  path_ = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without an exception, which must not leave a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::filesystem::path& rel, std::string_view content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

std::string TempDir::Read(const std::filesystem::path& rel) const {
  std::ifstream f(path_ / rel, std::ios::binary);
  if (!f) return "<missing>";
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
  const std::wstring wmode(mode, mode + std::strlen(mode));  // the modes are ASCII
  return ::_wfopen(path.c_str(), wmode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

}  // namespace testing_support
