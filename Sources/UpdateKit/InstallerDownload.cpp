#include "UpdateKit/InstallerDownload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "FenwardenCore/AtomicFile.hpp"
#include "SystemKit/UniqueFd.hpp"
#include "UpdateKit/DownloadsFolder.hpp"
#include "UpdateKit/Sha256Stream.hpp"
#include "UpdateKit/UpdateTypes.hpp"

namespace kavri::InstallerDownload {

namespace {

[[noreturn]] void fail(DownloadFailure failure) { throw DownloadFailed(failure); }

// The ".download" file of this download. It removes only the file it made
// itself: a later download of the same name may have replaced it meanwhile.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!kept_) discard();
  }

  const std::filesystem::path& path() const noexcept { return path_; }

  // Replaces a stale file of the name with a new empty one. The stale one is
  // unlinked rather than truncated, so a link planted there is never followed.
  void create() {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) fail(DownloadFailure::disk);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) fail(DownloadFailure::disk);
    device_ = st.st_dev;
    inode_ = st.st_ino;
    created_ = true;
  }

  void write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t done = ::write(fd_, bytes.data(), bytes.size());
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) fail(DownloadFailure::disk);
      bytes = bytes.subspan(static_cast<std::size_t>(done));
    }
  }

  // A failed sync or close means the bytes may not be on disk.
  void syncAndClose() {
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(std::exchange(fd_, -1)) == 0;
    if (!synced || !closed) fail(DownloadFailure::disk);
  }

  bool stillOurs() const {
    struct stat st {};
    return created_ && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
  }

  void keep() { kept_ = true; }

  void discard() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (stillOurs()) ::unlink(path_.c_str());
    created_ = false;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

class InstallerReceiver final : public TransferReceiver {
 public:
  InstallerReceiver(const UpdateInfo& info, TemporaryFile& file, const Progress& progress)
      : info_(info), file_(file), progress_(progress) {
    buffer_.reserve(streamBufferBytes);
  }

  void begin(const ResponseStart& response) override {
    if (response.status != 200) fail(DownloadFailure::network);
    if (response.contentLength && *response.contentLength != info_.size) fail(DownloadFailure::verification);
    file_.create();
  }

  void receive(std::span<const std::uint8_t> bytes) override {
    // Cut off at the first byte beyond the signed size.
    if (bytes.size() > static_cast<std::uint64_t>(info_.size - received_)) fail(DownloadFailure::verification);
    received_ += static_cast<std::int64_t>(bytes.size());
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), streamBufferBytes - buffer_.size());
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (buffer_.size() == streamBufferBytes) flush();
    }
  }

  // Writes what is left and answers the digest of everything received.
  std::string finish() {
    if (!buffer_.empty()) flush();
    return hash_.finishHex();
  }

  std::int64_t received() const noexcept { return received_; }

 private:
  void flush() {
    hash_.add(buffer_);
    file_.write(buffer_);
    written_ += static_cast<std::int64_t>(buffer_.size());
    buffer_.clear();
    // Whole percent of what is on disk so far, each value reported once.
    const int percent = static_cast<int>(written_ * 100 / info_.size);
    if (percent != lastPercent_) {
      lastPercent_ = percent;
      if (progress_) progress_(percent);
    }
  }

  const UpdateInfo& info_;
  TemporaryFile& file_;
  const Progress& progress_;
  Sha256Stream hash_;
  std::vector<std::uint8_t> buffer_;
  std::int64_t received_ = 0;
  std::int64_t written_ = 0;
  int lastPercent_ = -1;
};

void syncFolder(const std::filesystem::path& folder) noexcept {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

}  // namespace

std::filesystem::path downloadAndVerify(const UpdateInfo& info, const Transfer& transfer, const Setup& setup,
                                        const Progress& progress, const std::atomic<bool>* cancel) {
  const std::filesystem::path folder = setup.downloadsDirectory();
  TemporaryFile temporary(folder / (info.fileName + ".download"));
  InstallerReceiver receiver(info, temporary, progress);
  transfer.run(info.url, receiver, cancel);

  // From here on the body is complete: a cancel no longer stops the checks.
  const std::string digest = receiver.finish();
  if (receiver.received() != info.size || digest != info.sha256) fail(DownloadFailure::verification);
  temporary.syncAndClose();
  if (!InstallerChecks::verifyPackage(temporary.path(), info, setup.identity, setup.dpkgDeb))
    fail(DownloadFailure::verification);

  const std::filesystem::path final = DownloadsFolder::availableURL(folder, info);
  if (AtomicFile::exists(final)) return final;  // the same installer, kept from before
  if (!temporary.stillOurs()) fail(DownloadFailure::disk);
  if (::renameat2(AT_FDCWD, temporary.path().c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
    // Someone placed a file there since availableURL looked: keep it when it
    // is this installer, never replace it.
    if (errno == EEXIST && InstallerChecks::isSameFile(final, info)) return final;
    fail(DownloadFailure::disk);
  }
  temporary.keep();
  syncFolder(folder);
  markQuarantined(final, info.url);
  return final;
}

void markQuarantined(const std::filesystem::path& file, const std::string& source) {
  (void)::setxattr(file.c_str(), "user.xdg.origin.url", source.data(), source.size(), 0);
}

}  // namespace kavri::InstallerDownload
