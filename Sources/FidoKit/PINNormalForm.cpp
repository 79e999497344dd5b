#include "FidoKit/PINNormalForm.hpp"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstring>

namespace kavri {

namespace {

// UTF-16 code units in locked memory that wipes itself.
class Units {
 public:
  explicit Units(std::size_t count) : bytes_(static_cast<std::ptrdiff_t>(count * sizeof(UChar))) {}
  UChar* data() { return reinterpret_cast<UChar*>(bytes_.mutableBytes().data()); }
  int32_t capacity() const { return static_cast<int32_t>(bytes_.size() / sizeof(UChar)); }

 private:
  SecureBytes bytes_;
};

}  // namespace

SecureBytes composedPIN(const SecureBytes& pin) {
  const auto in = pin.bytes();
  if (in.empty()) return SecureBytes(in);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return SecureBytes(in);
  // n bytes are at most n UTF-16 units; composing never lengthens, but the
  // canonical reordering of a decomposed input may, by a little: three times
  // is far beyond what any text needs, and no buffer inside ICU then grows
  // (a grown buffer would be freed unwiped).
  const std::size_t length = in.size();
  Units typed(length + 1);
  int32_t typedLength = 0;
  u_strFromUTF8WithSub(typed.data(), typed.capacity(), &typedLength, reinterpret_cast<const char*>(in.data()),
                       static_cast<int32_t>(length), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return SecureBytes(in);
  Units composed(length * 3 + 1);
  const int32_t composedLength = unorm2_normalize(nfc, typed.data(), typedLength, composed.data(), composed.capacity(), &status);
  if (U_FAILURE(status)) return SecureBytes(in);
  SecureBytes out(static_cast<std::ptrdiff_t>(composedLength) * 3 + 1);
  int32_t outLength = 0;
  u_strToUTF8(reinterpret_cast<char*>(out.mutableBytes().data()), static_cast<int32_t>(out.size()), &outLength,
              composed.data(), composedLength, &status);
  if (U_FAILURE(status)) return SecureBytes(in);
  SecureBytes exact(out.bytes().first(static_cast<std::size_t>(outLength)));
  out.zeroize();
  return exact;
}

}  // namespace kavri
