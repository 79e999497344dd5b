// Steps of the user-route tests taken as a scratch user: each runs in a
// child process with the user's identity and reports back through a pipe.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kavri::diskimage::test {

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// What a step reported: its text, or the failure it met.
struct Outcome {
  bool ok = false;
  std::string text;       // the step's result, or the failure's message
  std::string errorName;  // the D-Bus error of a refused call
  bool notAuthorized() const { return !ok && errorName.rfind("org.freedesktop.UDisks2.Error.NotAuthorized", 0) == 0; }
};

// Where a step runs: in the user's local active session, as a desktop's
// programs do, or in none, as over ssh.
enum class Session { local, none };

// Puts the calling process in the user's session (see
// scripts/user-route-services.sh); false when the harness made none.
bool joinSession(const User& user);

// Runs step in a child process with the user's identity and groups. A
// step that does not end within minutes is killed and reported as failed.
Outcome runAs(const User& user, const std::function<std::string()>& step, Session session = Session::local);

// Why the user-route tests cannot run in this process, or nullptr when they
// can.
const char* routeMissing();

// The scratch user the harness named in this environment variable.
std::optional<User> userNamed(const char* variable);

// The drive's owner and the second user the harness made to stand beside
// them; nullopt when either is missing.
std::optional<std::pair<User, User>> ownerAndOther();

}  // namespace kavri::diskimage::test
