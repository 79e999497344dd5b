// Small helpers shared by the disk tools' tests.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kavri::diskimage::test {

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavri-tools-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    // Without links, as the tools see every path they are given.
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// In blocks: files of hundreds of megabytes are read, and /proc files too,
// whose size says nothing.
inline std::vector<std::uint8_t> readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> out;
  std::vector<char> block(1 << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
    out.insert(out.end(), block.begin(), block.begin() + in.gcount());
  return out;
}

inline std::string sha256Hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[32];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

inline void writeAll(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Damage that btrfs check reports every time: garbage inside every copy of
// every block of the file system's root tree (its owner is 1), old ones
// too, so that no checksum holds and no mirror can stand in. The device
// must not be mounted. Returns how many blocks were hit.
inline int damageRootTree(const std::filesystem::path& device) {
  constexpr off_t kSuperblock = 65536;
  constexpr std::size_t kHeader = 104;  // checksum, fsid, bytenr, flags, tree uuid, generation, owner
  const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned char superblock[80];
  int hit = 0;
  if (::pread(fd, superblock, sizeof superblock, kSuperblock) == static_cast<ssize_t>(sizeof superblock)) {
    const unsigned char* fsid = superblock + 32;
    unsigned char header[kHeader];
    const unsigned char garbage[64] = {0xa5, 0x5a, 0xa5, 0x5a};
    for (off_t at = 1 << 20; ::pread(fd, header, kHeader, at) == static_cast<ssize_t>(kHeader); at += 4096) {
      std::uint64_t owner = 0;
      std::memcpy(&owner, header + 88, sizeof owner);
      const bool isSuperblock = std::memcmp(header + 64, "_BHRfS_M", 8) == 0;
      if (isSuperblock || owner != 1 || std::memcmp(header + 32, fsid, 16) != 0) continue;
      if (::pwrite(fd, garbage, sizeof garbage, at + 200) == static_cast<ssize_t>(sizeof garbage)) ++hit;
    }
  }
  ::fsync(fd);
  ::close(fd);
  return hit;
}

// Flips the lowest bit of one byte of the file, in place.
inline void flipByte(const std::filesystem::path& file, std::size_t at) {
  auto bytes = readAll(file);
  if (at >= bytes.size()) return;
  bytes[at] ^= 0x01;
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Garbage over 64 bytes of the first superblock (its fsid, bytenr, flags and
// magic): no tool then sees a btrfs there, while its copies stay whole. The
// device must not be mounted.
inline bool damageFirstSuperblock(const std::filesystem::path& device) {
  const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char garbage[64];
  for (std::size_t i = 0; i < sizeof garbage; ++i) garbage[i] = static_cast<unsigned char>(0xa5 ^ i);
  const bool written = ::pwrite(fd, garbage, sizeof garbage, 65536 + 32) == static_cast<ssize_t>(sizeof garbage);
  ::fsync(fd);
  ::close(fd);
  return written;
}

}  // namespace kavri::diskimage::test
