#include <gtest/gtest.h>

#include "FenwardenCore/DetachReportLines.hpp"
#include "FenwardenCore/ServiceWaitLines.hpp"

namespace kavri {
namespace {

using DetachReportLines::Holder;
using DetachReportLines::Kind;
using DetachReportLines::Report;

// What the tool prints, the app reads back unchanged, among the tool's own
// words; a name that would break a line is shown, not obeyed.
TEST(DetachReportLines, WhatTheToolPrintsTheAppReadsBack) {
  const Report report{{{Kind::process, 41, "sleep"}, {Kind::process, 42, "my editor"}},
                      {{Kind::opaque, 7, "passagent"},
                       {Kind::otherUser, 0, ""},
                       {Kind::loop, 0, "/dev/loop7"},
                       {Kind::namespaces, 9, "python3"},
                       {Kind::parked, 10, "sender"}},
                      true};
  const auto text = "hdiutil: something\n" + DetachReportLines::format(report) + "\"/dev/loop3\" ejected.\n";
  EXPECT_EQ(DetachReportLines::parse(text), report);

  const auto tricky = DetachReportLines::format({{{Kind::process, 5, "a\tb\nkavri-detach\tsealed"}}, {}, false});
  const auto read = DetachReportLines::parse(tricky);
  EXPECT_FALSE(read.sealed);
  ASSERT_EQ(read.ended.size(), 1u);
  EXPECT_EQ(read.ended[0].name, "a?b?kavri-detach?sealed");
}

// Lines of another form name no one: above all, nothing the tool did not
// say it ended is taken as ended.
TEST(DetachReportLines, OtherLinesNameNoOne) {
  const struct {
    const char* what;
    const char* text;
  } cases[] = {
      {"empty", ""},
      {"the tool's words", "\"/dev/loop3\" ejected.\n"},
      {"another tag", "kavri-detached\tended\t5\tsleep\n"},
      {"no pid", "kavri-detach\tended\t\tsleep\n"},
      {"pid 0", "kavri-detach\tended\t0\tsleep\n"},
      {"negative pid", "kavri-detach\tended\t-1\tsleep\n"},
      {"pid with words", "kavri-detach\tended\t5x\tsleep\n"},
      {"too few fields", "kavri-detach\tended\t5\n"},
      {"too many fields", "kavri-detach\tended\t5\tsleep\textra\n"},
      {"unknown kind", "kavri-detach\tholds\tghost\t5\tsleep\n"},
      {"sealed with more", "kavri-detach\tsealed\tyes\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetachReportLines::parse(c.text), Report{}) << c.what;
}

TEST(DetachReportLines, EachKindIsNamedSoAPersonKnowsWhatItIs) {
  const struct {
    Holder holder;
    const char* text;
  } cases[] = {
      {{Kind::process, 5, "sleep"}, "sleep"},
      {{Kind::opaque, 5, "passagent"}, "passagent (can\u2019t be looked into)"},
      {{Kind::otherUser, 0, ""}, "a program of another user"},
      {{Kind::loop, 0, "/dev/loop7"}, "/dev/loop7 (a loop over a file on the drive)"},
      {{Kind::namespaces, 9, "python3"}, "python3 (keeps a mount namespace that may hold the drive)"},
      {{Kind::parked, 9, "sender"}, "sender (has files waiting in a socket, maybe the drive\u2019s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetachReportLines::describe(c.holder), c.text);
}

}  // namespace
}  // namespace kavri

namespace kavri {
namespace {

// The tools' word that a disk-service call waits: only the exact form is
// one, and the readers of the output never see it.
TEST(ServiceWaitLines, OnlyTheExactFormIsAWaitAndStrippingLeavesEverythingElse) {
  EXPECT_EQ(ServiceWaitLines::parse(ServiceWaitLines::format(28)), 28);
  EXPECT_EQ(ServiceWaitLines::parse("kavri-wait\tdisk-service\t0"), 0);
  for (const char* other : {"kavri-wait\tdisk-service\t", "kavri-wait\tdisk-service\t-1", "kavri-wait\tdisk-service\t2x",
                            "kavri-wait\tother\t2", "kavri-detach\tsealed", " kavri-wait\tdisk-service\t2"})
    EXPECT_FALSE(ServiceWaitLines::parse(other)) << other;
  const std::string said = ServiceWaitLines::format(28) + "<plist>\n" + ServiceWaitLines::format(3) + "</plist>";
  const auto kept = ServiceWaitLines::strip(std::vector<std::uint8_t>(said.begin(), said.end()));
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "<plist>\n</plist>");
}

}  // namespace
}  // namespace kavri
