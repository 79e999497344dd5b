// How a helper waits on writes its bands' folder refuses, and the record it
// keeps of them for the tools.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "DiskImageCore/helper/WriteTrouble.hpp"

using namespace kavri::diskimage;
using namespace std::chrono_literals;

namespace {

using State = WriteTrouble::State;

TEST(WriteTrouble, TheRecordReadsBackAndAnythingElseIsNoRecord) {
  for (const auto& trouble : {WriteTrouble{State::waiting, ENOSPC, 1766000000}, WriteTrouble{State::failed, EACCES, 0}})
    EXPECT_EQ(decodeWriteTrouble(encodeWriteTrouble(trouble)), trouble);
  // A record is a state, a positive errno and a time with single spaces between them. The lines
  // break this one way each: missing or extra fields, an unknown state, an errno of 0 or below, a
  // time that is no number, a double space.
  for (const char* line : {"", "waiting", "waiting 28", "stuck 28 1", "failed 0 1", "failed -5 1", "failed 28 x",
                           "failed 28 1 2", "waiting  28 1"})
    EXPECT_EQ(decodeWriteTrouble(line), std::nullopt) << line;
}

// The step answers from a script of errnos, one per try; the record's
// changes are kept in order.
struct Scripted {
  explicit Scripted(std::vector<int> script) : answers(std::move(script)) {}
  std::vector<int> answers;
  std::size_t tries = 0;
  std::vector<std::optional<WriteTrouble>> records;
  int pauses = 0;

  SpaceWait wait(std::chrono::milliseconds limit) {
    // The pause only counts, so a limit of 60 seconds costs the tests no time. Both callbacks
    // point back to this object, which must outlive the wait.
    return SpaceWait(limit, [this](const std::optional<WriteTrouble>& t) { records.push_back(t); }, [this] { ++pauses; });
  }
  std::function<int()> step() {
    // Past the end of the script a try succeeds, so a write cannot be refused for ever.
    return [this] { return tries < answers.size() ? answers[tries++] : 0; };
  }
  int thrown(SpaceWait& wait) {
    try {
      // The position in the script is kept in the object, not in the step. A test that changes the
      // answers must therefore set tries back to 0.
      wait.perform(step());
    } catch (const std::system_error& error) {
      return error.code().value();
    }
    return 0;
  }
};

TEST(SpaceWait, AWriteRefusedForLackOfSpaceWaitsAndGoesThroughOnceThereIsRoom) {
  for (const int error : {ENOSPC, EDQUOT}) {
    Scripted script({error, error, error, 0});
    auto wait = script.wait(60s);
    EXPECT_EQ(script.thrown(wait), 0);
    EXPECT_EQ(script.tries, 4u);
    // One pause follows each of the three refusals, and none the try that went through.
    EXPECT_EQ(script.pauses, 3);
    // Said while it waited, taken back once nothing was lost.
    ASSERT_EQ(script.records.size(), 2u);
    ASSERT_TRUE(script.records[0]);
    EXPECT_EQ(script.records[0]->state, State::waiting);
    EXPECT_EQ(script.records[0]->error, error);
    EXPECT_EQ(script.records[1], std::nullopt);
  }
}

TEST(SpaceWait, PastItsTimeAWriteFailsAndTheNextRefusedOnesFailAtOnceUntilOneGoesThrough) {
  std::vector<std::optional<WriteTrouble>> records;
  int pauses = 0;
  SpaceWait wait(
      20ms, [&](const std::optional<WriteTrouble>& t) { records.push_back(t); },
      [&] {
        // Real sleeping is needed here, as the limit of 20 ms has to pass. It does so after a few
        // pauses.
        ++pauses;
        std::this_thread::sleep_for(5ms);
      });
  const auto refusedUntil = [](int tries) {
    // The count lives in the lambda, so a new step starts from zero. With 1 << 20 refusals it
    // outlasts the limit and acts as a full disk.
    return [tries, n = 0]() mutable { return n++ < tries ? ENOSPC : 0; };
  };
  const auto thrown = [&](std::function<int()> step) {
    try {
      wait.perform(step);
    } catch (const std::system_error& error) {
      return error.code().value();
    }
    return 0;
  };
  EXPECT_EQ(thrown(refusedUntil(1 << 20)), ENOSPC);
  EXPECT_GT(pauses, 0);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()->state, State::failed);
  const int pausesBefore = pauses;
  EXPECT_EQ(thrown(refusedUntil(1 << 20)), ENOSPC);
  EXPECT_EQ(pauses, pausesBefore) << "a write waited though one had given up";
  // A write that goes through ends the giving up; the loss stays recorded.
  EXPECT_EQ(thrown(refusedUntil(0)), 0);
  // One refusal, then success: the single pause shows that waiting is allowed again after the
  // write before it went through.
  EXPECT_EQ(thrown(refusedUntil(1)), 0);
  EXPECT_EQ(pauses, pausesBefore + 1) << "the refused write no longer waited";
  EXPECT_EQ(records.back()->state, State::failed);
}

TEST(SpaceWait, AnyOtherRefusalFailsAtOnceAndIsRecordedAsLost) {
  for (const int error : {EACCES, EROFS, EIO}) {
    Scripted script({error});
    auto wait = script.wait(60s);
    EXPECT_EQ(script.thrown(wait), error);
    EXPECT_EQ(script.pauses, 0);
    ASSERT_EQ(script.records.size(), 1u);
    EXPECT_EQ(script.records[0]->state, State::failed);
    EXPECT_EQ(script.records[0]->error, error);
    // Lost stays lost: a later write that goes through takes nothing back.
    script.answers = {ENOSPC, 0};
    script.tries = 0;
    EXPECT_EQ(script.thrown(wait), 0);
    EXPECT_EQ(script.records.back()->state, State::failed);
  }
}

TEST(SpaceWait, AFailedWriteBackIsRecordedAsLostKeepingTheTimeOfTheFirstRefusal) {
  Scripted script({ENOSPC, 0});
  auto wait = script.wait(60s);
  // This write waited and went through, so nothing is lost yet.
  EXPECT_EQ(script.thrown(wait), 0);
  script.answers = {ENOSPC, ENOSPC};
  script.tries = 0;
  // Reports a loss directly, without a step to try. The record must carry this errno and not the
  // earlier ENOSPC.
  wait.failed(EIO);
  ASSERT_FALSE(script.records.empty());
  EXPECT_EQ(script.records.back()->state, State::failed);
  EXPECT_EQ(script.records.back()->error, EIO);
}

}  // namespace
