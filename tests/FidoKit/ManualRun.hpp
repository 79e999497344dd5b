// A fixture for providers that answer without a key: every answer is posted
// to a ManualExecutor, and run() drives it to the end on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "FenwardenCore/Concurrency/ManualExecutor.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FidoKit/FidoProvider.hpp"

namespace kavri::testing {

class ManualRun : public ::testing::Test {
 protected:
  template <class T, class Start>
  Outcome<T> run(Start start) {
    std::optional<Outcome<T>> result;
    start(WeakExecutor(executor), [&](Outcome<T> outcome) { result.emplace(std::move(outcome)); });
    EXPECT_FALSE(result.has_value()) << "answers must be posted, never given inline";
    executor->runAll();
    if (!result) ADD_FAILURE() << "no answer";
    return result ? std::move(*result) : Outcome<T>::failure(FenwardenError::unwrapFailed());
  }

  static FenwardenError::Code codeOf(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const FenwardenError& error) {
      return error.code();
    }
  }

  std::shared_ptr<ManualExecutor> executor = ManualExecutor::create();
};

}  // namespace kavri::testing
