// The file helpers of loopback.h that every platform shares; the sockets
// and the making of a temporary folder are in loopback.cpp (POSIX) and
// loopback_win32.cpp. Paths are UTF-8, as in the programs under test (on
// Windows a std::string path would be read in the ANSI code page).
#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/fetch.h"
#include "support/loopback.h"

namespace testsupport {

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::u8path(path_), ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::u8path(path), ec);
}

bool WriteKeptPart(const std::string& path, const std::string& bytes, std::int64_t length,
                   const std::string& marks) {
  return WriteFile(path, bytes) &&
         WriteFile(ResumeRecordPath(path), "length=" + std::to_string(length) + "\n" + marks);
}

std::string NewIniText(const std::string& text, const std::string& lineEnd) {
  std::string out;
  for (char c : text) out += c == '\n' ? lineEnd : std::string(1, c);
  return out;
}

std::string PatternBytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xFF);
  }
  return out;
}

ScopedCurrentDir::ScopedCurrentDir(const std::string& dir) {
  old_ = std::filesystem::current_path().u8string();
  std::filesystem::current_path(std::filesystem::u8path(dir));
}

ScopedCurrentDir::~ScopedCurrentDir() {
  std::error_code ec;
  std::filesystem::current_path(std::filesystem::u8path(old_), ec);
}

}  // namespace testsupport
