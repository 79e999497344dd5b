// Secrets stay locked in RAM for as long as they live, whatever happens to the
// secrets around them. Read from the kernel's own accounts: VmLck in
// /proc/self/status, and the locked flag of the mapping that holds a secret.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FenwardenCore/LockedMemory.hpp"
#include "FenwardenCore/SecureBytes.hpp"

using kavri::SecureBytes;
namespace LockedMemory = kavri::LockedMemory;

namespace {

// The process's locked memory in kB.
long lockedKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  }
  ADD_FAILURE() << "no VmLck in /proc/self/status";
  return -1;
}

// Whether the mapping that holds address carries the locked flag ("lo").
bool pageLocked(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      for (std::string flag; flags >> flag;)
        if (flag == "lo") return true;
      return false;
    }
  }
  return false;
}

TEST(LockedMemory, ALongLivedSecretStaysLockedAfterItsNeighboursAreReleased) {
  // Made in one burst, as a master key is among the PINs and derived keys of
  // an unlock, so that neighbours share its page wherever secrets are kept.
  std::vector<SecureBytes> burst;
  burst.reserve(256);
  for (std::ptrdiff_t n = 0; n < 256; ++n) burst.push_back(SecureBytes::random(n % 64 + 1));
  const SecureBytes masterKey = burst[128];
  for (const auto& s : burst) ASSERT_TRUE(s.locked());
  ASSERT_TRUE(pageLocked(masterKey.bytes().data()));
  const long whileAllLive = lockedKiB();
  ASSERT_GT(whileAllLive, 0);

  burst.clear();
  EXPECT_TRUE(masterKey.locked());
  EXPECT_TRUE(pageLocked(masterKey.bytes().data())) << "released neighbours unlocked the master key's page";
  EXPECT_GE(lockedKiB(), 4) << "nothing locked while the master key lives";
  // Released secrets give back nothing the long-lived one needs; the locked
  // total never grows with them either.
  EXPECT_LE(lockedKiB(), whileAllLive);
}

TEST(LockedMemory, ASecretPastTheSharedArenaGetsPagesOfItsOwn) {
  const SecureBytes small = SecureBytes::random(32);
  const long withSmall = lockedKiB();
  {
    const SecureBytes large(static_cast<std::ptrdiff_t>(LockedMemory::secretShare + 1));
    ASSERT_TRUE(large.locked());
    EXPECT_TRUE(pageLocked(large.bytes().data()));
    EXPECT_GT(lockedKiB(), withSmall);
    {
      const SecureBytes neighbour = SecureBytes::random(16);
    }
    EXPECT_TRUE(pageLocked(large.bytes().data()));
  }
  // Its own pages go with it; the small secret's stay.
  EXPECT_EQ(lockedKiB(), withSmall);
  EXPECT_TRUE(pageLocked(small.bytes().data()));
}

TEST(LockedMemory, BlocksStartZeroedAndAreUsableWhereverTheyLive) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{33}, LockedMemory::secretShare + 1}) {
    const kavri::LockedBlock block = LockedMemory::allocate(size);
    ASSERT_NE(block.pointer, nullptr);
    EXPECT_EQ(block.size, size);
    bool zero = true;
    for (std::size_t i = 0; i < size; ++i) zero = zero && block.pointer[i] == 0;
    EXPECT_TRUE(zero) << size;
    block.pointer[size - 1] = 0xA5;
    LockedMemory::release(block);
  }
}

}  // namespace
