/*
 * Fakes and watches for registry tests of a decoy drive. SetUp puts DecoyVolumes in front of the
 * rig's fake volume manager, so creates become plain folders, images under the wrapper root are
 * mounted only in the own_ map, and other images pass on to the inner fake. The test helpers then
 * start a registry and drive its executor until an answer arrives. LogWatch and CommandLineWatch
 * collect log lines and process command lines, and pick out those that mention the decoy or its
 * images. SetUp must run before the registry starts, because it fills the parts the registry is
 * started with.
 */
#include "RegistryKit/DecoyTestSupport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/Log.hpp"
#include "VolumeKit/DecoyVaultStore.hpp"

namespace kavri::test {

namespace fs = std::filesystem;

namespace {

// The parent folder must exist already: ofstream creates none, and a failed open is not reported
// here.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool isOwn(const fs::path& bundle) { return bundle.string().starts_with(DecoyVaultStore::wrapperRoot().string()); }

// The length is passed along, so a zero byte inside the passphrase does not cut the string short.
std::string text(const SecureBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.bytes().data()), bytes.size()};
}

}  // namespace

void writeInfoPlist(const fs::path& bundle, std::int64_t bandSize, std::int64_t size) {
  fs::create_directories(bundle / "bands");
  writeFile(bundle / "Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>band-size</key><integer>" +
                std::to_string(bandSize) + "</integer><key>size</key><integer>" + std::to_string(size) +
                "</integer></dict></plist>\n");
}

void DecoyVolumes::create(const fs::path& at, std::int64_t sizeMB, const std::string&, const SecureBytes& passphrase) {
  creates_.fetch_add(1);
  {
    std::unique_lock lock(mutex_);
    // Recorded before any hold, so passphraseOf() answers for an image whose create is still
    // blocked, while its files do not exist yet.
    made_.emplace_back(at, text(passphrase));
    // The comma keeps the decrement under the if. Each release lets one held create through: with
    // two creates waiting and one releaseCreates(), one goes on and the other sleeps again. A
    // release given early stays counted. The wait gives up mutex_, so other calls work meanwhile.
    if (hold_) released_.wait(lock, [&] { return releases_ > 0; }), --releases_;
  }
  const std::int64_t size = sizeMB * 1048576;
  writeInfoPlist(at, bandSize8M, size);
  writeFile(at / "token", std::string(1000, 't'));
  // The primary table and the first bands of the file system, and the band
  // of the backup table at the end.
  writeFile(at / "bands" / "0", "gpt");
  writeFile(at / "bands" / "1", "fs");
  // The last band's index comes from the last byte, not the size. 64 MB is exactly 8 bands, and
  // (67108864 - 1) / 8388608 gives 7, where the plain size would give 8, one past the end. 100 MB
  // gives 12, a half-used band.
  writeFile(at / "bands" / DecoyVaultStore::bandName((size - 1) / bandSize8M), "backup");
}

MountPoint DecoyVolumes::attach(const fs::path& bundle, const std::optional<fs::path>& mountpoint,
                                const SecureBytes& passphrase, bool readOnly) {
  if (isOwn(bundle)) inner_->tellServiceWait();
  {
    std::lock_guard lock(mutex_);
    // Thrown before anything is recorded, so a refused attach shows in neither attaches() nor
    // attachedReadOnly().
    if (failUnder_ && bundle.string().starts_with(failUnder_->string())) {
      throw FenwardenError::hdiutilFailure(1, "attach failed");
    }
    if (readOnly) readOnly_.push_back(bundle.string());
    attaches_.push_back(bundle);
    if (isOwn(bundle)) {
      MountPoint mp{"/media/test/" + bundle.filename().string(), std::nullopt};
      // The exchange empties freed_, so one freed mount point is handed out once; the next image
      // gets a mount point of its own name again.
      if (reuse_ && freed_) mp = *std::exchange(freed_, std::nullopt);
      own_[bundle] = mp;
      return mp;
    }
  }
  // Called after the lock's scope has ended, so the inner manager never runs under this mutex_.
  return inner_->attach(bundle, mountpoint, passphrase, readOnly);
}

void DecoyVolumes::detach(const MountPoint& mount, bool force) {
  inner_->tellServiceWait();
  {
    std::lock_guard lock(mutex_);
    // The search goes by mount path, not by image. When attach() has given a freed mount point to
    // a wrapper image, a detach with the old mount therefore takes that image off.
    for (auto it = own_.begin(); it != own_.end(); ++it) {
      if (it->second.path != mount.path) continue;
      // Thrown whatever `force` says, and before the erase, so a busy image stays attached.
      if (busy_.count(it->first)) throw FenwardenError::volumeBusy();
      own_.erase(it);
      return;
    }
    // Reached only when no wrapper image holds the path, so detaching a wrapper image leaves
    // freed_ as it was. It is noted even with reuse_ off; attach() decides whether to use it.
    freed_ = mount;
  }
  inner_->detach(mount, force);
}

void DecoyVolumes::handOutNamesAgain(bool reuse) {
  std::lock_guard lock(mutex_);
  reuse_ = reuse;
}

std::optional<MountPoint> DecoyVolumes::isAttached(const fs::path& bundle) {
  {
    std::lock_guard lock(mutex_);
    if (isOwn(bundle)) {
      auto it = own_.find(bundle);
      // A wrapper image is answered from own_ alone; the inner manager is not asked about it.
      if (it == own_.end()) return std::nullopt;
      return it->second;
    }
  }
  return inner_->isAttached(bundle);
}

void DecoyVolumes::setBusy(const fs::path& image, bool busy) {
  std::lock_guard lock(mutex_);
  if (busy) busy_.insert(image);
  else busy_.erase(image);
}

void DecoyVolumes::holdCreates(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

void DecoyVolumes::releaseCreates() {
  std::lock_guard lock(mutex_);
  // Counted under the lock that the waiting create checks it with, so a release cannot slip in
  // between that check and the sleep.
  ++releases_;
  released_.notify_all();
}

void DecoyVolumes::failAttachesUnder(std::optional<fs::path> folder) {
  std::lock_guard lock(mutex_);
  failUnder_ = std::move(folder);
}

std::optional<std::string> DecoyVolumes::passphraseOf(const fs::path& image) const {
  std::lock_guard lock(mutex_);
  // The first match wins: for a path created twice, this gives the passphrase of the first create.
  for (const auto& [path, pass] : made_) {
    if (path == image) return pass;
  }
  return std::nullopt;
}

std::vector<fs::path> DecoyVolumes::attaches() const {
  std::lock_guard lock(mutex_);
  return attaches_;
}

std::vector<std::string> DecoyVolumes::attachedReadOnly() const {
  std::lock_guard lock(mutex_);
  return readOnly_;
}

void DecoyTest::SetUp() {
  // savedCache stays empty when the variable was not set, which tells TearDown to unset it rather
  // than restore a value.
  if (const char* cache = std::getenv("XDG_CACHE_HOME")) savedCache = cache;
  ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
  fs::create_directories(dir.path() / "cache" / "Kavri");
  volumes = std::make_shared<DecoyVolumes>(rig.volumes);
  rig.parts.volume = volumes;
  rig.parts.decoy = {};
  rig.parts.attachPlaceholder = {};
  // The container limit runs no tool here: new images are "limited" at
  // once, a mounted container already ends before its limit, and the
  // touch wait ends at once.
  rig.parts.containerTools.limitNewImage = [](const fs::path&, const SecureBytes&, std::int64_t) {};
  rig.parts.containerTools.extent = [](const std::string&) { return ContainerLimit::Extent{"disk9s1", 1048576, 1048576}; };
  rig.parts.containerTools.enforce = [](const std::string&, std::int64_t) { return ContainerLimit::Extent{}; };
  rig.parts.containerTools.readOnly = [](const fs::path&) { return std::optional<bool>(false); };
  rig.parts.containerTools.awaitTouch = [](double, WeakExecutor replyOn, std::function<void()> done) {
    // `done` is handed to the executor instead of being called from inside awaitTouch, so it runs
    // as a task of its own.
    postIfAlive(replyOn, std::move(done));
  };
  rig.parts.containerTools.fixedMountPoint = [d = dir.path()] { return d / "media" / "KAVRI"; };
}

void DecoyTest::TearDown() {
  // Settled before the variable is restored, so leftover work still finds the test's cache folder.
  // The registry is null in a test that never started one.
  if (rig.registry) rig.settle();
  if (savedCache) ::setenv("XDG_CACHE_HOME", savedCache->c_str(), 1);
  else ::unsetenv("XDG_CACHE_HOME");
}

void DecoyTest::startWithPINDrive() {
  keyPIN = "4321";
  Policy policy = defaultPolicy();
  policy.requirePIN = true;
  auto& drive = addDrive("Work", policy);
  const fs::path bundle = drive.layout.containerURL();
  // This also creates the bands folder, so it comes before the two band files. The plist claims 23
  // GiB, which is 2944 bands of 8 MiB, though only two exist.
  writeInfoPlist(bundle, bandSize8M, drive23G);
  std::ofstream(bundle / "bands" / "0") << "real";
  std::ofstream(bundle / "bands" / "1") << "real";
  startRegistry();
}

// The condition is checked first, so one that already holds runs no task. Idle rounds wait up to 2
// ms for work from other threads. The 300 second limit is looked at only between rounds and does
// not interrupt a running task.
bool DecoyTest::runUntil(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (rig.executor->runAll() == 0) rig.executor->waitForTask(std::chrono::milliseconds(2));
  }
  return true;
}

bool DecoyTest::unlockReal() {
  const auto open = [&] {
    const VaultState s = rig.state(0);
    return s.is<VaultState::Unlocked>() || s.is<VaultState::GracePeriod>();
  };
  if (open()) return true;
  // The answer is put in place before the unlock starts, so it is ready when the PIN is asked for.
  if (keyPIN) rig.ui->answerPIN(keyPIN);
  rig.item(0)->beginUnlock(false);
  return runUntil(open);
}

Outcome<void> DecoyTest::setPassword(const std::string& password) {
  if (!unlockReal()) return Outcome<void>::failure(std::make_exception_ptr(std::runtime_error("not unlocked")));
  // Shared with the callback: an answer that comes after the test gave up
  // must not land in this returned frame.
  auto result = std::make_shared<std::optional<Outcome<void>>>();
  rig.registry->setDecoyPassword(SecureBytes::fromText(password), rig.item(0),
                                 [result](Outcome<void> r) { *result = std::move(r); });
  rig.settle();
  // Still empty after settling means the callback never ran; that becomes a failure with its own
  // text, apart from one the registry reports.
  if (!*result) return Outcome<void>::failure(std::make_exception_ptr(std::runtime_error("never answered")));
  return std::move(**result);
}

bool DecoyTest::tryDecoy(const std::string& pin) {
  auto answer = std::make_shared<std::optional<bool>>();
  rig.registry->tryUnlockDecoy(SecureBytes::fromText(pin), rig.item(0), [answer](bool a) { *answer = a; });
  rig.settle();
  // No answer at all also reads as false, so false alone does not prove the PIN was refused.
  return answer->value_or(false);
}

LogWatch::LogWatch() {
  Log::setSinkForTesting([this](std::string_view category, std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back((category.empty() ? std::string("stderr") : std::string(category)) + ": " + std::string(line));
  });
}

// The sink holds `this`, so it must be replaced before the members go.
LogWatch::~LogWatch() { Log::setSinkForTesting({}); }

std::vector<std::string> LogWatch::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> LogWatch::telling() const {
  // Words only the decoy's code has cause to say.
  static const char* const words[] = {"decoy", "control band", "control block", "band slot", "reseal"};
  std::vector<std::string> found;
  // lines() returns a copy, so the search holds no lock and logging can go on. Each line includes
  // its category, so a word there counts too.
  for (const auto& line : lines()) {
    std::string lower = line;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* w : words) {
      if (lower.find(w) != std::string::npos) {
        found.push_back(line);
        // A line with several of the words is listed once.
        break;
      }
    }
  }
  return found;
}

CommandLineWatch::CommandLineWatch() {
  sweeper_ = std::thread([this] {
    const auto self = std::to_string(::getpid());
    while (!stop_) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        // Only folders named by digits alone are processes; the test's own is skipped.
        if (name == self || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Read plainly: a process that ends under the read fails it.
        const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string line;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        // Kernel threads and zombies have an empty command line.
        if (line.empty()) continue;
        // Arguments in cmdline end in zero bytes; as spaces they make one searchable line.
        std::replace(line.begin(), line.end(), '\0', ' ');
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.insert(std::move(line));
      }
      // A pause between sweeps, so the watch leaves the processors to the
      // work it watches.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

CommandLineWatch::~CommandLineWatch() { stop(); }

void CommandLineWatch::stop() {
  stop_ = true;
  // telling() and the destructor both come here, so a second call must find nothing to join. A
  // thread still joinable at destruction would end the program.
  if (sweeper_.joinable()) sweeper_.join();
}

std::size_t CommandLineWatch::seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

std::vector<std::string> CommandLineWatch::telling() {
  // Stops the sweeps for good, and before the lock is taken: joining while holding mutex_ would
  // deadlock with a sweeper waiting to insert.
  stop();
  const std::string wrappers = DecoyVaultStore::wrapperRoot().string();
  std::vector<std::string> found;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& line : lines_) {
    // This test's own wrapper folder only: other programs on the machine
    // may run tools of their own meanwhile. A tool that was given a
    // wrapper image and a mode had both on one line.
    if (line.find(wrappers) != std::string::npos) found.push_back(line);
  }
  return found;
}

}  // namespace kavri::test
