// Which drive creation owns the registry's one pending drive. A creation
// runs for minutes (two touches, a disk image), and the create window may be
// closed and opened again meanwhile, so creations can overlap: the drive that
// is registered must be the one whose recovery phrase the open window shows.
// So a creation may take the pending slot only while no later creation has
// started (a later start means its wizard is gone), and only the holder of
// the slot commits or discards it. Main executor only.
#pragma once

#include <cstdint>
#include <optional>

namespace kavri {

struct CreateToken {
  std::uint64_t value = 0;
  bool operator==(const CreateToken&) const = default;
};

class CreationTokens {
 public:
  // A creation starts; tokens grow with every start.
  CreateToken begin() { return CreateToken{++lastStarted_}; }
  // No creation started after this one.
  bool isLatest(CreateToken token) const { return token.value == lastStarted_; }
  // The pending drive is now this creation's.
  void hold(CreateToken token) { holder_ = token.value; }
  bool holds(CreateToken token) const { return holder_ == token.value; }
  bool holdsAny() const { return holder_.has_value(); }
  void release() { holder_.reset(); }

 private:
  std::uint64_t lastStarted_ = 0;
  std::optional<std::uint64_t> holder_;
};

}  // namespace kavri
