// The keychain copy where no Secret Service answers: saves do nothing,
// lookups find nothing, header operations go on, and nothing hangs.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/HeaderFixtures.hpp"
#include "FenwardenCore/HeaderMirror.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/Keychain.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using testing::timed;
using namespace std::chrono_literals;

// Sets or clears an environment variable for one test and puts it back.
class ScopedEnv {
 public:
  // A null value clears the variable, which differs from setting it to an empty string. The old
  // value is copied into old_ before the change, because setenv and unsetenv may invalidate the
  // text getenv points to.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  // A copy would put the old value back a second time, perhaps after a later change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // A variable that was unset before is unset again, not left empty. Several of these in one test
  // are undone in reverse order of declaration.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Just the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The mirror switch is static and outlasts a test, so it is turned on before each test here and
// off again afterwards.
class NoSecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { HeaderMirror::setEnabled(true); }
  void TearDown() override { HeaderMirror::setEnabled(false); }

  // Header operations behave as if the keychain copy were empty.
  void expectHeaderOperationsUnaffected() {
    const VaultLayout layout(temp / "d.kavri");
    const Header h = testing::sampleHeader();
    HeaderStore::write(h, layout);
    EXPECT_EQ(HeaderStore::load(layout), (HeaderLoadResult{h, false}));
    EXPECT_EQ(HeaderMirror::lookup(layout.root, HeaderMirror::currentService()), std::nullopt);
    EXPECT_EQ(HeaderMirror::load(layout.root), std::nullopt);
    // A single write leaves no backup, so with the header gone the keychain copy is the last place
    // a load could turn to.
    fs::remove(layout.headerURL());
    try {
      HeaderStore::load(layout);
      ADD_FAILURE() << "a load without files or keychain copy should fail";
    } catch (const FenwardenError& e) {
      EXPECT_EQ(e, FenwardenError::headerCorrupt(false));
    }
  }

  testing::TempFolder temp;
};

TEST_F(NoSecretServiceTest, NoSessionBusAtAll) {
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // Without an address, a D-Bus client may look for a socket named "bus" in this folder. The
  // temporary folder has none, so the user's real session bus is not reached.
  ScopedEnv runtime("XDG_RUNTIME_DIR", temp.path().string());
  ScopedEnv display("DISPLAY", std::nullopt);
  EXPECT_LT(timed([&] { expectHeaderOperationsUnaffected(); }), 1s);
}

TEST_F(NoSecretServiceTest, BusAddressThatLeadsNowhere) {
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp / "no-bus").string());
  EXPECT_LT(timed([&] { expectHeaderOperationsUnaffected(); }), 1s);
}

// A bus that takes the connection and then never says a word: the time-out
// ends the wait.
TEST_F(NoSecretServiceTest, SilentBusIsGivenUpAfterTheTimeOut) {
  const fs::path socketPath = temp / "silent-bus";
  // No accept call follows: the kernel completes connections to a listening Unix socket by itself,
  // so a client connects and then waits for a reply.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the array leaves the last zero of the cleared struct in
  // place to end the path.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socketPath.string());

  std::optional<std::vector<std::uint8_t>> found;
  const auto elapsed = timed([&] { found = Keychain::find(HeaderMirror::currentService(), "/some/drive"); });
  ::close(listener);
  EXPECT_EQ(found, std::nullopt);
  // The lower bound proves that the silent socket was waited for, since a refused connection would
  // return at once. The 100 ms allow for timer inaccuracy.
  EXPECT_GE(elapsed, Keychain::timeout - 100ms);
  EXPECT_LT(elapsed, Keychain::timeout + 2s);
}

}  // namespace
}  // namespace kavri
