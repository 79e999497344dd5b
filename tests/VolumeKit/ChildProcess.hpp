// A forked child that does one thing (takes a lock, opens a file), tells the
// parent whether it worked, and then keeps what it holds until the parent
// lets it go. Only async-signal-safe calls belong in the child's function.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace kavri::test {

class HeldChild {
 public:
  template <class InChild>
  explicit HeldChild(InChild inChild) {
    int ready[2], go[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    if (::pipe(go) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child must not hold the parent's end, or it would never see it close.
      ::close(ready[0]);
      ::close(go[1]);
      const char state = inChild() ? 'y' : 'n';
      (void)!::write(ready[1], &state, 1);
      char ignored;
      (void)!::read(go[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    release_ = go[1];
    char state = 'n';
    (void)!::read(ready[0], &state, 1);
    ::close(ready[0]);
    succeeded_ = state == 'y';
  }
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;
  ~HeldChild() { release(); }

  bool succeeded() const { return succeeded_; }
  pid_t pid() const { return pid_; }
  // Lets the child end and waits for it.
  void release() {
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool succeeded_ = false;
};

// A forked child that only waits until it is killed; the caller reaps it.
inline pid_t waitingChild() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

}  // namespace kavri::test
