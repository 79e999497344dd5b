// A scratch folder under /var/tmp holding a small file system of its own,
// loop-mounted, for root tests that make drives: a new image is made at the
// capacity of its home, so a small home keeps it small. When the object goes
// it force-detaches every disk image attached from inside the folder,
// unmounts the file system and removes the folder. Needs root and the disk
// tools' paths set (ToolPaths) until it is gone.
#pragma once

#include <filesystem>

namespace kavri::test {

class SmallDriveHome {
 public:
  // ok() tells whether the file system was made and mounted.
  explicit SmallDriveHome(int megabytes = 600);
  ~SmallDriveHome();
  SmallDriveHome(const SmallDriveHome&) = delete;
  SmallDriveHome& operator=(const SmallDriveHome&) = delete;

  bool ok() const noexcept { return mounted_; }
  // The scratch folder; the file system is mounted at base()/"small".
  const std::filesystem::path& base() const noexcept { return base_; }
  std::filesystem::path fileSystem() const { return base_ / "small"; }

  // Detaches every image whose file lies inside base().
  void detachImages() const;

 private:
  std::filesystem::path base_;
  bool mounted_ = false;
};

}  // namespace kavri::test
