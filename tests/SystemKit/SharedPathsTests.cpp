// The folders every process of the product forms the same way: from the
// base-directory variables when they hold an absolute path, else from the
// home folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "SystemKit/SharedPaths.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;

// Sets variables for one case and puts the caller's values back after it.
class Environment {
 public:
  // The old value is copied into a string before the change, since setenv and unsetenv may
  // invalidate the pointer getenv returned. A null value removes the variable, which differs from
  // setting it to an empty string.
  void set(const char* name, const char* value) {
    if (const char* old = std::getenv(name)) saved_.push_back({name, std::string(old)});
    else saved_.push_back({name, std::nullopt});
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Restoring runs backwards so that a variable set twice ends with its first saved value: after A
  // becomes B and then C, the entries A and B are put back as B, then A.
  ~Environment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  // Holds one entry for each call of set, in call order; nullopt records that the variable did not
  // exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SharedPaths, ProductAndTemporaryFoldersFollowTheBaseDirectoryRules) {
  struct Case {
    const char* name;
    const char* home;
    const char* data;
    const char* cache;
    fs::path product;
    fs::path temporary;
  };
  // The last two columns are the expected product and temporary folders. An unset, empty or
  // relative variable leads to the same fallback below HOME: data goes to .local/share and cache
  // to .cache.
  const std::vector<Case> cases{
      {"variables set", "/home/u", "/d", "/c", "/d/Kavri", "/c/Kavri"},
      {"variables unset", "/home/u", nullptr, nullptr, "/home/u/.local/share/Kavri", "/home/u/.cache/Kavri"},
      {"empty variables count as unset", "/home/u", "", "", "/home/u/.local/share/Kavri", "/home/u/.cache/Kavri"},
      {"relative variables are ignored", "/home/u", "d", "c", "/home/u/.local/share/Kavri", "/home/u/.cache/Kavri"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each case's variables are restored before the next case saves
    // its own.
    Environment env;
    env.set("HOME", c.home);
    env.set("XDG_DATA_HOME", c.data);
    env.set("XDG_CACHE_HOME", c.cache);
    EXPECT_EQ(SharedPaths::productFolder(), c.product) << c.name;
    EXPECT_EQ(SharedPaths::temporaryFolder(), c.temporary) << c.name;
  }
}

TEST(SharedPaths, WithoutAHomeVariableTheAccountsHomeFolderServes) {
  const passwd* account = ::getpwuid(::geteuid());
  ASSERT_NE(account, nullptr);
  // With both variables gone, the expected path can come only from the account entry of the
  // effective user.
  Environment env;
  env.set("HOME", nullptr);
  env.set("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(SharedPaths::productFolder(), fs::path(account->pw_dir) / ".local/share/Kavri");
}

TEST(SharedPaths, RuntimeFolderIsTheUsersOwnOrTheSystemsForRoot) {
  struct Case {
    const char* name;
    const char* runtime;
    fs::path user;
  };
  // The effective id is used here as well as in the root check below, so both follow the identity
  // the process acts with.
  const std::string uid = std::to_string(::geteuid());
  const std::vector<Case> cases{
      {"variable set", "/run/user/4242", "/run/user/4242/kavri"},
      {"variable unset", nullptr, "/run/user/" + uid + "/kavri"},
      {"relative variable ignored", "run", "/run/user/" + uid + "/kavri"},
  };
  for (const auto& c : cases) {
    Environment env;
    env.set("XDG_RUNTIME_DIR", c.runtime);
    // For root the expected folder is /run/kavri in all three cases, even when the variable holds
    // an absolute path.
    EXPECT_EQ(SharedPaths::runtimeFolder(), ::geteuid() == 0 ? fs::path("/run/kavri") : c.user) << c.name;
  }
}

TEST(SharedPaths, VolumesFolderIsNamedForTheAccountOrItsNumber) {
  const passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(SharedPaths::volumesFolder(0), fs::path("/media") / root->pw_name);
  // An id no account has: the number stands in for the name.
  uid_t unused = 54321;
  while (::getpwuid(unused) != nullptr) ++unused;
  // The loop has stepped upwards from 54321 until it met an id without an account, so the result
  // does not depend on which accounts the machine has.
  EXPECT_EQ(SharedPaths::volumesFolder(unused), fs::path("/media") / std::to_string(unused));
}

TEST(SharedPaths, ResolvesLinksAsFarAsThePathExists) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("kavri-shared-paths-" + std::to_string(::getpid()));
  fs::create_directories(folder / "real");
  fs::create_directory_symlink(folder / "real", folder / "link");
  // The temporary folder may itself lie behind a link, so the expected paths start from its
  // canonical form.
  const std::string canonicalFolder = fs::canonical(folder).string();
  // The link is replaced by its target, and the part that does not exist is kept as written:
  // link/missing/x becomes real/missing/x.
  EXPECT_EQ(SharedPaths::resolveSymlinks((folder / "link" / "missing" / "x").string()),
            canonicalFolder + "/real/missing/x");
  EXPECT_EQ(SharedPaths::resolveSymlinks((folder / "link").string()), canonicalFolder + "/real");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kavri
