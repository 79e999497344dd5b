// Support for the tests that run the real disk tools (root, loop devices,
// FUSE): the tool table pointed at the build's own tools, a home of the
// test's own, images that are force-detached whatever happens, and a
// process that keeps a file open on a volume.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../ChildProcess.hpp"
#include "../TestSupport.hpp"
#include "FenwardenCore/SecureBytes.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"

namespace kavri::test {

// Why the real tools cannot run here; absent when they can.
std::optional<std::string> realToolsUnavailable();

class RealToolsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A drive folder (with a header.json) in the product folder, and the path
  // of its container image.
  std::filesystem::path makeDriveFolder(const std::string& name);
  // Creates an image of sizeMB MiB with the test passphrase.
  void createImage(const std::filesystem::path& bundle, std::int64_t sizeMB, const std::string& volumeName = "KAVRI");
  // Force-detaches every image under the test's home.
  void detachEverythingOfOurs();

  std::optional<IsolatedHome> home;
  HdiutilVolumeManager manager;
  const SecureBytes passphrase = SecureBytes::fromText("root test passphrase");
};

// What a HeldChild does to keep a file open on a volume.
inline auto keepsOpen(const std::filesystem::path& file) {
  return [file] { return ::open(file.c_str(), O_RDWR | O_CREAT, 0644) >= 0; };
}

}  // namespace kavri::test
