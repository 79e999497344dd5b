/*
 * Drives the remove-key window against a header file in a scratch folder and checks both what it
 * shows and what the file holds afterwards. A test writes a header, opens the window through the
 * fixture, clicks a row's button, then looks the widgets up again. The window acts through
 * callbacks the fixture supplies: one removes a key and reports through done, another answers the
 * confirmation question. Unless a test passes its own removal, revoke rewrites the file the window
 * was opened on, so the header must be written before the window opens. The text functions at the
 * end are checked without a window.
 */
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "AppTestSupport.hpp"
#include "FenwardenApp/Wizards/RemoveKeyView.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/HeaderBytes.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "FenwardenCore/VaultCrypto.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;

// A missing label and an empty one are different inputs here, and the text cases below need both:
// each makes the window fall back to the id.
Unlocker key(std::string id, std::optional<std::string> label, std::optional<std::string> createdAt = std::nullopt) {
  return Unlocker{.id = std::move(id), .type = UnlockerType::fido2HmacSecret, .label = std::move(label),
                  .createdAt = std::move(createdAt)};
}
Unlocker phrase() { return Unlocker{.id = "u-recovery", .type = UnlockerType::recoveryPhrase}; }

// Replaces the whole file. The temporary stream is destroyed at the end of its statement, which
// flushes and closes it, so a window opened next reads complete bytes. The id and label are
// constants, which is why revoke can pass the unlockers alone.
void writeHeader(const VaultLayout& layout, std::vector<Unlocker> unlockers) {
  Header header;
  header.vaultID = "3f0c1f8e-5d7a-4a53-9a43-0b8f3f1f2a10";
  header.label = "KAVRI Drive";
  header.unlockers = std::move(unlockers);
  const auto bytes = HeaderBytes::serialize(header);
  std::ofstream(layout.headerURL(), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The stream-buffer iterators take each byte as it is, whitespace included. The extra parentheses
// around the first one keep the line from being parsed as a function declaration.
Header readHeader(const VaultLayout& layout) {
  std::ifstream in(layout.headerURL(), std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return HeaderBytes::deserialize(bytes);
}

// The registry's revocation as the window sees it: refuses what would leave
// too few unlockers, does nothing for an id that is gone, else rewrites the
// header without the key.
void revoke(const VaultLayout& layout, const std::string& id) {
  Header header = readHeader(layout);
  const auto found = std::find_if(header.unlockers.begin(), header.unlockers.end(),
                                  [&](const Unlocker& u) { return u.id == id; });
  if (found == header.unlockers.end()) return;
  // Thrown before anything is written, so a refusal leaves the file as it was.
  if (!VaultCrypto::canRevoke(header, id)) throw FenwardenError::wouldLeaveTooFewUnlockers();
  header.unlockers.erase(found);
  writeHeader(layout, header.unlockers);
}

class RemoveKeyViewTest : public testing::Test {
 protected:
  void SetUp() override { folder_ = test::scratchFolder("remove-key"); }
  void TearDown() override { fs::remove_all(folder_); }

  VaultLayout layout() const { return VaultLayout(folder_); }

  // Builds and shows the window with scripted services. The removal runs inside the click and
  // calls done before returning, so a test can check the result right after click(). Pass
  // revokeKey to replace the default removal.
  std::unique_ptr<RemoveKeyView> open(std::function<void(const std::string&)> revokeKey = nullptr) {
    const VaultLayout drive = layout();
    if (!revokeKey) revokeKey = [drive](const std::string& id) { revoke(drive, id); };
    auto window = std::make_unique<RemoveKeyView>(
        drive, [this] { ++closes_; },
        RemoveKeyView::Services{[revokeKey](const std::string& id, std::function<void(std::exception_ptr)> done) {
                                  try {
                                    revokeKey(id);
                                  } catch (...) {
                                    // An exception becomes the error argument of done, and the
                                    // return keeps done from being called twice. The success call
                                    // stands outside the try, so an exception thrown while the
                                    // window handles it is not reported as a failed removal.
                                    return done(std::current_exception());
                                  }
                                  done(nullptr);
                                },
                                [this](const QString& title, const QString& message, const QString& confirm) {
                                  asked_.push_back(title);
                                  EXPECT_EQ(message, RemoveKeyView::confirmMessage);
                                  EXPECT_EQ(confirm, QStringLiteral("Remove Key"));
                                  // Read when the question is asked, so a test can change the
                                  // answer between two clicks on the same window.
                                  return answer_;
                                },
                                nullptr});
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    return window;
  }

  // Finds the rows by object name within the current step. Tests call this again after a removal
  // instead of keeping the pointers, because the list changes.
  static std::vector<QWidget*> rows(RemoveKeyView& window) {
    std::vector<QWidget*> found;
    for (QWidget* w : window.step()->findChildren<QWidget*>(QStringLiteral("keyRow"))) found.push_back(w);
    return found;
  }
  // The first label in a row is taken as its title; the row must have one, since at(0) requires
  // it.
  static QStringList rowTitles(RemoveKeyView& window) {
    QStringList titles;
    for (QWidget* row : rows(window)) titles << row->findChildren<QLabel*>().at(0)->text();
    return titles;
  }
  // Null when the row offers no removal, which is how the tests recognize a key that must stay.
  static QPushButton* removeButton(QWidget* row) { return row->findChild<QPushButton*>(); }
  static int dividers(RemoveKeyView& window) {
    return static_cast<int>(window.step()->findChildren<QFrame*>(QStringLiteral("divider")).size());
  }
  // The text must match exactly and the label must be visible, so the window has to be shown
  // first.
  static bool shows(RemoveKeyView& window, const QString& text) {
    for (QLabel* label : window.step()->findChildren<QLabel*>()) {
      if (label->text() == text && label->isVisible()) return true;
    }
    return false;
  }

  fs::path folder_;
  // Counts calls of the window's close callback.
  int closes_ = 0;
  bool answer_ = true;
  // Titles of the confirmation questions, in the order asked.
  QStringList asked_;
};

// A key can go if the phrase and another key remain. One key and the phrase make two unlockers,
// and removal would leave one, so no button appears. Three keys without a phrase offer none
// either, so the number of unlockers alone does not decide. Dividers stand between rows: three
// rows have two.
TEST_F(RemoveKeyViewTest, OffersRemoveOnlyWhereTheDriveKeepsTwoWaysToUnlock) {
  struct Case {
    const char* name;
    std::vector<Unlocker> unlockers;
    int rows;
    int removable;
    int dividers;
    bool note;
  };
  const std::vector<Case> cases = {
      {"one key and the phrase", {key("u-01", "First key"), phrase()}, 1, 0, 0, true},
      {"two keys and the phrase", {key("u-01", "First key"), key("u-02", "Backup"), phrase()}, 2, 2, 1, false},
      {"keys without a phrase", {key("u-01", "First key"), key("u-02", "Backup"), key("u-03", "")}, 3, 0, 2, true},
      {"the phrase alone", {phrase()}, 0, 0, 0, false},
      {"three keys", {key("u-01", "A"), phrase(), key("u-02", "B"), key("u-03", "C")}, 3, 3, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeHeader(layout(), c.unlockers);
    auto window = open();
    ASSERT_NE(window->step(), nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Remove a key"));
    EXPECT_EQ(window->step()->titleLabel()->text(), QStringLiteral("Remove a key"));
    EXPECT_EQ(window->step()->subtitleLabel(), nullptr);
    EXPECT_EQ(window->step()->stepDots(), nullptr);
    EXPECT_TRUE(shows(*window, RemoveKeyView::explanation));
    const auto found = rows(*window);
    EXPECT_EQ(static_cast<int>(found.size()), c.rows);
    EXPECT_EQ(std::count_if(found.begin(), found.end(), [](QWidget* r) { return removeButton(r) != nullptr; }),
              c.removable);
    EXPECT_EQ(dividers(*window), c.dividers);
    EXPECT_EQ(shows(*window, RemoveKeyView::blockedNote), c.note);
  }
}

// A QLabel left on automatic format would render this label as markup and decode the entity.
// Checking the format as well as the text matters, because text() returns the raw string in either
// case.
TEST_F(RemoveKeyViewTest, AKeyLabelIsShownAsPlainText) {
  writeHeader(layout(), {key("u-01", "<b>Work</b> &amp; <i>home</i>"), key("u-02", "Backup"), phrase()});
  auto window = open();
  ASSERT_EQ(rows(*window).size(), 2u);
  for (QLabel* label : rows(*window)[0]->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(rowTitles(*window)[0], QStringLiteral("<b>Work</b> &amp; <i>home</i>"));
}

TEST_F(RemoveKeyViewTest, RemovesAConfirmedKeyAndShowsTheNewHeader) {
  writeHeader(layout(), {key("u-01", "First key", "2025-03-09T10:00:00Z"), key("u-02", std::nullopt), phrase()});
  auto window = open();
  EXPECT_EQ(rowTitles(*window), (QStringList{QStringLiteral("Primary key"), QStringLiteral("u-02")}));
  test::screenshot(window.get(), "remove-key-list");
  // The rows' buttons come earlier in the search, so the last one found is the window's own.
  QPushButton* close = window->step()->findChildren<QPushButton*>().back();
  EXPECT_EQ(close->text(), QStringLiteral("Close"));
  EXPECT_TRUE(close->isDefault());

  // Cancelled: nothing changes.
  answer_ = false;
  removeButton(rows(*window)[0])->click();
  EXPECT_EQ(asked_, QStringList{QStringLiteral(u"Remove \u201CPrimary key\u201D (u-01)?")});
  EXPECT_EQ(window->revision(), 0);
  EXPECT_EQ(readHeader(layout()).unlockers.size(), 3U);

  answer_ = true;
  removeButton(rows(*window)[0])->click();
  // The three unlockers are now two, the remaining key and the phrase, so the remaining row loses
  // its button and the note appears.
  EXPECT_EQ(window->revision(), 1);
  EXPECT_FALSE(window->error().has_value());
  EXPECT_EQ(readHeader(layout()).unlockers.size(), 2U);
  EXPECT_EQ(rowTitles(*window), QStringList{QStringLiteral("u-02")});
  EXPECT_EQ(removeButton(rows(*window)[0]), nullptr);
  EXPECT_TRUE(shows(*window, RemoveKeyView::blockedNote));
  EXPECT_EQ(dividers(*window), 0);

  QTest::keyClick(window.get(), Qt::Key_Return);
  EXPECT_EQ(closes_, 1);
}

TEST_F(RemoveKeyViewTest, AFailedRemovalShowsItsMessageUntilOneSucceeds) {
  writeHeader(layout(), {key("u-01", "First key"), key("u-02", "Backup"), phrase()});
  int attempts = 0;
  const VaultLayout drive = layout();
  // The lambda refers to attempts and drive, which are declared before the window and therefore
  // outlive it.
  auto window = open([&](const std::string& id) {
    if (++attempts == 1) throw FenwardenError::wouldLeaveTooFewUnlockers();
    revoke(drive, id);
  });
  removeButton(rows(*window)[1])->click();
  ASSERT_TRUE(window->error().has_value());
  // Copied, because the window drops its error after the later success and the text is still
  // needed to prove it is gone.
  const QString refusal = *window->error();
  EXPECT_TRUE(refusal.startsWith(QStringLiteral(u"Can\u2019t remove this key"))) << refusal.toStdString();
  EXPECT_TRUE(shows(*window, refusal));
  EXPECT_FALSE(shows(*window, RemoveKeyView::blockedNote));
  test::screenshot(window.get(), "remove-key-refused");

  // A cancelled confirmation leaves the message.
  answer_ = false;
  removeButton(rows(*window)[1])->click();
  EXPECT_TRUE(shows(*window, refusal));

  answer_ = true;
  removeButton(rows(*window)[1])->click();
  EXPECT_FALSE(window->error().has_value());
  EXPECT_FALSE(shows(*window, refusal));
  EXPECT_EQ(rowTitles(*window), QStringList{QStringLiteral("Primary key")});
  // The revision counts finished attempts, refused or not: the refusal made it 1, the cancelled
  // question added nothing, and the success made it 2.
  EXPECT_EQ(window->revision(), 2);
}

// Bytes that are no header must still give a window that can be closed: an error step whose sole
// button is OK, pressed here through Return.
TEST_F(RemoveKeyViewTest, AnUnreadableHeaderShowsTheErrorScreen) {
  { std::ofstream(layout().headerURL()) << "not a header"; }
  auto window = open();
  EXPECT_EQ(window->step()->titleLabel()->text(), QStringLiteral(u"Couldn\u2019t remove key"));
  EXPECT_EQ(window->step()->icon(), QStringLiteral("exclamationmark.triangle.fill"));
  const auto buttons = window->step()->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0]->text(), QStringLiteral("OK"));
  EXPECT_TRUE(shows(*window, QString::fromStdString(UserFacingMessage::text(FenwardenError::headerCorrupt(false)))));
  test::screenshot(window.get(), "remove-key-unreadable");
  QTest::keyClick(window.get(), Qt::Key_Return);
  EXPECT_EQ(closes_, 1);
}

TEST(RemoveKeyViewText, LabelsAndDetails) {
  struct Case {
    Unlocker unlocker;
    const char16_t* label;
    const char16_t* detail;
  };
  // A date appears when the timestamp has date, time and zone. Noon at +02:00 is 10:00 UTC, still
  // 9 March. Fractional seconds, a bare date, free text and month 13 leave the id alone as the
  // detail. The label "First key" is displayed as "Primary key".
  const std::vector<Case> cases = {
      {key("u-01", "First key", "2025-03-09T12:00:00Z"), u"Primary key", u"u-01 \u00B7 Added 2025-03-09"},
      {key("u-02", "Travel key", "2025-03-09T12:00:00+02:00"), u"Travel key", u"u-02 \u00B7 Added 2025-03-09"},
      {key("u-03", "", "2025-03-09T12:00:00.250Z"), u"u-03", u"u-03"},
      {key("u-04", std::nullopt, "2025-03-09"), u"u-04", u"u-04"},
      {key("u-05", "Spare", "9 March 2025"), u"Spare", u"u-05"},
      {key("u-06", "Spare", std::nullopt), u"Spare", u"u-06"},
      {key("u-07", "Spare", "2025-13-40T12:00:00Z"), u"Spare", u"u-07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unlocker.id);
    EXPECT_EQ(RemoveKeyView::displayLabel(c.unlocker), QString::fromUtf16(c.label));
    EXPECT_EQ(RemoveKeyView::detail(c.unlocker), QString::fromUtf16(c.detail));
  }
}

}  // namespace
}  // namespace kavri
