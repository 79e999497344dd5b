// The installer download against the local HTTPS stand-in: real packages,
// real files in a scratch Downloads folder, real dpkg-deb.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "UpdateServiceFixture.hpp"

using namespace kavri;
using namespace kavri::testing;

namespace {

// Adds to the shared fixture the step each download test starts from: a release that is published
// and found by a check, so that the service stands in the available phase. From there a test
// changes what the server sends or what lies in the Downloads folder, runs the download, and looks
// at the answer, the phase and the files left behind.
class DownloadTest : public UpdateServiceFixture {
 protected:
  // Offers r: published and adopted by a check.
  void offer(const Release& r) {
    publish(r);
    // A failed ASSERT leaves only this helper, not the test that called it. The test runs on, so
    // the failure reported first is the one to look at.
    ASSERT_EQ(checkNow(), CheckOutcome::available);
    ASSERT_EQ(service->phase().get(), UpdatePhase::available);
  }

  // The name the tests expect while the body is still arriving, for example
  // kavri_1.3.0_amd64.deb.download. They look for it during a transfer and also plant a link under
  // it.
  std::string temporaryName(const Release& r) const { return r.fileName + ".download"; }
};

// Reads the download address kept as an extended attribute of the file. Any failure gives nullopt
// and leaves the reason in errno, which the caller reads; a value longer than the 512 byte buffer
// is such a failure too.
std::optional<std::string> originOf(const std::filesystem::path& file) {
  char value[512];
  const ssize_t n = ::getxattr(file.c_str(), "user.xdg.origin.url", value, sizeof value);
  if (n < 0) return std::nullopt;
  // An attribute value carries no terminating null, so its length has to come from the call.
  return std::string(value, static_cast<std::size_t>(n));
}

}  // namespace

TEST_F(DownloadTest, GoodInstallerIsReady) {
  const Release r = release("1.3.0", 300000);
  offer(r);
  std::vector<int> percents;
  auto subscription = service->percent().subscribe([&](int p) { percents.push_back(p); });
  std::vector<UpdatePhase> phases;
  // Subscribing delivers the current value at once. That is why the expected phases begin with
  // available, although the download has not been asked for yet.
  auto phaseSubscription = service->phase().subscribe([&](UpdatePhase p) { phases.push_back(p); });

  EXPECT_EQ(downloadNow(), std::nullopt);
  EXPECT_EQ(phases, (std::vector<UpdatePhase>{UpdatePhase::available, UpdatePhase::downloading, UpdatePhase::ready}));
  EXPECT_EQ(service->downloadedFile().get(), downloads / r.fileName);
  EXPECT_EQ(readFileBytes(downloads / r.fileName), r.package);
  EXPECT_EQ(downloadedFiles(), std::vector<std::filesystem::path>{r.fileName}) << "no temporary file left";
  EXPECT_EQ(service->percent().get(), 0);
  // Rising whole percentages, one per full 64 KiB piece and one for the rest.
  ASSERT_GE(percents.size(), 4u);
  // The first entry is the value delivered on subscribing and the last is the reset to 0.
  // Including that reset would break the rising order, so both ends are left out.
  EXPECT_TRUE(std::is_sorted(percents.begin() + 1, percents.end() - 1));
  // The percentage reaches 100 before it falls back to 0, so a progress display sees the full
  // value even though percent() reads 0 afterwards.
  EXPECT_EQ(percents[percents.size() - 2], 100);
  EXPECT_EQ(percents.back(), 0);
  const auto origin = originOf(downloads / r.fileName);
  // Only a file system without user attributes excuses a missing origin. Any other error, such as
  // the attribute not being there, goes on to the comparison and fails it. errno is still the one
  // getxattr left, so put no other call between the two lines.
  if (origin || errno != ENOTSUP) {
    EXPECT_EQ(origin, downloadURL(r.fileName));
  }
  // The check made its requests before the download, so the last one recorded is the request for
  // the installer.
  const auto last = server.requests().back();
  EXPECT_EQ(last.path, "/releases/" + r.fileName);
  EXPECT_EQ(last.userAgent, "KAVRI-Updater");

  // A download asked for in ready changes nothing.
  EXPECT_EQ(downloadNow(), std::nullopt);
  // The answer nullopt means no failure, not that something was fetched. Only the phase and the
  // file tell a finished download from a call that did nothing.
  EXPECT_EQ(service->phase().get(), UpdatePhase::ready);
  EXPECT_EQ(service->downloadedFile().get(), downloads / r.fileName);

  // Forgetting offers the release again and leaves the file.
  service->forgetDownload();
  EXPECT_EQ(service->phase().get(), UpdatePhase::available);
  EXPECT_FALSE(service->downloadedFile().get());
  EXPECT_TRUE(std::filesystem::exists(downloads / r.fileName));
}

TEST_F(DownloadTest, ProgressComesPerFull64KiBPieceAndOnceForTheRest) {
  // Bytes that are no package: every case ends in verification after the
  // whole body has been streamed, which is what is watched here.
  struct Case {
    std::size_t size;
    // The percentages between the two leading zeros and the closing one.
    std::vector<int> reported;
  };
  // Percentages are rounded down. With 131073 bytes the first piece gives 65536 * 100 / 131073 =
  // 49, the second gives 99, and the single byte left over brings 100. A body of exactly 65536
  // bytes has no rest, so 100 comes once and not twice.
  const Case cases[] = {
      {1000, {100}},
      {65536, {100}},
      {131072, {50, 100}},
      {131073, {49, 99, 100}},
  };
  for (const auto& c : cases) {
    // A new service starts each size without the release and phase of the case before.
    service = makeService(config());
    Release r;
    // The body is filled by hand because the sizes must be exact to the byte, on and just past a
    // multiple of 65536. A built package could not be held to that.
    r.package = std::vector<std::uint8_t>(c.size, 0x5a);
    r.fileName = "kavri_1.3.0_" + UpdateBuild::packageIdentity().architecture + ".deb";
    server.putFile(r.fileName, r.package);
    server.setRoute("/releases/" + r.fileName, {{"file", r.fileName}});
    offer(r);
    std::vector<int> percents;
    auto subscription = service->percent().subscribe([&](int p) { percents.push_back(p); });
    EXPECT_EQ(downloadNow(), DownloadFailure::verification);
    // One zero comes from subscribing and one from the download before its first piece is counted.
    // The zero added at the end is the reset after the failure.
    std::vector<int> expected{0, 0};
    expected.insert(expected.end(), c.reported.begin(), c.reported.end());
    expected.push_back(0);
    EXPECT_EQ(percents, expected) << c.size;
    EXPECT_TRUE(downloadedFiles().empty());
  }
}

TEST_F(DownloadTest, SecondDownloadWhileOneRunsReturnsNothing) {
  const Release r = release("1.3.0");
  offer(r);
  // With no byte of the body sent, the first download cannot finish by itself and is surely still
  // running when the second is asked for.
  server.setRoute("/releases/" + r.fileName, {{"file", r.fileName}, {"stall_after", 0}});
  // The outer optional tells whether the callback has run, the inner one is its answer. A single
  // optional could not tell "not answered yet" from "answered without a failure".
  std::optional<std::optional<DownloadFailure>> first, second;
  service->download([&](std::optional<DownloadFailure> f) { first = f; });
  service->download([&](std::optional<DownloadFailure> f) { second = f; });
  ASSERT_TRUE(executor->runUntil([&] { return second.has_value(); }));
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(service->phase().get(), UpdatePhase::downloading);
  // Withdrawing the release and checking again ends the stalled download. It answers without a
  // failure, and the test does not leave a transfer behind.
  withdraw(r);
  EXPECT_EQ(checkNow(), CheckOutcome::upToDate);
  ASSERT_TRUE(executor->runUntil([&] { return first.has_value(); }));
  EXPECT_FALSE(first->has_value());
}

TEST_F(DownloadTest, WrongLengthOrDigestFailsVerificationAndLeavesNoFile) {
  const Release r = release("1.3.0", 200000);
  const std::string route = "/releases/" + r.fileName;
  auto longer = r.package;
  longer.push_back(0);
  const std::vector<std::uint8_t> shorter(r.package.begin(), r.package.end() - 1);
  auto changed = r.package;
  // One flipped bit in the middle keeps the length, so only the digest can show the difference.
  changed[changed.size() / 2] ^= 0x20;
  server.putFile("longer", longer);
  server.putFile("shorter", shorter);
  server.putFile("changed", changed);
  struct Case {
    const char* name;
    nlohmann::json route;
  };
  // The route decides what is sent, while the offered release keeps the length and digest of the
  // real package. Where content_length is null the header gives nothing away, and the mismatch has
  // to be found in the bytes that arrive.
  const Case cases[] = {
      {"announced length differs", {{"file", "longer"}}},
      {"one byte more, no length announced", {{"file", "longer"}, {"content_length", nullptr}}},
      {"one byte less, no length announced", {{"file", "shorter"}, {"content_length", nullptr}}},
      {"one byte changed", {{"file", "changed"}}},
  };
  // Offering once is enough for all four cases, because each failure puts the service back to
  // available and the next pass can download again.
  offer(r);
  for (const auto& c : cases) {
    server.setRoute(route, c.route);
    EXPECT_EQ(downloadNow(), DownloadFailure::verification) << c.name;
    EXPECT_EQ(service->phase().get(), UpdatePhase::available) << c.name;
    EXPECT_EQ(service->percent().get(), 0) << c.name;
    EXPECT_TRUE(downloadedFiles().empty()) << c.name;
  }
  // A manifest naming another digest than the package's rejects the package.
  Release lying = r;
  // 64 hex digits are a well-formed digest, so the check still accepts the manifest and the
  // mismatch only comes out against the package.
  lying.sha256 = std::string(64, 'a');
  service = makeService(config());
  // The real package is served again, so nothing but the digest disagrees.
  server.setRoute(route, {{"file", r.fileName}});
  offer(lying);
  EXPECT_EQ(downloadNow(), DownloadFailure::verification);
  EXPECT_TRUE(downloadedFiles().empty());
  const auto lines = logged();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[update] download failed: verification"), lines.end());
}

TEST_F(DownloadTest, ServerErrorsAndTransferFailuresAreNetwork) {
  const Release r = release("1.3.0", 200000);
  const std::string route = "/releases/" + r.fileName;
  offer(r);
  const std::string host(UpdateManifest::allowedHost);
  // The 206 answer carries the right file and is refused all the same, so the status decides
  // before the content does. The redirect keeps host and path and changes only https to http.
  for (const nlohmann::json& answer :
       {nlohmann::json{{"status", 404}, {"text", "gone"}}, nlohmann::json{{"status", 206}, {"file", r.fileName}},
        nlohmann::json{{"status", 302}, {"headers", {{"Location", "http://" + host + route}}}}}) {
    server.setRoute(route, answer);
    EXPECT_EQ(downloadNow(), DownloadFailure::network) << answer.dump();
    EXPECT_EQ(service->phase().get(), UpdatePhase::available);
    EXPECT_TRUE(downloadedFiles().empty());
  }
}

TEST_F(DownloadTest, StalledServerIsNetworkAndRemovesThePartialFile) {
  const Release r = release("1.3.0", 300000);
  auto c = config();
  // The transfer limits are part of the configuration handed over at creation, so the service has
  // to be made anew before the release is offered.
  c.transfer = server.transferSettings(std::chrono::seconds(1), 1000);
  service = makeService(c);
  offer(r);
  // 100000 bytes are more than one full 64 KiB piece, so part of the body has already come in when
  // the transfer is given up.
  server.setRoute("/releases/" + r.fileName, {{"file", r.fileName}, {"stall_after", 100000}});
  EXPECT_EQ(downloadNow(), DownloadFailure::network);
  EXPECT_EQ(service->phase().get(), UpdatePhase::available);
  EXPECT_TRUE(downloadedFiles().empty());
}

TEST_F(DownloadTest, PackageWhoseFieldsDoNotMatchIsRejected) {
  // Names an architecture that is surely not this machine's: amd64 on arm64, and arm64 everywhere
  // else.
  const std::string otherArchitecture = UpdateBuild::packageIdentity().architecture == "arm64" ? "amd64" : "arm64";
  // Each case is wrong in one field only; an empty architecture stands for one that fits this
  // machine. Manifest and package agree on length and digest, so the refusal has to come from the
  // fields inside the package.
  const PackageFields cases[] = {
      {"kavri-other", "1.3.0", ""},
      {"kavri", "1.3.1", ""},
      {"kavri", "1.3.0", otherArchitecture},
  };
  for (const auto& fields : cases) {
    service = makeService(config());
    offer(release("1.3.0", 4096, fields));
    EXPECT_EQ(downloadNow(), DownloadFailure::verification) << fields.package << " " << fields.version;
    EXPECT_TRUE(downloadedFiles().empty());
  }
  service = makeService(config());
  offer(release("1.3.0", 4096, PackageFields{"kavri", "1.3.0", "all"}));
  EXPECT_EQ(downloadNow(), std::nullopt) << "an architecture-independent package is accepted";
}

TEST_F(DownloadTest, AnExistingFileOfTheSameName) {
  const Release r = release("1.3.0");
  // The folder has to be there before a file can be planted in it.
  std::filesystem::create_directories(downloads);
  // Another file of that name: kept, and the installer gets a numbered name.
  writeFileBytes(downloads / r.fileName, bytesOfText("someone else's file"));
  offer(r);
  EXPECT_EQ(downloadNow(), std::nullopt);
  const std::string numbered = "kavri_1.3.0_" + UpdateBuild::packageIdentity().architecture + " (1).deb";
  EXPECT_EQ(service->downloadedFile().get(), downloads / numbered);
  EXPECT_EQ(readFileBytes(downloads / r.fileName), bytesOfText("someone else's file"));
  EXPECT_EQ(readFileBytes(downloads / numbered), r.package);

  // The same installer under the name: reused, no second copy.
  std::filesystem::remove(downloads / numbered);
  writeFileBytes(downloads / r.fileName, r.package);
  // In ready a download request changes nothing, so the service must go back to available before
  // it can be asked again.
  service->forgetDownload();
  EXPECT_EQ(downloadNow(), std::nullopt);
  EXPECT_EQ(service->downloadedFile().get(), downloads / r.fileName);
  EXPECT_EQ(downloadedFiles(), std::vector<std::filesystem::path>{r.fileName});

  // A stale temporary file is replaced, never followed where it links.
  writeFileBytes(scratch.path() / "precious", bytesOfText("keep me"));
  // The finished installer goes first, so that the one found at the end can only come from this
  // download.
  std::filesystem::remove(downloads / r.fileName);
  // Opening the temporary name for writing in the ordinary way would follow the link and overwrite
  // the file outside the folder. The final listing also shows that the link itself is gone.
  std::filesystem::create_symlink(scratch.path() / "precious", downloads / temporaryName(r));
  service->forgetDownload();
  EXPECT_EQ(downloadNow(), std::nullopt);
  EXPECT_EQ(readFileBytes(scratch.path() / "precious"), bytesOfText("keep me"));
  EXPECT_EQ(downloadedFiles(), std::vector<std::filesystem::path>{r.fileName});
}

TEST_F(DownloadTest, AllNumberedNamesTakenIsADiskFailure) {
  const Release r = release("1.3.0");
  std::filesystem::create_directories(downloads);
  const std::string base = "kavri_1.3.0_" + UpdateBuild::packageIdentity().architecture;
  writeFileBytes(downloads / r.fileName, {1});
  // Together with the plain name this takes all 100 names the service may try. Empty files will
  // do, since their size already shows that they are not the same installer.
  for (int n = 1; n <= 99; ++n) writeFileBytes(downloads / (base + " (" + std::to_string(n) + ").deb"), {});
  offer(r);
  EXPECT_EQ(downloadNow(), DownloadFailure::disk);
  EXPECT_FALSE(std::filesystem::exists(downloads / temporaryName(r)));
  EXPECT_EQ(service->phase().get(), UpdatePhase::available);
}

TEST_F(DownloadTest, UnwritableDownloadsIsADiskFailure) {
  const Release r = release("1.3.0");
  auto c = config();
  // Throws what the real lookup throws when the folder cannot be made. Taking away write
  // permission would not do for a test run as root, whom permission bits do not stop.
  c.installer.downloadsDirectory = []() -> std::filesystem::path { throw DownloadFailed(DownloadFailure::disk); };
  service = makeService(c);
  offer(r);
  EXPECT_EQ(downloadNow(), DownloadFailure::disk);
  EXPECT_EQ(service->phase().get(), UpdatePhase::available);
}

TEST_F(DownloadTest, NewerOrWithdrawnReleaseDuringADownloadCancelsIt) {
  struct Case {
    const char* meanwhile;  // the version published while the download runs
    bool withdrawn;
    CheckOutcome outcome;
    UpdatePhase phase;
  };
  // The same version with another package (another digest) is another release.
  for (const Case c : {Case{"1.4.0", false, CheckOutcome::available, UpdatePhase::available},
                       Case{"1.3.0", false, CheckOutcome::available, UpdatePhase::available},
                       Case{"1.3.0", true, CheckOutcome::upToDate, UpdatePhase::none}}) {
    // Each case starts as a first run, before 1.4.0 was ever announced.
    settings->remove(UpdateService::highestAnnouncedKey);
    service = makeService(config());
    // The size sets this package apart from the one published later under the same version, which
    // is built with the default size. It also leaves most of the body unsent when the server
    // stalls at 200000 bytes.
    const Release r = release("1.3.0", 600000);
    offer(r);
    // Part of the body arrives, then the server holds the rest back.
    server.setRoute("/releases/" + r.fileName, {{"file", r.fileName}, {"stall_after", 200000}});
    std::optional<std::optional<DownloadFailure>> answer;
    service->download([&](std::optional<DownloadFailure> f) { answer = f; });
    // Progress moves only after a full 64 KiB piece, about 10 percent of this package. Waiting for
    // it makes sure the transfer is under way and the temporary file exists before the release
    // changes.
    ASSERT_TRUE(executor->runUntil([&] { return service->percent().get() > 0; }));
    EXPECT_TRUE(std::filesystem::exists(downloads / temporaryName(r)));

    if (c.withdrawn) {
      withdraw(r);
    } else {
      publish(release(c.meanwhile));
    }
    // The check itself cancels the download, because the release it finds is no longer the one
    // being fetched.
    EXPECT_EQ(checkNow(), c.outcome);
    ASSERT_TRUE(executor->runUntil([&] { return answer.has_value(); }));
    // A cancelled download answers nullopt, just as a successful one does. A caller has to look at
    // the phase to tell them apart.
    EXPECT_FALSE(answer->has_value()) << c.meanwhile;
    EXPECT_EQ(service->phase().get(), c.phase) << c.meanwhile;
    EXPECT_EQ(service->percent().get(), 0);
    EXPECT_TRUE(downloadedFiles().empty()) << "the cancelled download removed its temporary file";
  }
  EXPECT_TRUE(logged().empty()) << "a cancellation is not a failure";
}

TEST_F(DownloadTest, SameReleaseAgainDoesNotDisturbARunningDownload) {
  const Release r = release("1.3.0", 300000);
  offer(r);
  // The server holds the rest of the body back until the check is done.
  server.setRoute("/releases/" + r.fileName, {{"file", r.fileName}, {"hold_after", 150000}, {"hold_until", "go"}});
  std::optional<std::optional<DownloadFailure>> answer;
  service->download([&](std::optional<DownloadFailure> f) { answer = f; });
  ASSERT_TRUE(executor->runUntil([&] { return service->percent().get() > 0; }));
  EXPECT_EQ(checkNow(), CheckOutcome::available);
  EXPECT_EQ(service->phase().get(), UpdatePhase::downloading);
  // Creating the file named in hold_until lets the server send the rest. Up to here the download
  // could not have finished, so the check surely fell in the middle of it.
  server.putFile("go", {});
  ASSERT_TRUE(executor->runUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_EQ(service->phase().get(), UpdatePhase::ready);
}

TEST_F(DownloadTest, DripFedInstallerEndsAtTheTimeLimit) {
  const Release r = release("1.3.0");
  offer(r);
  // Never idle long enough for the low-speed limit, never done either.
  server.setRoute("/releases/" + r.fileName, {{"file", r.fileName}, {"drip_seconds", 0.2}});
  // The limit grows with the size of the installer. The largest one allowed gets 300 + 32768 =
  // 33068 seconds.
  const Duration limit = UpdateService::downloadTimeLimit(static_cast<std::int64_t>(r.package.size()));
  EXPECT_EQ(limit, std::chrono::minutes(5)) << "a small installer gets the five minutes alone";
  EXPECT_EQ(UpdateService::downloadTimeLimit(UpdateManifest::maxInstallerBytes),
            std::chrono::minutes(5) + std::chrono::seconds(32768));

  std::optional<std::optional<DownloadFailure>> answer;
  service->download([&](std::optional<DownloadFailure> f) { answer = f; });
  // The limit is measured on the manual clock, while the server drips in real time. Five minutes
  // therefore pass at once, here up to 299 of the 300 seconds.
  clock->advance(limit - std::chrono::seconds(1));
  // The condition is never true, so this runs the executor for one real second and gives a limit
  // that fires too early the time to show itself.
  executor->runUntil([] { return false; }, std::chrono::seconds(1));
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(service->phase().get(), UpdatePhase::downloading);

  clock->advance(std::chrono::seconds(1));
  // The waiting time here is real time, which the transfer needs to notice that it has been ended.
  ASSERT_TRUE(executor->runUntil([&] { return answer.has_value(); }, std::chrono::seconds(30)))
      << "the download outlived its time limit";
  EXPECT_EQ(*answer, DownloadFailure::network);
  EXPECT_EQ(service->phase().get(), UpdatePhase::available);
  EXPECT_EQ(service->percent().get(), 0);
  EXPECT_TRUE(downloadedFiles().empty());
}
