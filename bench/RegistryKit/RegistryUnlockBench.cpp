// Key insertion to mounted drive, lock trigger to detached image, and the
// placeholder's return after it, through the whole registry: the software
// key answering through libfido2, the coordinator's derive and unwrap, the
// disk-image tool's attach and detach. Beside them, in the same run, the
// floor they are read against (a plain btrfs image of the same size on a
// loop device: losetup and mount, umount and losetup -d) and the steps of
// an unlock one by one (the key's answer, the tool's attach and detach of an
// image alone, the token's key derivation). Each repetition is one unlock,
// one lock or one step; bench/RegistryKit/unlock-report.sh turns the medians
// into ratios to the floor.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "DeviceWatch/FakeBus.hpp"
#include "DiskImageCore/bundle/Token.hpp"
#include "FenwardenCore/Base64URL.hpp"
#include "RegistryKit/RegistryTestSupport.hpp"
#include "SystemKit/ProcessRunner.hpp"
#include "BenchHome.hpp"
#include "Timed.hpp"
#include "VolumeKit/DiskTools.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"
#include "VolumeKit/ToolPaths.hpp"

using namespace kavri;
using namespace kavri::test;

namespace {

constexpr std::int64_t kSizeMB = 128;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A system tool by name, run and required to succeed; its standard output.
std::string run(const std::string& tool, const std::vector<std::string>& arguments) {
  for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    const std::filesystem::path path = std::string(folder) + tool;
    if (::access(path.c_str(), X_OK) != 0) continue;
    const auto result = ProcessRunner::run(path, arguments);
    if (result.exitCode != 0) throw std::runtime_error(tool + " failed: " + result.stderrString());
    auto out = result.stdoutString();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  throw std::runtime_error(tool + " is not installed");
}

// One drive on a real image, made once for every benchmark.
struct Bench : kavri::bench::BenchHome {
  static Policy policy() {
    Policy p;
    p.requirePIN = false;
    p.gracePeriodSec = 0;
    p.lockOnSleep = true;
    return p;
  }
  Bench() {
    rig.settings->setStrings("vaultPaths", {drive.layout.root.string()});
    rig.parts.volume = volume;
    rig.parts.attachPlaceholder = nullptr;
    rig.make()->start();
    rig.settle();
  }
  ~Bench() {
    bool done = false;
    // A placeholder still on its way back lands first, so that it is
    // forgotten too.
    rig.settle();
    try {
      if (auto mp = volume->isAttached(drive.layout.containerURL())) volume->detach(*mp, true);
      rig.registry->forgetPlaceholder([&] { done = true; });
      until([&] { return done; });
    } catch (...) {
    }
    rig.settle();
  }
  bool is(bool unlocked) {
    const auto s = rig.state(0);
    return unlocked ? s.is<VaultState::Unlocked>() : s.is<VaultState::Locked>();
  }
  // Runs the registry's work until `done` holds, checked after each task
  // (not only once all work has drained); waits on the executor meanwhile.
  bool until(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    while (!done()) {
      if (Clock::now() > deadline) return false;
      if (!rig.executor->runOne()) rig.executor->waitForTask(std::chrono::milliseconds(50));
    }
    return true;
  }
  // Locked (or unlocked) with nothing left in flight: the placeholder back
  // after a lock, gone after an unlock.
  bool quiet(bool unlocked) {
    // What the last step left in flight (a placeholder on its way back)
    // lands first.
    rig.settle();
    if (!is(unlocked)) {
      if (unlocked) rig.registry->handleInsert();
      else rig.registry->handleRemove();
    }
    const bool reached = until([&] { return is(unlocked) && (unlocked || rig.registry->placeholderMount()); });
    rig.settle();
    return reached;
  }

  std::shared_ptr<softkey::SoftKey> softKey = softkey::SoftKey::plugIn();
  std::shared_ptr<HdiutilVolumeManager> volume = std::make_shared<HdiutilVolumeManager>();
  TestDrive drive = makeDrive(dir.path() / "data" / "Kavri", "5b0e2d4c-0000-4a2b-9c3d-5e6f7a8b9c01", "Bench",
                              policy(), softKey, std::nullopt, volume.get(), kSizeMB);
  RegistryRig rig{dir.path()};
};


Bench* shared(benchmark::State& state) {
  if (!kavri::bench::mayAttach()) {
    state.SkipWithError("attaching images needs root or the disk service");
    return nullptr;
  }
  static Bench bench;
  return &bench;
}

void KeyInsertionToMountedDrive(benchmark::State& state) {
  Bench* b = shared(state);
  if (!b) return;
  for (auto _ : state) {
    if (!b->quiet(false)) return state.SkipWithError("the drive did not lock");
    const auto start = Clock::now();
    b->rig.registry->handleInsert();
    if (!b->until([&] { return b->is(true); })) return state.SkipWithError("the drive did not mount");
    state.SetIterationTime(since(start));
  }
}

// Until the drive shows locked: its image is detached by then.
void LockTriggerToDetachedImage(benchmark::State& state) {
  Bench* b = shared(state);
  if (!b) return;
  for (auto _ : state) {
    if (!b->quiet(true)) return state.SkipWithError("the drive did not mount");
    const auto start = Clock::now();
    b->rig.registry->handleRemove();
    if (!b->until([&] { return b->is(false); })) return state.SkipWithError("the image was not detached");
    const double seconds = since(start);
    if (b->volume->isAttached(b->drive.layout.containerURL())) return state.SkipWithError("still attached");
    state.SetIterationTime(seconds);
  }
}

// From the image detached to the placeholder mounted in its place.
void PlaceholderReturnAfterLock(benchmark::State& state) {
  Bench* b = shared(state);
  if (!b) return;
  for (auto _ : state) {
    if (!b->quiet(true)) return state.SkipWithError("the drive did not mount");
    b->rig.registry->handleRemove();
    if (!b->until([&] { return b->is(false); })) return state.SkipWithError("the image was not detached");
    const auto start = Clock::now();
    if (!b->until([&] { return b->rig.registry->placeholderMount().has_value(); }))
      return state.SkipWithError("the placeholder did not come back");
    state.SetIterationTime(since(start));
  }
}

// --- The floor: a plain btrfs image of the same size on a loop device ------

// Root's floor is losetup and mount; a user's is the disk service's own
// command line doing the same (it mounts where it chooses).
struct Floor {
  Floor() {
    std::filesystem::create_directories(mountPoint);
    std::ofstream{image};
    std::filesystem::resize_file(image, kSizeMB * 1048576);
    run("mkfs.btrfs", {"--quiet", "-f", image.string()});
  }
  ~Floor() {
    try {
      if (loop) down();
    } catch (...) {
    }
  }
  void up() {
    if (asRoot) {
      loop = run("losetup", {"--find", "--show", image.string()});
      run("mount", {*loop, mountPoint.string()});
      return;
    }
    // "Mapped file <image> as /dev/loopN."
    const auto mapped = run("udisksctl", {"loop-setup", "--no-user-interaction", "-f", image.string()});
    const auto at = mapped.rfind(" as ");
    if (at == std::string::npos) throw std::runtime_error("udisksctl said: " + mapped);
    loop = mapped.substr(at + 4, mapped.size() - at - 4 - (mapped.back() == '.' ? 1 : 0));
    run("udisksctl", {"mount", "--no-user-interaction", "-b", *loop});
  }
  void down() {
    if (asRoot) {
      run("umount", {mountPoint.string()});
      run("losetup", {"-d", *loop});
    } else {
      run("udisksctl", {"unmount", "--no-user-interaction", "-b", *loop});
      run("udisksctl", {"loop-delete", "--no-user-interaction", "-b", *loop});
    }
    loop.reset();
  }
  bool asRoot = ::geteuid() == 0;
  TempDir dir;
  std::filesystem::path image = dir.path() / "plain.img";
  std::filesystem::path mountPoint = dir.path() / "mnt";
  std::optional<std::string> loop;
};

Floor* floor(benchmark::State& state) {
  if (!kavri::bench::mayAttach()) {
    state.SkipWithError("loop devices need root or the disk service");
    return nullptr;
  }
  static Floor floor;
  return &floor;
}

void FloorLosetupAndMount(benchmark::State& state) {
  Floor* f = floor(state);
  if (!f) return;
  for (auto _ : state) {
    const auto start = Clock::now();
    f->up();
    state.SetIterationTime(since(start));
    f->down();
  }
}

void FloorUmountAndLosetupDetach(benchmark::State& state) {
  Floor* f = floor(state);
  if (!f) return;
  for (auto _ : state) {
    f->up();
    const auto start = Clock::now();
    f->down();
    state.SetIterationTime(since(start));
  }
}

// --- The steps of an unlock, one by one ------------------------------------

// The key's answer: the hmac-secret of the drive's credential, through
// libfido2 to the software key, as the coordinator asks for it.
void StepKeyAnswer(benchmark::State& state) {
  Bench* b = shared(state);
  if (!b) return;
  const auto& unlocker = b->drive.header.unlockers.front();
  const auto credential = Base64URL::decode(unlocker.credentialID.value_or(""));
  const auto salt = Base64URL::decode(unlocker.salt.value_or(""));
  if (!credential || !salt || !unlocker.rpID) return state.SkipWithError("the drive's unlocker is unreadable");
  auto provider = b->rig.parts.keyProvider([] { return std::optional<SecureBytes>(); });
  for (auto _ : state) {
    bool answered = false;
    const auto start = Clock::now();
    provider->deriveSecret(*unlocker.rpID, *credential, *salt, false, b->rig.executor,
                           [&](Outcome<SecureBytes> secret) { answered = secret.ok(); });
    if (!b->until([&] { return answered; })) return state.SkipWithError("the key did not answer");
    state.SetIterationTime(since(start));
  }
}

// An image of the drive's size made by the tool: with a random passphrase
// (light stretching) or as a person's typed one (2^15).
struct LoneImage {
  explicit LoneImage(bool random) {
    std::vector<std::string> arguments =
        DiskTools::createArguments(dir.path() / "lone.sparsebundle", kSizeMB, "KAVRI");
    if (!random) std::erase(arguments, std::string("-randompass"));
    const auto made = ProcessRunner::run(ToolPaths::current().hdiutil, arguments, passphrase);
    HdiutilVolumeManager::throwIfFailed(made);
    std::ifstream in(bundle / "token", std::ios::binary);
    token.assign(std::istreambuf_iterator<char>(in), {});
  }
  TempDir dir;
  std::filesystem::path bundle = dir.path() / "lone.sparsebundle";
  // Text, as every passphrase of the program is: raw random bytes would
  // stop at their first NUL on the tool's standard input.
  SecureBytes passphrase = SecureBytes::fromText(Base64URL::encode(SecureBytes::random(32)));
  std::vector<std::uint8_t> token;
};

LoneImage* lone(benchmark::State& state, bool random) {
  if (!kavri::bench::mayAttach()) {
    state.SkipWithError("making images needs root");
    return nullptr;
  }
  static LoneImage randomImage(true), typedImage(false);
  return random ? &randomImage : &typedImage;
}

// The tool's attach with its mount, and its detach, of an image alone.
void StepToolAttach(benchmark::State& state) {
  LoneImage* image = lone(state, state.range(0) != 0);
  if (!image) return;
  HdiutilVolumeManager volume;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto mount = volume.attach(image->bundle, std::nullopt, image->passphrase, false);
    state.SetIterationTime(since(start));
    volume.detach(mount, false);
  }
}

void StepToolDetach(benchmark::State& state) {
  LoneImage* image = lone(state, true);
  if (!image) return;
  HdiutilVolumeManager volume;
  for (auto _ : state) {
    const auto mount = volume.attach(image->bundle, std::nullopt, image->passphrase, false);
    const auto start = Clock::now();
    volume.detach(mount, false);
    state.SetIterationTime(since(start));
  }
}

// The token's key derivation alone, in this process.
void StepTokenOpen(benchmark::State& state) {
  LoneImage* image = lone(state, state.range(0) != 0);
  if (!image) return;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(diskimage::openToken(image->token, image->passphrase));
    state.SetIterationTime(since(start));
  }
}

}  // namespace

KAVRI_TIMED(FloorLosetupAndMount);
KAVRI_TIMED(FloorUmountAndLosetupDetach);
KAVRI_TIMED(KeyInsertionToMountedDrive);
KAVRI_TIMED(LockTriggerToDetachedImage);
KAVRI_TIMED(PlaceholderReturnAfterLock);
KAVRI_TIMED(StepKeyAnswer);
// Argument 1: a random passphrase (as every image of the program has); 0: typed.
KAVRI_TIMED(StepToolAttach)->Arg(1)->Arg(0);
KAVRI_TIMED(StepToolDetach);
KAVRI_TIMED(StepTokenOpen)->Arg(1)->Arg(0);
