// Detaching an image whose helper no longer answers: stopped, wedged, or
// held up behind another tool at work on the image. Every detach here must
// end within a bound and leave no tool in uninterruptible sleep; whatever a
// test stops, it resumes or ends again on every road out of it.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <memory>

#include "DiskImageCore/attach/AttachmentStore.hpp"
#include "ToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;
using namespace std::chrono_literals;

namespace {

char stateOf(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return '?';
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// A helper kept from answering for the life of the object, or until
// released.
class HeldHelper {
 public:
  virtual ~HeldHelper() = default;
  virtual void release() = 0;
};

// SIGSTOP for the life of the object, SIGCONT after.
class StoppedHelper final : public HeldHelper {
 public:
  explicit StoppedHelper(long pid) : pid_(static_cast<pid_t>(pid)) {
    ::kill(pid_, SIGSTOP);
    EXPECT_TRUE(eventually([&] { return stateOf(pid_) == 'T'; }));
  }
  ~StoppedHelper() override { release(); }
  void release() override { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

// Every thread of the helper but its first held in a ptrace stop: its
// workers answer nothing while the process itself shows as sleeping, as a
// helper stuck in a system call does. Released (or reaped, once the helper
// was killed) by the thread that made it.
class WedgedHelper final : public HeldHelper {
 public:
  explicit WedgedHelper(long pid) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      if (tid == pid || ::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) continue;
      ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
      ::waitpid(tid, nullptr, __WALL);
      threads_.push_back(tid);
    }
    EXPECT_FALSE(threads_.empty());
    EXPECT_NE(stateOf(pid), 'T');
  }
  ~WedgedHelper() override { release(); }
  void release() override {
    // A thread that can no longer be let go was killed: as its tracer, this
    // thread reaps it, or the helper would never quite end.
    for (const auto tid : threads_)
      if (::ptrace(PTRACE_DETACH, tid, nullptr, nullptr) != 0 && errno == ESRCH)
        eventually([&] { return ::waitpid(tid, nullptr, __WALL | WNOHANG) != 0; }, 5s);
    threads_.clear();
  }
 private:
  std::vector<pid_t> threads_;
};

std::optional<CommandResult> detachWithin(const std::string& device, bool force, const std::function<void()>& unstick) {
  std::vector<std::string> arguments{"detach", device};
  if (force) arguments.push_back("-force");
  return runToolWithin("hdiutil", arguments, std::nullopt, 60s, unstick);
}

}  // namespace

TEST_F(DiskImageToolsTest, NormalDetachOfAStoppedHelperGivesUpAsBusyAndChangesNothing) {
  const auto image = create("stopped-normal");
  const auto attached = attachAt(image, "mnt");
  writeFile(dir / "mnt" / "kept.bin", 2 << 20, 21);
  const auto hash = sha256File(dir / "mnt" / "kept.bin");
  {
    StoppedHelper stopped(listed(image)->helperPid);
    const auto result = detachWithin(attached.container(), false, [&] { stopped.release(); });
    ASSERT_TRUE(result) << "the normal detach waited on the stopped helper";
    EXPECT_NE(result->status, 0);
    EXPECT_NE(lowercase(result->err).find("resource busy"), std::string::npos) << result->err;
    EXPECT_EQ(toolsInUninterruptibleSleep(), std::vector<long>{});
    EXPECT_TRUE(mountedAt(dir / "mnt"));
  }
  // Resumed, the image is as it was and detaches normally.
  EXPECT_EQ(sha256File(dir / "mnt" / "kept.bin"), hash);
  const auto detached = detach(attached.container());
  EXPECT_EQ(detached.status, 0) << detached.err;
  EXPECT_FALSE(listed(image));
}

TEST_F(DiskImageToolsTest, ForcedDetachNeverWaitsOnAHelperThatDoesNotAnswer) {
  const struct {
    const char* how;
    std::function<std::unique_ptr<HeldHelper>(long)> hold;
  } ways[] = {
      {"stopped", [](long pid) { return std::make_unique<StoppedHelper>(pid); }},
      // Not stopped, so only its silence can tell.
      {"wedged", [](long pid) { return std::make_unique<WedgedHelper>(pid); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    const auto image = create(way.how);
    const auto attached = attachAt(image, way.how);
    writeFile(dir / way.how / "kept.bin", 2 << 20, 22);
    const auto hash = sha256File(dir / way.how / "kept.bin");
    const auto helper = listed(image)->helperPid;
    {
      const auto held = way.hold(helper);
      const auto result = detachWithin(attached.container(), true, [&] { held->release(); });
      ASSERT_TRUE(result) << "the forced detach waited on the helper";
      EXPECT_EQ(result->status, 0) << result->err;
    }
    EXPECT_TRUE(eventually([&] { return !processRuns(helper); }));
    EXPECT_TRUE(eventually([&] { return toolsInUninterruptibleSleep().empty(); }, 5s));
    EXPECT_FALSE(mountedAt(dir / way.how));
    EXPECT_TRUE(eventually([&] { return !loopBound(attached.wholeDisk()); }));
    EXPECT_FALSE(listed(image));
    // What had reached the bands is there on the next attach.
    attachAt(image, way.how);
    EXPECT_EQ(sha256File(dir / way.how / "kept.bin"), hash);
  }
}

TEST_F(DiskImageToolsTest, ADetachHeldUpByAnotherToolGivesUpOrWinsWithinABound) {
  const auto image = create("held");
  const auto attached = attachAt(image, "mnt");
  // Stands for a detach stuck while it holds the image's lock.
  std::optional<ImageLock> held = ImageLock::acquire(std::filesystem::weakly_canonical(image).string());
  const auto normal = detachWithin(attached.container(), false, [&] { held.reset(); });
  ASSERT_TRUE(normal) << "the normal detach waited for the lock";
  EXPECT_NE(normal->status, 0);
  EXPECT_NE(lowercase(normal->err).find("resource busy"), std::string::npos) << normal->err;
  EXPECT_TRUE(listed(image));

  const auto forced = detachWithin(attached.container(), true, [&] { held.reset(); });
  ASSERT_TRUE(forced) << "the forced detach waited for the lock";
  EXPECT_EQ(forced->status, 0) << forced->err;
  EXPECT_FALSE(listed(image));
  EXPECT_FALSE(mountedAt(dir / "mnt"));
}
