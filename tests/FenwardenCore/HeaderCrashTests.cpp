// Kills a process in the middle of header writes, over and over, and checks
// that whatever it left behind still loads as one complete header.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "FenwardenCore/HeaderFixtures.hpp"
#include "FenwardenCore/HeaderMirror.hpp"
#include "FenwardenCore/HeaderStore.hpp"

namespace kavri {
namespace {

// Generation n of the header. Odd generations drop an unlocker (both files
// end up holding the new header), even ones keep all of the previous
// generation's unlockers (the old header becomes the backup), so both write
// paths get interrupted.
Header generation(long n) {
  Header h = n % 2 ? testing::sampleHeader({"u-01", "u-recovery"}) : testing::sampleHeader({"u-01", "u-02", "u-recovery"});
  h.label = "generation " + std::to_string(n);
  return h;
}

long generationOf(const Header& h) {
  const std::string prefix = "generation ";
  if (h.label.rfind(prefix, 0) != 0) return -1;
  return std::stol(h.label.substr(prefix.size()));
}

[[noreturn]] void writeForever(const VaultLayout& layout, long first) {
  try {
    for (long n = first;; ++n) HeaderStore::write(generation(n), layout);
  } catch (...) {
    ::_exit(3);
  }
}

TEST(HeaderCrash, WriterKilledAtRandomPointsAlwaysLeavesACompleteHeader) {
  HeaderMirror::setEnabled(false);
  testing::TempFolder temp;
  const VaultLayout layout(temp / "d.kavri");
  HeaderStore::write(generation(0), layout);

  // Time one write, so that the kills land anywhere inside the next few.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 10; ++i) HeaderStore::write(generation(i), layout);
  const auto perWrite = (std::chrono::steady_clock::now() - start) / 10;
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(perWrite * 3);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> delay(0, std::max<long>(window.count(), 200));
  // Twelve seconds are plenty for the fifty kills asked below; a slow build
  // (the sanitizer one forks a far larger process) goes on until it has them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  const auto lastResort = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  const auto keepKilling = [&](int done) {
    const auto now = std::chrono::steady_clock::now();
    return done < 300 && (now < deadline || (done < 50 && now < lastResort));
  };

  long next = 11;
  long lastSeen = 10;
  int kills = 0;
  int foundInBackup = 0;
  while (keepKilling(kills)) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) writeForever(layout, next);

    ::usleep(static_cast<useconds_t>(delay(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with status " << status;
    ++kills;

    const HeaderLoadResult loaded = HeaderStore::load(layout);
    const long seen = generationOf(loaded.header);
    ASSERT_GE(seen, 0) << "kill " << kills;
    // Complete and exactly as written, never older than what a previous
    // round already saw on disk.
    ASSERT_EQ(loaded.header, generation(seen)) << "kill " << kills;
    ASSERT_GE(seen, lastSeen - 1) << "kill " << kills;
    lastSeen = seen;
    foundInBackup += loaded.usedBackup;
    next = seen + 2;  // keep generations unique across rounds
  }
  EXPECT_GE(kills, 50);
  RecordProperty("kills", kills);
  RecordProperty("loadsFromBackup", foundInBackup);

  // A killed writer leaves at most a named temporary file of its own from
  // the instant between naming it and moving it into place.
  int strays = 0;
  for (const auto& entry : std::filesystem::directory_iterator(layout.root)) {
    const auto name = entry.path().filename().string();
    if (name != "header.json" && name != "header.json.bak" && name != ".header.json.tmp") ++strays;
  }
  RecordProperty("strayFiles", strays);
  EXPECT_LE(strays, kills / 10);

  // The folder recovers fully with the next write.
  HeaderStore::write(generation(next), layout);
  EXPECT_EQ(HeaderStore::load(layout), (HeaderLoadResult{generation(next), false}));
}

}  // namespace
}  // namespace kavri
