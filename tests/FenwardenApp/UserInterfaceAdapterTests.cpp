/*
 * Checks how an alert request becomes a dialog, how the dialog's response code becomes a button
 * index, and how a callback-style phrase check becomes a plain bool. The alerts are built but not
 * shown: the tests read their parts directly and pass response codes in by hand. For the phrase
 * check, small lambdas play the verifier and reply late or at once.
 */
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/UserInterfaceAdapters.hpp"

namespace kavri {
namespace {

TEST(QtAlerts, BuildsTheRequestedAlert) {
  AlertRequest request;
  request.title = "Delete Work?";
  request.message = "This cannot be undone.";
  request.buttons = {"Delete", "Cancel"};
  request.escapeButton = 1;
  request.warning = true;
  auto alert = QtAlerts::make(request);
  EXPECT_EQ(alert->messageText(), "Delete Work?");
  EXPECT_EQ(alert->informativeText(), "This cannot be undone.");
  EXPECT_EQ(alert->style(), AlertDialog::Style::warning);
  ASSERT_EQ(alert->buttons().size(), 2);
  EXPECT_EQ(alert->buttons()[0]->text(), "Delete");
  EXPECT_EQ(alert->buttons()[1]->text(), "Cancel");
  // A request without rows gets no accessory view at all, not an empty one.
  EXPECT_EQ(alert->accessoryView(), nullptr);
}

TEST(QtAlerts, RowsBecomeTheAccessoryText) {
  AlertRequest request;
  request.title = "Locked";
  request.rows = {{AlertRow::Style::heading, "Your drive is locked."}, {AlertRow::Style::note, "Keep the key."}};
  auto alert = QtAlerts::make(request);
  ASSERT_NE(alert->accessoryView(), nullptr);
  QStringList texts;
  for (auto* label : alert->accessoryView()->findChildren<QLabel*>()) texts << label->text();
  // Comparing the whole list also fixes the order of the rows and rules out extra labels.
  EXPECT_EQ(texts, (QStringList{"Your drive is locked.", "Keep the key."}));
}

TEST(QtAlerts, AnswerCodesBecomeButtonIndices) {
  AlertRequest twoWithEscape;
  twoWithEscape.buttons = {"Delete", "Cancel"};
  twoWithEscape.escapeButton = 1;
  AlertRequest threeWithout;
  threeWithout.buttons = {"Retry", "Forget", "Keep"};
  AlertRequest none;
  none.buttons = {};
  struct Case {
    const char* what;
    int response;
    const AlertRequest* request;
    std::size_t expected;
  };
  // An abort picks escapeButton where one is set, otherwise the last button: 3 buttons give index
  // 2. With no buttons the result is 0, which is not a valid index into the empty list.
  const std::vector<Case> cases = {
      {"first", AlertDialog::firstButton, &twoWithEscape, 0},
      {"second", AlertDialog::secondButton, &twoWithEscape, 1},
      {"third", AlertDialog::thirdButton, &threeWithout, 2},
      {"aborted with an Escape button", AlertDialog::abortResponse, &twoWithEscape, 1},
      {"aborted without one: the last button", AlertDialog::abortResponse, &threeWithout, 2},
      {"a code past the buttons", AlertDialog::thirdButton, &twoWithEscape, 1},
      {"no buttons at all", AlertDialog::abortResponse, &none, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(QtAlerts::buttonIndex(c.response, *c.request), c.expected) << c.what;
}

TEST(QtRecoveryPrompt, WaitsForAVerdictThatArrivesLater) {
  std::string seen;
  const auto later = [&seen](const SecureBytes& phrase, std::function<void(bool)> reply) {
    seen.assign(phrase.bytes().begin(), phrase.bytes().end());
    // The zero timer fires only when the event loop turns, so verifyNow has to keep it turning
    // while it waits. The reply is captured by value because this call has returned by then.
    QTimer::singleShot(0, [reply] { reply(true); });
  };
  EXPECT_TRUE(QtRecoveryPrompt::verifyNow(later, SecureBytes::fromText("abandon ability")));
  EXPECT_EQ(seen, "abandon ability");

  // This verdict arrives before the verifier returns, so it must count even though no waiting has
  // begun.
  const auto atOnce = [](const SecureBytes&, std::function<void(bool)> reply) { reply(false); };
  EXPECT_FALSE(QtRecoveryPrompt::verifyNow(atOnce, SecureBytes::fromText("abandon")));
  // Without a verifier the answer is a refusal, not an endless wait.
  EXPECT_FALSE(QtRecoveryPrompt::verifyNow({}, SecureBytes::fromText("abandon")));
}

}  // namespace
}  // namespace kavri
