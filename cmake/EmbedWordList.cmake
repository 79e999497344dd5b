# Turns the word list into a C++ array at build time.
file(STRINGS ${INPUT} words)
list(LENGTH words count)
if(NOT count EQUAL 2048)
  message(FATAL_ERROR "word list must hold 2048 words, has ${count}")
endif()
file(READ ${INPUT} raw HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," raw "${raw}")
file(WRITE ${OUTPUT}
"// Generated from Resources/bip39-english.txt; do not edit.
#include <cstddef>
namespace kavri::detail {
extern const unsigned char kBip39EnglishFile[] = {${raw}};
extern const std::size_t kBip39EnglishFileSize = sizeof(kBip39EnglishFile);
}
")
