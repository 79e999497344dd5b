/*
 * Checks skipsLogReplay against mount option lists: the option counts in both spellings, alone or
 * among others, but not as part of another option's value, as in "subvol=/rescue=nologreplay".
 */
#include <gtest/gtest.h>

#include "DiskImageCore/listing/UncleanMount.hpp"

using namespace kavri::diskimage;

TEST(DiskImageUncleanMount, OnlyAnOptionThatSkipsTheLogReplayCounts) {
  const struct {
    const char* options;
    bool skips;
  } cases[] = {
      {"ro,space_cache=v2,rescue=nologreplay,subvolid=5,subvol=/", true},
      {"rescue=nologreplay", true},
      {"ro,nologreplay", true},
      {"ro,space_cache=v2,subvolid=5,subvol=/", false},
      {"rescue=usebackuproot", false},
      {"ro,subvol=/rescue=nologreplay", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(skipsLogReplay(c.options), c.skips) << c.options;
}
