// kavri-diskimage-helper: serves one attached image. Started by the disk-image
// tool with the image key on standard input; mounts a file system holding the
// decrypted disk as one file, answers "ready" on descriptor 3 and then runs
// on its own (its own session, standard streams on the null device) until it
// is told to stop with SIGTERM, when it makes every write durable, unmounts
// and exits. A tool that ends before it answers "attached" on descriptor 3
// (killed partway through its attach) stops it the same way, once nothing
// has the image open; so does its mount's going (anyone of the user's may
// unmount it lazily), once no loop device reads the image.
//
//   kavri-diskimage-helper
// with, on standard input, the arguments (--read-only|--read-write, the
// bundle, the mount folder; see HelperProtocol.hpp), then the key.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "DiskImageCore/attach/AttachmentRecord.hpp"
#include "DiskImageCore/bundle/BundleLayout.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/common/FileIO.hpp"
#include "DiskImageCore/helper/HelperProtocol.hpp"
#include "DiskImageCore/service/ServiceTraces.hpp"
#include "DiskImageCore/helper/WriteTrouble.hpp"
#include "FenwardenCore/ToolContract.hpp"
#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/MountInfo.hpp"
#include "FenwardenCore/ToolArguments.hpp"
#include "ErrorOutputCapture.hpp"
#include "ImageFileSystem.hpp"
#include "ProcessHardening.hpp"

using namespace kavri;
using namespace kavri::diskimage;

namespace {

constexpr unsigned kWorkerThreads = 12;
// How long a write the full disk refused waits for space: as long as a
// thin-provisioned device holds writes when its pool runs out, and well
// inside the time after which the kernel reports a task as hung. The app
// tells the user the same time.
constexpr std::chrono::seconds kSpaceWaitLimit{ToolContract::spaceWaitSeconds};
constexpr std::chrono::milliseconds kSpaceRetryPause{200};

struct Arguments {
  bool readOnly = false;
  std::string bundle;
  std::string mountFolder;
};

// From standard input: a command line would show every local user which
// image this is and whether it is served read-only.
Arguments readArguments(int argc) {
  constexpr const char* usage =
      "usage: kavri-diskimage-helper, with --read-only|--read-write, the bundle and the mount folder on standard input";
  if (argc != 1) throw DiskImageError(ErrorKind::usage, usage);
  std::vector<std::string> given;
  try {
    given = ToolArguments::read(STDIN_FILENO);
  } catch (const std::invalid_argument&) {
    throw DiskImageError(ErrorKind::usage, usage);
  }
  if (given.size() != 3 || (given[0] != helperprotocol::kReadOnly && given[0] != helperprotocol::kReadWrite))
    throw DiskImageError(ErrorKind::usage, usage);
  return Arguments{given[0] == helperprotocol::kReadOnly, given[1], given[2]};
}

std::size_t bandFileBudget() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 64;
  // Leave room for the FUSE descriptors and the rest of the process.
  return static_cast<std::size_t>(std::clamp<rlim_t>(files.rlim_cur / 2, 16, 256));
}

SecureBytes readKeyFrame() {
  SecureBytes frame(static_cast<std::ptrdiff_t>(helperprotocol::kKeyFrameLength));
  std::size_t done = 0;
  auto out = frame.mutableBytes();
  while (done < out.size()) {
    const ssize_t n = ::read(STDIN_FILENO, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw DiskImageError(ErrorKind::failed, "no image key on standard input");
    done += static_cast<std::size_t>(n);
  }
  return frame;
}

void detachFromCaller() {
  ::setsid();
  if (::chdir("/") != 0) throwSystemError("chdir /", errno);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) throwSystemError("/dev/null", errno);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
  ::close(null);
}

void report(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)!::write(helperprotocol::kStatusFd, text.data(), text.size());
}

// Waits, beside the file system, for the tool's word that the attach is
// complete; a tool gone without it leaves an attach no one will finish or
// undo soon, so the helper stops as it does on SIGTERM. Not while the image
// is open, though: a loop the disk service made over it, or makes from the
// tool's descriptor still, would be left reading a file that no longer
// answers, where no detach finds it again. The next run of the tools then
// finishes or undoes the attach, loop first, and the helper stops after.
// The thread shares the opener count alone: it may still wait on it as the
// helper ends, and must not keep the image key alive meanwhile.
void watchForAttached(std::shared_ptr<ImageOpeners> openers) {
  std::thread([openers = std::move(openers)] {
    // The signal below must reach the main thread, whose wait it ends.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::string text;
    char buffer[64];
    for (;;) {
      const ssize_t n = ::read(helperprotocol::kStatusFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.find('\n') != std::string::npos) break;
    }
    ::close(helperprotocol::kStatusFd);
    if (text.rfind(helperprotocol::kAttached, 0) == 0) return;
    openers->waitUntilUnopened();
    ::kill(::getpid(), SIGTERM);
  }).detach();
}

// The id of the mount just made at folder; 0 when it is not found. The
// folder itself is not looked at: that would ask our own file system,
// which serves nobody yet.
long mountIdAt(const std::string& folder) {
  const std::filesystem::path given(folder);
  std::error_code error;
  const auto parent = std::filesystem::weakly_canonical(given.parent_path(), error);
  const auto path = error ? given : parent / given.filename();
  long id = 0;
  for (const auto& entry : MountInfo::read())
    if (entry.mountPoint == path.string() && entry.fsType == "fuse.kavri-diskimage") id = entry.mountId;
  return id;
}

// Once the helper's mount is gone (anyone of the user's may take it away
// lazily, and the kernel then keeps the file system for whoever still holds
// a file of it), the helper serves on only while a loop device reads its
// image: the drive on it is ejected by its own detach, which needs the
// helper to write back. A descriptor a process still holds keeps nothing
// alive, so that a user's helpers, and the memory they lock, stay as few as
// the mounts the system lets them make. Ends the helper as SIGTERM does.
void endWhenMountGone(std::shared_ptr<ImageOpeners> openers, long mountId, std::shared_ptr<std::atomic<bool>> ending) {
  if (mountId == 0) return;
  std::thread([openers = std::move(openers), mountId, ending = std::move(ending)] {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      MountTableWatch changes;
      const auto mounts = MountInfo::read();
      // An unreadable table says nothing of the mount.
      if (!mounts.empty() && std::none_of(mounts.begin(), mounts.end(), [&](const auto& m) { return m.mountId == mountId; }))
        break;
      changes.wait(std::chrono::steady_clock::now() + std::chrono::hours(1));
    }
    openers->waitUntilNoLoopReads();
    if (!ending->load()) ::kill(::getpid(), SIGTERM);
  }).detach();
}

// Waits for the word of a forced detach that could not take the drive
// down (HelperProtocol.hpp): from then on the file system serves nothing
// and its key is gone. The signal is blocked here, before any thread that
// serves is started, so that only this one takes it; one more, sent as
// the helper ends, lets the thread go.
std::thread watchForSeal(ImageFileSystem& fileSystem) {
  sigset_t seal;
  ::sigemptyset(&seal);
  ::sigaddset(&seal, helperprotocol::kSealSignal);
  ::pthread_sigmask(SIG_BLOCK, &seal, nullptr);
  return std::thread([&fileSystem, seal] {
    int signal = 0;
    if (::sigwait(&seal, &signal) == 0) fileSystem.seal();
  });
}

// The record sits in the attachment's folder, beside the helper's mount
// folder, where the tools look for it; the system log hears of it too.
SpaceWait::Record writeTroubleRecord(const std::filesystem::path& mountFolder) {
  const auto file = AttachmentFolder{mountFolder.parent_path()}.writeTrouble();
  return [file](const std::optional<WriteTrouble>& trouble) {
    if (!trouble) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
      Log::system("diskimage-helper", "the drive's folder takes writes again");
      return;
    }
    writeFileAtomically(file, encodeWriteTrouble(*trouble) + "\n", 0600);
    Log::system("diskimage-helper", trouble->state == WriteTrouble::State::waiting
                                        ? "the disk that holds the drive is full: its writes wait for space"
                                        : std::string("the drive's folder refused its writes: ") +
                                              std::strerror(trouble->error));
  };
}

struct SessionFree {
  void operator()(fuse_session* session) const { fuse_session_destroy(session); }
};

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<fuse_session, SessionFree> session;
  std::unique_ptr<BandStore> store;
  std::unique_ptr<ImageFileSystem> fileSystem;
  long mountId = 0;
  const auto ending = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<SpaceWait> spaceWait;
  try {
    const auto arguments = readArguments(argc);
    auto hardening = hardenProcess();
    auto key = helperprotocol::decodeKeyFrame(readKeyFrame());
    const BundlePaths bundle{arguments.bundle};
    const auto info = readBundleInfo(bundle);
    store = std::make_unique<BandStore>(bundle.bands(), info, key.unitSize, arguments.readOnly, bandFileBudget());
    spaceWait = std::make_unique<SpaceWait>(kSpaceWaitLimit, writeTroubleRecord(arguments.mountFolder),
                                            [] { std::this_thread::sleep_for(kSpaceRetryPause); });
    store->setSpaceWait(spaceWait.get());
    fileSystem = std::make_unique<ImageFileSystem>(*store, key.key, key.unitSize, kWorkerThreads);
    lockSecrets(hardening);
    dropPrivileges(hardening);

    std::string options = "fsname=kavri-diskimage,subtype=kavri-diskimage,default_permissions,max_read=" +
                          std::to_string(kMaxRequestBytes) + (arguments.readOnly ? ",ro" : "");
    // Started by a desktop user, the file is read by the loop device that the
    // disk service sets up, whose requests reach us as root's.
    if (::geteuid() != 0) options += ",allow_root";
    const char* fuseArgv[] = {argv[0], "-o", options.c_str()};
    fuse_args fuseArguments = FUSE_ARGS_INIT(3, const_cast<char**>(fuseArgv));
    session.reset(fuse_session_new(&fuseArguments, &ImageFileSystem::operations(), sizeof(fuse_lowlevel_ops),
                                   fileSystem.get()));
    if (!session) throw DiskImageError(ErrorKind::failed, "cannot start the file-system session");
    if (fuse_set_signal_handlers(session.get()) != 0) throw DiskImageError(ErrorKind::failed, "cannot install signal handlers");
    ErrorOutputCapture mountErrors;
    const bool mounted = fuse_session_mount(session.get(), arguments.mountFolder.c_str()) == 0;
    const auto why = mountErrors.finish();
    if (!mounted)
      throw DiskImageError(ErrorKind::failed, "cannot mount the image file system at " + arguments.mountFolder +
                                                  (why.empty() ? "" : ": " + why));
    mountId = mountIdAt(arguments.mountFolder);
    detachFromCaller();
  } catch (const std::exception& error) {
    report(std::string(helperprotocol::kErrorPrefix) + error.what());
    return 1;
  }
  auto sealWatch = watchForSeal(*fileSystem);
  report(helperprotocol::kReady);
  watchForAttached(fileSystem->openers());
  endWhenMountGone(fileSystem->openers(), mountId, ending);

  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_clone_fd(config, 1);
  fuse_loop_cfg_set_max_threads(config, kWorkerThreads);
  // Idle workers stay: a thread that exits would take its buffer with it and
  // the next one would allocate again.
  fuse_loop_cfg_set_idle_threads(config, kWorkerThreads);
  fuse_session_loop_mt(session.get(), config);
  fuse_loop_cfg_destroy(config);
  ending->store(true);

  int status = 0;
  try {
    store->sync();
  } catch (...) {
    status = 1;
  }
  fuse_session_unmount(session.get());
  fuse_remove_signal_handlers(session.get());
  // Served and written back: sealing now only wipes the key a moment early.
  ::kill(::getpid(), helperprotocol::kSealSignal);
  sealWatch.join();
  session.reset();
  fileSystem.reset();
  store.reset();
  spaceWait.reset();
  return status;
}
