// The decoy control block: exactly 16384 bytes, laid out (big-endian) as
//   nonce (12) | L (4) | ciphertext with tag (L) | random fill
// around the sealed plaintext
//   tokenLength (8) | P (4) | passphrase (P) | N (4) | N band indices (4 each)
// with the drive id as additional data, so a block moved to another drive does
// not open. The fill makes every block look alike whatever it holds.
#include <cstring>
#include <limits>
#include <stdexcept>

#include "FenwardenCore/Crypto.hpp"
#include "FenwardenCore/DecoyVault.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/Randomness.hpp"

namespace kavri::DecoyVault {

namespace {

constexpr std::size_t kHeaderBytes = Crypto::nonceLength + 4;  // nonce and L
constexpr std::int64_t kMaxTokenLength = 9999999;
// The most the plaintext's variable part (passphrase and indices) may take.
constexpr std::uint64_t kMaxVariableBytes = controlBlockSize - kHeaderBytes - Crypto::tagLength - 16;

// Writes the most significant byte first: 0x0102 in width 4 becomes 00 00 01 02. Higher bytes that
// do not fit are dropped silently, so callers check ranges beforehand.
void putBE(std::uint8_t* out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// The width may be at most 8; beyond that the leading bytes would be shifted out.
std::uint64_t getBE(const std::uint8_t* in, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | in[i];
  return v;
}

// Walks UTF-8 the way a lenient decoder does: each maximal ill-formed subpart
// becomes one U+FFFD, everything well-formed passes through.
template <class Emit>
void forEachRepairedPiece(std::span<const std::uint8_t> in, Emit&& emit) {
  static constexpr std::uint8_t kReplacement[] = {0xEF, 0xBF, 0xBD};
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t b0 = in[i];
    std::size_t need = 0;
    // These bounds apply to the second byte only. Some lead bytes narrow them to shut out overlong
    // forms, surrogates and values above U+10FFFF; later bytes may be anything from 0x80 to 0xBF.
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b0 < 0x80) {
      need = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 2;
    } else if (b0 == 0xE0) {
      need = 3;
      lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
      need = 3;
    } else if (b0 == 0xED) {
      need = 3;
      hi = 0x9F;
    } else if (b0 == 0xF0) {
      need = 4;
      lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
      need = 4;
    } else if (b0 == 0xF4) {
      need = 4;
      hi = 0x8F;
    }
    // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a sequence, so each is replaced on its own.
    if (need == 0) {
      emit(std::span<const std::uint8_t>(kReplacement));
      ++i;
      continue;
    }
    std::size_t got = 1;
    while (got < need && i + got < in.size()) {
      const std::uint8_t b = in[i + got];
      const bool ok = got == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++got;
    }
    if (got == need) {
      emit(in.subspan(i, need));
    } else {
      emit(std::span<const std::uint8_t>(kReplacement));
    }
    // Skips just the bytes that fitted, at least one, so the loop always moves on. In E2 82 41 the
    // third byte does not continue the sequence: E2 82 becomes one replacement and 41 is then read
    // as a character of its own.
    i += got;
  }
}

// Runs the walk twice, first to measure and then to copy, so the secret goes straight into a
// buffer of its final size. The length must be measured because a replaced single byte grows to
// three.
SecureBytes repairedUTF8(std::span<const std::uint8_t> in) {
  std::size_t length = 0;
  forEachRepairedPiece(in, [&](std::span<const std::uint8_t> piece) { length += piece.size(); });
  SecureBytes out(static_cast<std::ptrdiff_t>(length));
  std::uint8_t* cursor = out.mutableBytes().data();
  forEachRepairedPiece(in, [&](std::span<const std::uint8_t> piece) {
    std::memcpy(cursor, piece.data(), piece.size());
    cursor += piece.size();
  });
  return out;
}

// Each length is checked before the bytes it covers are read. The sums are 64-bit and p and count
// come from 4-byte fields, so they cannot wrap. With p = 32 and count = 3, N sits at offset 44,
// the indices start at 48 and at least 60 bytes are needed.
Control readPlaintext(std::span<const std::uint8_t> pt) {
  const std::uint64_t n = pt.size();
  if (n < 12) throw FenwardenError::unwrapFailed();
  const std::uint64_t tokenLength = getBE(pt.data(), 8);
  if (tokenLength < 1 || tokenLength > static_cast<std::uint64_t>(kMaxTokenLength)) {
    throw FenwardenError::unwrapFailed();
  }
  const std::uint64_t p = getBE(pt.data() + 8, 4);
  if (p < 1 || n < 16 + p) throw FenwardenError::unwrapFailed();
  const std::uint64_t count = getBE(pt.data() + 12 + p, 4);
  // The count is capped before reserve, so a bad value cannot cause a large allocation. Bytes
  // beyond the last index are tolerated.
  if (count > static_cast<std::uint64_t>(reservedBands) || n < 16 + p + 4 * count) {
    throw FenwardenError::unwrapFailed();
  }
  std::vector<std::int64_t> indices;
  indices.reserve(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    indices.push_back(static_cast<std::int64_t>(getBE(pt.data() + 16 + p + 4 * k, 4)));
  }
  return Control{static_cast<std::int64_t>(tokenLength), repairedUTF8(pt.subspan(12, p)), std::move(indices)};
}

}  // namespace

// Refuses less than readPlaintext does: token length 0, an empty passphrase or more than 1280
// indices can be sealed here but will not open. Callers must keep to the narrower ranges.
std::vector<std::uint8_t> sealControlBlock(const Control& control, const SecureBytes& key, std::string_view vaultID) {
  constexpr std::uint64_t u32Max = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t p = control.containerPassphrase.size();
  const std::uint64_t count = control.bandIndices.size();
  if (control.tokenLength < 0) throw std::invalid_argument("control block: negative token length");
  if (p > u32Max || count > u32Max) throw std::invalid_argument("control block: field too large");
  for (std::int64_t index : control.bandIndices) {
    if (index < 0 || static_cast<std::uint64_t>(index) > u32Max) {
      throw std::invalid_argument("control block: band index out of range");
    }
  }
  // Checked before sealing rather than after: the outcome is the same, and a
  // huge record is never copied into locked memory.
  if (p + 4 * count > kMaxVariableBytes) throw FenwardenError::unwrapFailed();

  // The 16 fixed bytes are the token length (8), P (4) and N (4).
  const SecureBytes plaintext(static_cast<std::ptrdiff_t>(16 + p + 4 * count));
  std::uint8_t* out = plaintext.mutableBytes().data();
  putBE(out, static_cast<std::uint64_t>(control.tokenLength), 8);
  putBE(out + 8, p, 4);
  std::memcpy(out + 12, control.containerPassphrase.bytes().data(), p);
  putBE(out + 12 + p, count, 4);
  for (std::uint64_t k = 0; k < count; ++k) {
    putBE(out + 16 + p + 4 * k, static_cast<std::uint64_t>(control.bandIndices[k]), 4);
  }

  const Crypto::GCMBox box = Crypto::gcmSeal(key, plaintext, Crypto::utf8(vaultID));
  plaintext.zeroize();

  std::vector<std::uint8_t> block(controlBlockSize);
  // This is the plaintext length plus the 16-byte tag. The size check above guarantees that it
  // fits: the largest variable part, 16336 bytes, seals to 16368, which with the 16-byte header
  // fills the block exactly and leaves no room for fill.
  const std::size_t sealedLength = box.ciphertextAndTag.size();
  std::memcpy(block.data(), box.nonce.data(), Crypto::nonceLength);
  putBE(block.data() + Crypto::nonceLength, sealedLength, 4);
  std::memcpy(block.data() + kHeaderBytes, box.ciphertextAndTag.data(), sealedLength);
  Randomness::fill(std::span<std::uint8_t>(block).subspan(kHeaderBytes + sealedLength));
  return block;
}

Control openControlBlock(std::span<const std::uint8_t> block, const SecureBytes& key, std::string_view vaultID) {
  if (block.size() < kHeaderBytes) throw FenwardenError::unwrapFailed();
  const std::uint64_t sealedLength = getBE(block.data() + Crypto::nonceLength, 4);
  // L is stored outside the seal, so it is only a claim until gcmOpen succeeds. It is bounded here
  // to keep the slice inside the block; a wrong L that still fits moves the place the tag is taken
  // from and fails there. The fill after the sealed part is not examined.
  if (sealedLength < Crypto::tagLength || block.size() < kHeaderBytes + sealedLength) {
    throw FenwardenError::unwrapFailed();
  }
  Crypto::GCMBox box;
  box.nonce.assign(block.begin(), block.begin() + Crypto::nonceLength);
  const auto sealed = block.subspan(kHeaderBytes, sealedLength);
  box.ciphertextAndTag.assign(sealed.begin(), sealed.end());

  const SecureBytes plaintext = Crypto::gcmOpen(key, box, Crypto::utf8(vaultID));
  // The returned record holds its own copies, so the decrypted buffer is wiped whether parsing
  // succeeds or throws.
  try {
    Control control = readPlaintext(plaintext.bytes());
    plaintext.zeroize();
    return control;
  } catch (...) {
    plaintext.zeroize();
    throw;
  }
}

}  // namespace kavri::DecoyVault
