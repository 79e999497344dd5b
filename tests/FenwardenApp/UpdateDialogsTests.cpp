// The update dialogs over a real update service talking to the local HTTPS
// stand-in for the update host: real packages, a scratch Downloads folder.
// The alerts and the file manager are recorded; the alert windows
// themselves are checked offscreen.
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>
#include <ostream>

#include "FenwardenApp/QtMainExecutor.hpp"
#include "FenwardenApp/StatusMenuModel.hpp"
#include "FenwardenApp/UpdateDialogs.hpp"
#include "FenwardenApp/UserInterfaceAdapters.hpp"
#include "RegistryKit/VaultRegistry.hpp"
#include "UpdateKit/UpdateServiceFixture.hpp"

namespace kavri {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// that encloses UpdateDialogs. It makes a failed comparison of alerts readable, with the kind
// printed as its number.
void PrintTo(const UpdateDialogs::Alert& alert, std::ostream* out) {
  *out << "{kind " << static_cast<int>(alert.kind) << ", \"" << alert.message.toStdString() << "\", \""
       << alert.informative.toStdString() << "\", [" << alert.buttons.join(QStringLiteral(", ")).toStdString()
       << "]}";
}

}  // namespace kavri

using namespace kavri;
using namespace kavri::testing;

namespace {

using Alert = UpdateDialogs::Alert;
using Kind = UpdateDialogs::AlertKind;

// The no-break spaces keep the name and the version number from being split off when the row
// wraps. Tests fill %1 with the version, so arg("1.2.0") ends the row in "KAVRI 1.2.0.".
const QString upToDateRow = QStringLiteral("You’re using the latest version,\u00A0KAVRI\u00A0%1.");

// The kind is part of the comparison, so an alert built here never equals an up-to-date or error
// alert with the same words.
Alert ok(const QString& message, const QString& informative) {
  return {Kind::plain, message, informative, {QStringLiteral("OK")}};
}

Alert downloaded(const QString& version) {
  return ok(QStringLiteral("Update downloaded"),
            QStringLiteral("KAVRI %1 was saved to your Downloads folder. Before you install it, lock your KAVRI "
                           "Drive and quit KAVRI.")
                .arg(version));
}

// The order of the buttons gives the scripted answers their meaning: 0 is Download and 1 is Remind
// Me Later.
const Alert question{Kind::plain, QStringLiteral("A new version of KAVRI is available"),
                     QStringLiteral("KAVRI 1.3.0 is now available — you have 1.2.0. Would you like to download it now?"),
                     {QStringLiteral("Download"), QStringLiteral("Remind Me Later")}};

// Runs the dialogs against the fixture's service with both ports replaced by recorders. A test
// scripts its answers, acts through the dialogs or the hooks, runs the executor, then compares
// what was recorded.
class UpdateDialogsTest : public UpdateServiceFixture {
 protected:
  // The base goes first because the service handed to useService is the one it sets up.
  void SetUp() override {
    UpdateServiceFixture::SetUp();
    useService(service);
  }

  // The dialogs go before the base takes down what they work with, the reverse of SetUp.
  void TearDown() override {
    dialogs.reset();
    UpdateServiceFixture::TearDown();
  }

  // Swaps in a service together with new dialogs and hooks bound to it. What was recorded so far
  // stays, so a test that loops over cases clears it itself. The argument is taken by value, which
  // lets SetUp pass the member that is then assigned.
  void useService(std::shared_ptr<UpdateService> s) {
    service = std::move(s);
    UpdateDialogs::Ports ports;
    ports.present = [this](const Alert& alert) {
      shown.push_back(alert);
      events.push_back("alert " + alert.message.toStdString());
      // With no scripted answer the first button is taken: OK on a notice, but Download on the
      // question. A test that wants the offer declined has to queue a 1.
      if (answers.empty()) return 0;
      const int answer = answers.front();
      answers.pop_front();
      return answer;
    };
    // The full path goes to revealed. The shared event log gets just the file name, which is
    // enough to check the order against the alerts.
    ports.reveal = [this](const std::filesystem::path& file) {
      revealed.push_back(file);
      events.push_back("reveal " + file.filename().string());
    };
    // The hooks are filled again for the new dialogs, so a hook called after a swap reaches these
    // and not the earlier ones.
    dialogs = UpdateDialogs::create(service, std::move(ports));
    dialogs->hookInto(hooks);
  }

  // Runs the service's posted work until `count` alerts have been shown.
  bool waitForAlerts(std::size_t count) {
    // The count is a lower bound, so surplus alerts don't stall the wait. Tests compare the whole
    // list afterwards to catch them.
    return executor->runUntil([&] { return shown.size() >= count; });
  }

  // The release 1.3.0 found by a check of the service itself.
  Release offered() {
    // The check bypasses the dialogs, so no alert is recorded, but its manifest request does count
    // in requestsFor.
    Release r = release("1.3.0");
    publish(r);
    EXPECT_EQ(checkNow(), CheckOutcome::available);
    return r;
  }

  // Counts exact matches in the server's request log, including requests made by a service that
  // has since been replaced.
  std::size_t requestsFor(const std::string& path) const {
    const auto paths = server.requestPaths();
    return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path));
  }

  std::shared_ptr<UpdateDialogs> dialogs;
  StatusMenuActions::Hooks hooks;
  std::vector<Alert> shown;
  // Button indexes, used up from the front, one for each alert presented.
  std::deque<int> answers;
  std::vector<std::filesystem::path> revealed;
  // Alerts and reveals in one sequence, since the two separate lists can't show which came first.
  std::vector<std::string> events;
};

// The published version equals the running one, 1.2.0, so there is nothing newer to offer.
TEST_F(UpdateDialogsTest, NoNewerReleaseSaysUpToDateWithTheRunningVersion) {
  publish(release("1.2.0"));
  hooks.checkForUpdates();
  ASSERT_TRUE(waitForAlerts(1));
  const Alert upToDate{Kind::upToDate, QStringLiteral("KAVRI is up to date"), upToDateRow.arg("1.2.0"),
                       {QStringLiteral("OK")}};
  EXPECT_EQ(shown, std::vector<Alert>{upToDate});
  EXPECT_EQ(service->phase().get(), UpdatePhase::none);
}

TEST_F(UpdateDialogsTest, TwoChecksTogetherShareOneCheckAndEachShowsItsAlert) {
  publish(release("1.2.0"));
  // Both calls are made before the executor runs again, so the second finds the first check still
  // under way. The result is two equal alerts from one manifest request.
  dialogs->checkForUpdatesNow();
  dialogs->checkForUpdatesNow();
  ASSERT_TRUE(waitForAlerts(2));
  EXPECT_EQ(shown[0], shown[1]);
  EXPECT_EQ(shown[0].kind, Kind::upToDate);
  EXPECT_EQ(requestsFor(manifestPath()), 1u);
}

TEST_F(UpdateDialogsTest, CheckJoiningAHeldCheckIsAnsweredAtTheTimeLimit) {
  // The daily check is under way against a server that drips its answer;
  // the user's check joins it and is told when the time is up.
  publish(release("1.3.0"));
  // The slow answer keeps the daily check unfinished, so there is something for the user's check
  // to join.
  server.setRoute(manifestPath(), {{"file", "manifest.json"}, {"drip_seconds", 0.5}});
  service->check();
  dialogs->checkForUpdatesNow();
  // Nothing may be shown before the limit, even after the queued work has run.
  executor->runQueued();
  EXPECT_TRUE(shown.empty());
  // The test moves the clock by hand, so the limit passes at once. The thirty seconds below merely
  // bound the real wait for the alert.
  clock->advance(UpdateService::checkTimeLimit);
  ASSERT_TRUE(executor->runUntil([&] { return !shown.empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(shown, std::vector<Alert>{ok(QStringLiteral("Couldn’t check for updates"),
                                         QStringLiteral("Check your internet connection and try again."))});
}

TEST_F(UpdateDialogsTest, NewerReleaseAsksAndRemindMeLaterKeepsTheOfferInTheMenu) {
  const Release r = release("1.3.0");
  publish(r);
  answers = {1};
  dialogs->checkForUpdatesNow();
  ASSERT_TRUE(waitForAlerts(1));
  // Runs whatever the answer may have queued, so a download started by mistake would show in the
  // checks that follow.
  executor->runQueued();
  EXPECT_EQ(shown, std::vector<Alert>{question});
  EXPECT_EQ(service->phase().get(), UpdatePhase::available);
  EXPECT_FALSE(service->isDownloading());
  EXPECT_EQ(requestsFor("/releases/" + r.fileName), 0u);

  // The menu is built from the service's own state, which shows that declining leaves the release
  // available there.
  MenuInputs inputs;
  inputs.updatePhase = service->phase().get();
  inputs.latestVersion = service->latest().get()->version.description();
  const auto entries = buildStatusMenu(inputs);
  const bool offered = std::any_of(entries.begin(), entries.end(), [](const MenuEntry& e) {
    return e.title == "Download update 1.3.0" && e.command == MenuCommand::downloadUpdate && e.enabled;
  });
  EXPECT_TRUE(offered);
}

TEST_F(UpdateDialogsTest, DownloadAnswerSavesTheInstallerThenShowsIt) {
  const Release r = release("1.3.0");
  publish(r);
  // Takes Download on the question. The second alert finds the queue empty and gets 0, its OK.
  answers = {0};
  dialogs->checkForUpdatesNow();
  ASSERT_TRUE(waitForAlerts(2));
  EXPECT_EQ(shown, (std::vector<Alert>{question, downloaded("1.3.0")}));
  EXPECT_EQ(events.back(), "reveal " + r.fileName) << "the file is shown after the alert";
  EXPECT_EQ(revealed, std::vector<std::filesystem::path>{downloads / r.fileName});
  EXPECT_EQ(service->phase().get(), UpdatePhase::ready);
}

TEST_F(UpdateDialogsTest, CheckWhileDownloadingShowsOnlyTheNotice) {
  offered();
  // The outer optional tells whether the callback has run, the inner one how it ended. A
  // successful download leaves ended holding an empty optional, so has_value() is true.
  std::optional<std::optional<DownloadFailure>> ended;
  service->download([&](std::optional<DownloadFailure> f) { ended = f; });
  ASSERT_EQ(service->phase().get(), UpdatePhase::downloading);

  // The notice is expected by the time the call returns, without running the executor in between.
  hooks.checkForUpdates();
  EXPECT_EQ(shown, std::vector<Alert>{ok(QStringLiteral("Downloading update"),
                                         QStringLiteral("The update is already downloading. You can follow its "
                                                        "progress in the KAVRI menu."))});
  EXPECT_FALSE(service->isChecking());
  // The download was started on the service directly, so its end adds no alert and the notice
  // stays the only one.
  ASSERT_TRUE(executor->runUntil([&] { return ended.has_value(); }));
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(requestsFor(manifestPath()), 1u) << "only the first check fetched the manifest";
}

TEST_F(UpdateDialogsTest, CheckAfterTheDownloadShowsTheFileWithoutChecking) {
  const Release r = offered();
  ASSERT_EQ(downloadNow(), std::nullopt);
  // The finished download makes this reveal the file instead of checking. The one manifest request
  // counted below is the one from offered().
  hooks.checkForUpdates();
  executor->runQueued();
  EXPECT_EQ(revealed, std::vector<std::filesystem::path>{downloads / r.fileName});
  EXPECT_TRUE(shown.empty());
  EXPECT_FALSE(service->isChecking());
  EXPECT_EQ(requestsFor(manifestPath()), 1u);
}

TEST_F(UpdateDialogsTest, ReleaseFoundAlreadyInDownloadsIsShownWithoutAQuestion) {
  const Release r = offered();
  ASSERT_EQ(downloadNow(), std::nullopt);
  // A fresh start that knows of no release yet.
  useService(makeService(config()));
  // The question would have been recorded had it been asked, so an empty list shows that finding
  // the file was enough.
  dialogs->checkForUpdatesNow();
  ASSERT_TRUE(executor->runUntil([&] { return !revealed.empty(); }));
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(revealed, std::vector<std::filesystem::path>{downloads / r.fileName});
  EXPECT_EQ(service->phase().get(), UpdatePhase::ready);
}

TEST_F(UpdateDialogsTest, DeletedInstallerIsDownloadedAgainWithoutAQuestion) {
  const Release r = offered();
  ASSERT_EQ(downloadNow(), std::nullopt);
  // The service isn't told that the file is gone. It finds out when asked to show it, and the
  // phase turns to downloading within that call.
  std::filesystem::remove(downloads / r.fileName);

  hooks.showDownloadedUpdate();
  EXPECT_EQ(service->phase().get(), UpdatePhase::downloading);
  ASSERT_TRUE(waitForAlerts(1));
  EXPECT_EQ(shown, std::vector<Alert>{downloaded("1.3.0")});
  EXPECT_EQ(revealed, std::vector<std::filesystem::path>{downloads / r.fileName});
  EXPECT_EQ(readFileBytes(downloads / r.fileName), r.package);
  // One request from the first download and one from the repeat.
  EXPECT_EQ(requestsFor("/releases/" + r.fileName), 2u);
}

TEST_F(UpdateDialogsTest, ShowingWithNoDownloadedFileDoesNothing) {
  offered();
  hooks.showDownloadedUpdate();
  executor->runQueued();
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(revealed.empty());
  EXPECT_EQ(service->phase().get(), UpdatePhase::available);
}

TEST_F(UpdateDialogsTest, FailedDownloadsAreExplainedAndOfferedAgain) {
  struct Case {
    const char* name;
    // Runs before the release is published, so a change to it ends up in the manifest.
    std::function<void(Release&)> breakIt;
    QString message;
  };
  const std::vector<Case> cases{
      {"digest", [](Release& r) { r.sha256 = std::string(64, '0'); },
       QStringLiteral(
           "The downloaded file didn’t pass KAVRI’s security check, so it was deleted. Try again later.")},
      {"server error",
       [this](Release& r) {
         // The manifest is still served, so the check finds the release and the failure comes from
         // the package request.
         server.setRoute("/releases/" + r.fileName, {{"status", 500}, {"text", ""}});
       },
       QStringLiteral("Check your internet connection and try again.")},
      {"downloads folder",
       [this](Release&) {
         auto c = config();
         c.installer.downloadsDirectory = []() -> std::filesystem::path {
           throw DownloadFailed(DownloadFailure::disk);
         };
         // Replaces the service the loop has just made, because the folder lookup is part of its
         // configuration.
         useService(makeService(c));
       },
       QStringLiteral("KAVRI couldn’t save the file to your Downloads folder. Make sure KAVRI is allowed to access "
                      "it and there’s enough free space, then try again.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case keeps the failing folder lookup or an earlier phase from
    // carrying over.
    useService(makeService(config()));
    shown.clear();
    Release r = release("1.3.0");
    c.breakIt(r);
    publish(r);
    ASSERT_EQ(checkNow(), CheckOutcome::available);
    // Starts the download without the question, so the failure is the first alert shown.
    hooks.startUpdateDownload();
    ASSERT_TRUE(waitForAlerts(1));
    const Alert failed{Kind::error, QStringLiteral("Couldn’t download the update"), c.message, {QStringLiteral("OK")}};
    EXPECT_EQ(shown, std::vector<Alert>{failed});
    // The phase returns to available and not to none, which keeps the release on offer for another
    // try.
    EXPECT_EQ(service->phase().get(), UpdatePhase::available);
    EXPECT_TRUE(revealed.empty());
  }
}

TEST_F(UpdateDialogsTest, FailedChecksAreExplained) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    QString informative;
  };
  const std::vector<Case> cases{
      {"bad signature",
       [this] { publishText(manifestOf(release("1.3.0")), "not a signature\n"); },
       QStringLiteral("KAVRI couldn’t verify the update information. Try again later.")},
      {"unreachable",
       [this] {
         auto c = config();
         // A port nobody listens on: the connection is refused at once.
         c.transfer.testRoute->connectTo = {std::string(UpdateManifest::allowedHost) + ":443:127.0.0.1:1"};
         useService(makeService(c));
       },
       QStringLiteral("Check your internet connection and try again.")},
      {"no update keys in this build",
       [this] {
         auto c = config();
         c.publicKeys = {};
         useService(makeService(c));
       },
       QStringLiteral("Updates aren’t set up in this build of KAVRI.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useService(makeService(config()));
    shown.clear();
    // Comes after the new service is made, since two of the cases replace it with one configured
    // to fail.
    c.breakIt();
    dialogs->checkForUpdatesNow();
    ASSERT_TRUE(waitForAlerts(1));
    EXPECT_EQ(shown, std::vector<Alert>{ok(QStringLiteral("Couldn’t check for updates"), c.informative)});
  }
}

TEST_F(UpdateDialogsTest, TheMenusUpdateItemsReachTheDialogs) {
  const Release r = release("1.3.0");
  publish(r);
  VaultRegistry::Parts registryParts;
  registryParts.executor = QtMainExecutor::create();
  registryParts.settings = settings;
  registryParts.ui = makeQtUserInterface();
  StatusMenuActions::Parts parts;
  parts.registry = VaultRegistry::create(std::move(registryParts));
  parts.updates = service;
  parts.settings = settings;
  // The hooks have to be filled before the actions are built from these parts.
  dialogs->hookInto(parts.hooks);
  StatusMenuActions actions(parts);
  const auto choose = [&](MenuCommand command) {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::action;
    entry.command = command;
    actions.perform(entry, MenuInputs{});
  };

  // Covers the first alert alone. The download notice later finds the queue empty and is answered
  // with its first button.
  answers = {1};
  choose(MenuCommand::checkForUpdates);
  ASSERT_TRUE(waitForAlerts(1));
  EXPECT_EQ(shown.back(), question);
  choose(MenuCommand::downloadUpdate);
  ASSERT_TRUE(waitForAlerts(2));
  EXPECT_EQ(shown.back(), downloaded("1.3.0"));
  choose(MenuCommand::showUpdate);
  // Two reveals of the same file: one when the download finished, one from the menu's show
  // command.
  EXPECT_EQ(revealed, std::vector<std::filesystem::path>(2, downloads / r.fileName));
}

// The windows the default port runs.

TEST(UpdateAlertWindow, UpToDateShowsItsRowAndEscapeAnswersOK) {
  const Alert alert{Kind::upToDate, QStringLiteral("KAVRI is up to date"), upToDateRow.arg("1.2.0"),
                    {QStringLiteral("OK")}};
  auto window = UpdateDialogs::makeAlert(alert);
  EXPECT_EQ(window->messageText(), alert.message);
  // For this kind the informative text becomes a label in the accessory view, so the usual place
  // for it stays empty.
  EXPECT_TRUE(window->informativeText().isEmpty());
  EXPECT_EQ(window->style(), AlertDialog::Style::informational);
  ASSERT_NE(window->accessoryView(), nullptr);
  const auto rows = window->accessoryView()->findChildren<QLabel*>();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0]->text(), QStringLiteral("You’re using the latest version,\u00A0KAVRI\u00A01.2.0."));
  EXPECT_EQ(window->messageLabel()->font().pixelSize(), 16) << "the larger title";
  ASSERT_EQ(window->buttons().size(), 1);

  // Returns while the window is open, which lets the test send it a key.
  window->openModal();
  QTest::keyClick(window.get(), Qt::Key_Escape);
  EXPECT_FALSE(window->isVisible());
  // Escape gives the same result as pressing the single OK button.
  EXPECT_EQ(window->result(), AlertDialog::firstButton);
}

TEST(UpdateAlertWindow, QuestionAndErrorWindows) {
  auto ask = UpdateDialogs::makeAlert(question);
  EXPECT_EQ(ask->messageText(), question.message);
  EXPECT_EQ(ask->informativeText(), question.informative);
  ASSERT_EQ(ask->buttons().size(), 2);
  EXPECT_EQ(ask->buttons()[0]->text(), QStringLiteral("Download"));
  EXPECT_EQ(ask->buttons()[1]->text(), QStringLiteral("Remind Me Later"));
  EXPECT_TRUE(ask->buttons()[0]->isDefault());

  // The error kind is what selects the critical style; the texts pass through unchanged.
  auto error = UpdateDialogs::makeAlert(
      {Kind::error, QStringLiteral("Couldn’t download the update"), QStringLiteral("m"), {QStringLiteral("OK")}});
  EXPECT_EQ(error->style(), AlertDialog::Style::critical);
  EXPECT_EQ(error->messageText(), QStringLiteral("Couldn’t download the update"));
  EXPECT_EQ(error->informativeText(), QStringLiteral("m"));
}

}  // namespace
