// The update check against the local HTTPS stand-in for the update host.
#include <gtest/gtest.h>

#include "UpdateServiceFixture.hpp"

using namespace kavri;
using namespace kavri::testing;

namespace {

using CheckTest = UpdateServiceFixture;

// Finds the text anywhere in a line, for messages that the transfer library words itself and that
// follow the service's own prefix. An empty log gives false, so a test using it also proves that
// something was logged.
bool anyLineContains(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
}

// Anchored at the start of the line, so the tag and the reason must open the message, while
// whatever follows the given prefix is left open. An empty log gives false.
bool anyLineStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

}  // namespace

TEST_F(CheckTest, NewerReleaseIsAdopted) {
  const Release r = release("1.3.0");
  publish(r);
  std::vector<UpdatePhase> phases;
  // A subscriber is called with the current phase as soon as it subscribes, which is why the list
  // expected below opens with none before the check has run.
  auto subscription = service->phase().subscribe([&](UpdatePhase p) { phases.push_back(p); });

  EXPECT_EQ(checkNow(), CheckOutcome::available);
  EXPECT_EQ(service->phase().get(), UpdatePhase::available);
  ASSERT_TRUE(service->latest().get());
  EXPECT_EQ(service->latest().get()->version, (UpdateVersion{1, 3, 0}));
  EXPECT_EQ(service->latest().get()->fileName, r.fileName);
  // Zero percent and no file show that a check by itself starts no download; that takes a separate
  // call of download().
  EXPECT_EQ(service->percent().get(), 0);
  EXPECT_FALSE(service->downloadedFile().get());
  EXPECT_EQ(phases, (std::vector<UpdatePhase>{UpdatePhase::none, UpdatePhase::available}));

  // Manifest first, then its signature beside it, with the product's headers.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, manifestPath());
  EXPECT_EQ(requests[1].path, manifestPath() + ".sig");
  for (const auto& request : requests) {
    EXPECT_EQ(request.userAgent, "KAVRI-Updater");
    EXPECT_EQ(request.language, "en");
  }
  // A check that succeeds writes nothing, so a line in the log always stands for a failed check in
  // these tests.
  EXPECT_TRUE(logged().empty());
}

TEST_F(CheckTest, SameReleaseAgainChangesNothing) {
  publish(release("1.3.0"));
  EXPECT_EQ(checkNow(), CheckOutcome::available);
  std::vector<UpdatePhase> phases;
  // Subscribed after the first check, so the list starts with available from the subscription
  // itself. A second entry would mean that the repeated check had announced the same release
  // again.
  auto subscription = service->phase().subscribe([&](UpdatePhase p) { phases.push_back(p); });
  EXPECT_EQ(checkNow(), CheckOutcome::available);
  EXPECT_EQ(phases, std::vector<UpdatePhase>{UpdatePhase::available});
}

TEST_F(CheckTest, NoNewerReleaseIsUpToDateAndWithdrawingDropsAKnownRelease) {
  // The running version itself, and an older one on a first run.
  for (const char* version : {"1.2.0", "1.1.9"}) {
    // Clears the remembered highest version, so each pass counts as a first run. Were a higher
    // version still stored from the pass before, 1.1.9 would be refused as unverified instead of
    // being found up to date.
    settings->remove(UpdateService::highestAnnouncedKey);
    publish(release(version));
    EXPECT_EQ(checkNow(), CheckOutcome::upToDate) << version;
    EXPECT_EQ(service->phase().get(), UpdatePhase::none);
  }
  EXPECT_TRUE(logged().empty());

  const Release r = release("1.3.0");
  publish(r);
  EXPECT_EQ(checkNow(), CheckOutcome::available);
  // Withdrawing is not the same as serving an older manifest: although 1.3.0 has been announced,
  // the check ends as upToDate with an empty log, and the release on offer is dropped.
  withdraw(r);
  EXPECT_EQ(checkNow(), CheckOutcome::upToDate);
  EXPECT_EQ(service->phase().get(), UpdatePhase::none);
  EXPECT_FALSE(service->latest().get());
  EXPECT_TRUE(logged().empty());
}

TEST_F(CheckTest, ReleaseForANewerSystemIsUpToDate) {
  Release r = release("1.3.0");
  struct Case {
    std::string minimum;
    CheckOutcome outcome;
  };
  // The system here is Debian 12.5.
  const Case cases[] = {{"13.0", CheckOutcome::upToDate},
                        {"12.6", CheckOutcome::upToDate},
                        {"12.5", CheckOutcome::available},
                        {"11.0.0.4", CheckOutcome::available}};
  for (const auto& c : cases) {
    // A fresh service for each minimum, so the outcome cannot come from a release adopted in an
    // earlier pass.
    service = makeService(config());
    r.minimumOS = c.minimum;
    publish(r);
    EXPECT_EQ(checkNow(), c.outcome) << c.minimum;
  }
  // Without a release file the system counts as older than any minimum.
  std::filesystem::remove(scratch.path() / "debian_version");
  // Built after the file is gone, so no system version read earlier can play a part. Even a
  // minimum of 1.0, which 12.5 would meet, is then refused, and quietly: the outcome is upToDate,
  // not an error.
  service = makeService(config());
  r.minimumOS = "1.0";
  publish(r);
  EXPECT_EQ(checkNow(), CheckOutcome::upToDate);
}

TEST_F(CheckTest, BadSignatureIsUnverifiedAndKeepsTheKnownRelease) {
  publish(release("1.3.0"));
  // An ASSERT, because the loop reads the version of the known release through latest(), which
  // must hold a value by then.
  ASSERT_EQ(checkNow(), CheckOutcome::available);
  const Release newer = release("1.4.0");
  const std::string text = manifestOf(newer);
  const TestSigner stranger;
  // The first signature is well formed and covers exactly this manifest, but comes from a key the
  // service does not know. The others are no signatures at all, among them bytes that are not
  // valid UTF-8, which must be refused like the rest without upsetting the decoding.
  for (const std::string& signature :
       {stranger.sign(bytesOfText(text)), std::string("not base64"), std::string("\xff\xfe"), std::string()}) {
    publishText(text, signature);
    EXPECT_EQ(checkNow(), CheckOutcome::unverified);
    EXPECT_EQ(service->phase().get(), UpdatePhase::available);
    EXPECT_EQ(service->latest().get()->version, (UpdateVersion{1, 3, 0}));
  }
  EXPECT_TRUE(anyLineStartsWith(logged(), "[update] check failed: Bad signature."));
}

TEST_F(CheckTest, ABuildWithoutUpdateKeysSaysSoAndFetchesNothing) {
  // A genuine signed release is on the server, so the missing keys alone explain why the check
  // neither finds nor requests anything.
  publish(release("1.3.0"));
  auto c = config();
  c.publicKeys = {};
  service = makeService(c);
  EXPECT_FALSE(service->isSetUp());
  EXPECT_EQ(checkNow(), CheckOutcome::notSetUp);
  EXPECT_EQ(service->phase().get(), UpdatePhase::none);
  EXPECT_TRUE(server.requests().empty()) << "nothing can verify, so nothing is fetched";
}

TEST_F(CheckTest, SmallFetchesStopAt65536Bytes) {
  std::string manifest = manifestOf(release("1.3.0"));
  // Spaces after a JSON document are allowed, so padding changes the size and nothing else. It is
  // done before publishing, so the signature covers the padding too.
  manifest.resize(65536, ' ');
  publishText(manifest);
  EXPECT_EQ(checkNow(), CheckOutcome::available) << "exactly 65536 bytes are read";

  service = makeService(config());
  // One space more makes 65537 bytes, the smallest size over the limit.
  publishText(manifest + " ");
  EXPECT_EQ(checkNow(), CheckOutcome::unverified);
  EXPECT_EQ(server.requestPaths().back(), manifestPath()) << "no signature asked for after a failed manifest";
  EXPECT_TRUE(anyLineStartsWith(logged(), "[update] check failed: too large"));

  // Cut off while receiving, also when the server announces no length.
  service = makeService(config());
  // With no length announced, the size cannot be refused from the headers; the limit has to be
  // applied to the bytes as they arrive.
  server.putFile("big.json", std::vector<std::uint8_t>(300000, ' '));
  server.setRoute(manifestPath(), {{"file", "big.json"}, {"content_length", nullptr}});
  EXPECT_EQ(checkNow(), CheckOutcome::unverified);
}

TEST_F(CheckTest, ServerErrorsAreUnverified) {
  publish(release("1.3.0"));
  const std::string file = lastPathComponent(manifestPath());
  struct Case {
    int status;
    bool onSignature;
  };
  // The list holds 203 and 204 beside the plain errors: a status from the success range is not
  // enough for an answer to be used.
  for (const Case c :
       {Case{404, false}, Case{500, false}, Case{204, false}, Case{304, false}, Case{203, false}, Case{403, true}}) {
    // Publishing again undoes the route set in the pass before. The last case needs this: its 403
    // lies on the signature, which is requested only once the manifest has been fetched.
    publish(release("1.3.0"));
    const std::string path = c.onSignature ? manifestPath() + ".sig" : manifestPath();
    server.setRoute(path, {{"status", c.status}, {"text", ""}});
    EXPECT_EQ(checkNow(), CheckOutcome::unverified) << c.status;
    const std::string named = c.onSignature ? file + ".sig" : file;
    // The statuses differ from case to case, so a line left in the log by an earlier pass cannot
    // satisfy a later one. The message gives the last part of the path, with .sig when the
    // signature was the one that failed.
    EXPECT_TRUE(
        anyLineStartsWith(logged(), "[update] check failed: HTTP " + std::to_string(c.status) + " for " + named))
        << c.status;
  }
  EXPECT_EQ(service->phase().get(), UpdatePhase::none);
}

TEST_F(CheckTest, UnreachableServerIsANetworkError) {
  publish(release("1.3.0"));
  // The rule set below sends connections for the update host's port 443 to port 1 on this machine.
  // The URL stays as it was, so the check fails at connecting and not at a rule about hosts.
  auto c = config();
  // A port nobody listens on: the connection is refused at once.
  c.transfer.testRoute->connectTo = {std::string(UpdateManifest::allowedHost) + ":443:127.0.0.1:1"};
  service = makeService(c);
  EXPECT_EQ(checkNow(), CheckOutcome::networkError);
  EXPECT_TRUE(anyLineStartsWith(logged(), "[update] check failed: "));
}

TEST_F(CheckTest, UntrustedCertificateIsANetworkError) {
  publish(release("1.3.0"));
  auto c = config();
  // The second server keeps its files in a folder of its own, so its CA is separate from the first
  // one's.
  const ScratchFolder otherFolder;
  const UpdateTestServer other(otherFolder.path());
  // The other server's CA did not sign this server's certificate.
  c.transfer.testRoute->caPEM = other.transferSettings().testRoute->caPEM;
  // Connections still go to the first server, as only the CA was swapped: the server is reached
  // and the check ends in the TLS handshake. That counts as a network error, not as unverified,
  // which is kept for answers that were received.
  service = makeService(c);
  EXPECT_EQ(checkNow(), CheckOutcome::networkError);
  EXPECT_TRUE(anyLineContains(logged(), "SSL certificate problem"));
}

TEST_F(CheckTest, RedirectsAreFollowedOnlyWithinTheUpdateHost) {
  publish(release("1.3.0"));
  const std::string host(UpdateManifest::allowedHost);
  auto c = config();
  c.manifestURL = "https://" + host + "/moved.json";
  // Manifest and signature are redirected separately, with 301 and 302, so both fetches of the
  // check have to follow a hop.
  server.setRoute("/moved.json", {{"status", 301}, {"headers", {{"Location", "https://" + host + manifestPath()}}}});
  server.setRoute("/moved.json.sig",
                  {{"status", 302}, {"headers", {{"Location", "https://" + host + manifestPath() + ".sig"}}}});
  service = makeService(c);
  EXPECT_EQ(checkNow(), CheckOutcome::available) << "an https redirect on the update host is followed";

  // Each target answers with the genuine signed manifest, and the server's
  // certificate is trusted for the other host too: only the rule stops them.
  const std::string other = UpdateTestServer::otherHost;
  server.setRoute("/elsewhere.json", {{"file", "manifest.json"}});
  // In turn: another host, another port, a user name in the URL, plain http, and a target without
  // a scheme, which takes https from the request and still leads to another host.
  for (const std::string& target :
       {"https://" + other + "/elsewhere.json", "https://" + host + ":8443/elsewhere.json",
        "https://user@" + host + "/elsewhere.json", "http://" + host + "/elsewhere.json", "//" + other + "/elsewhere.json"}) {
    SCOPED_TRACE(target);
    server.setRoute("/moved.json", {{"status", 307}, {"headers", {{"Location", target}}}});
    service = makeService(c);
    // The count grows by one for /moved.json itself. A second request would mean that the target,
    // or the signature, had been asked for after the refusal.
    const auto before = server.requests().size();
    EXPECT_EQ(checkNow(), CheckOutcome::networkError);
    EXPECT_EQ(server.requests().size(), before + 1) << "nothing fetched after the refused redirect";
    EXPECT_TRUE(anyLineStartsWith(logged(), "[update] check failed: redirect refused: "));
  }
}

TEST_F(CheckTest, SlowServerIsANetworkError) {
  publish(release("1.3.0"));
  server.setRoute(manifestPath(), {{"file", "manifest.json"}, {"drip_seconds", 0.5}});
  auto c = config();
  // A limit tight enough for the test: one byte every half second is about 2 bytes a second, far
  // below 1000, so the transfer is given up soon after the first second.
  c.transfer = server.transferSettings(std::chrono::seconds(1), 1000);
  service = makeService(c);
  EXPECT_EQ(checkNow(), CheckOutcome::networkError);
  EXPECT_EQ(service->phase().get(), UpdatePhase::none);
  EXPECT_TRUE(anyLineContains(logged(), "Operation too slow"));
}

TEST_F(CheckTest, TwoChecksTogetherShareOneRequestPair) {
  publish(release("1.3.0"));
  std::vector<CheckOutcome> outcomes;
  service->check([&](CheckOutcome o) { outcomes.push_back(o); });
  // Asked for while the first check is still running, so it joins that one. Each caller gets its
  // own answer, yet the server sees one manifest and one signature request.
  service->check([&](CheckOutcome o) { outcomes.push_back(o); });
  ASSERT_TRUE(executor->runUntil([&] { return outcomes.size() == 2; }));
  EXPECT_EQ(outcomes, (std::vector<CheckOutcome>{CheckOutcome::available, CheckOutcome::available}));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(CheckTest, InstallerAlreadyInDownloadsIsReadyAtOnce) {
  const Release r = release("1.3.0");
  publish(r);
  std::filesystem::create_directories(downloads);
  writeFileBytes(downloads / r.fileName, r.package);
  EXPECT_EQ(checkNow(), CheckOutcome::available);
  // The outcome still says available, as for a release without a local file; the phase is what
  // tells that the installer is already there.
  EXPECT_EQ(service->phase().get(), UpdatePhase::ready);
  EXPECT_EQ(service->downloadedFile().get(), downloads / r.fileName);
  EXPECT_EQ(server.requests().size(), 2u) << "nothing downloaded";
}

TEST_F(CheckTest, InstallerInDownloadsThatFailsItsChecksIsNotOffered) {
  // Right name, size and digest, but the package is another product's: the
  // manifest pins those bytes, yet its fields do not match this program.
  const Release foreign = release("1.3.0", 4096, PackageFields{"other-product", "1.3.0", ""});
  publish(foreign);
  std::filesystem::create_directories(downloads);
  writeFileBytes(downloads / foreign.fileName, foreign.package);
  // A file that fails its checks does not spoil the check itself: the release stays on offer and
  // can be downloaded, it is just not ready.
  EXPECT_EQ(checkNow(), CheckOutcome::available);
  EXPECT_EQ(service->phase().get(), UpdatePhase::available);

  // Same name, other bytes.
  service = makeService(config());
  const Release r = release("1.3.0");
  publish(r);
  // The other product's package from the first half still lies in Downloads under this name. The
  // manifest now pins different bytes, so the file is passed over once more.
  EXPECT_EQ(checkNow(), CheckOutcome::available);
  EXPECT_EQ(service->phase().get(), UpdatePhase::available);
}

TEST_F(CheckTest, LinkInDownloadsIsNotTakenForTheInstaller) {
  // The right bytes, but outside Downloads, reached through a link there.
  const Release r = release("1.3.0");
  publish(r);
  // The content is exactly what the manifest pins, so being a link is the one reason left for not
  // taking it.
  writeFileBytes(scratch.path() / "elsewhere.deb", r.package);
  std::filesystem::create_directories(downloads);
  std::filesystem::create_symlink(scratch.path() / "elsewhere.deb", downloads / r.fileName);
  EXPECT_EQ(checkNow(), CheckOutcome::available);
  EXPECT_EQ(service->phase().get(), UpdatePhase::available);
  EXPECT_FALSE(service->downloadedFile().get());

  // Downloading keeps a file of its own beside the link and leaves the link be.
  EXPECT_EQ(downloadNow(), std::nullopt);
  // An ASSERT, because the next line dereferences downloadedFile(), which is empty unless the
  // phase is ready.
  ASSERT_EQ(service->phase().get(), UpdatePhase::ready);
  const auto kept = *service->downloadedFile().get();
  EXPECT_EQ(kept.parent_path(), downloads);
  EXPECT_NE(kept.filename(), r.fileName);
  // symlink_status does not follow links, so this proves that the kept path is itself a regular
  // file; status would also accept a link to one.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(kept)));
  EXPECT_TRUE(std::filesystem::is_symlink(downloads / r.fileName));
}

TEST_F(CheckTest, FoundInstallerDoesNotOverrideARunningDownload) {
  const Release r = release("1.3.0");
  publish(r);
  std::filesystem::create_directories(downloads);
  writeFileBytes(downloads / r.fileName, r.package);
  // The download starts the moment the release is offered, before the look
  // into Downloads has answered, and its server then sends nothing.
  server.setRoute("/releases/" + r.fileName, {{"file", r.fileName}, {"stall_after", 0}});
  // The outer optional tells whether the callback has run, the inner one holds its failure.
  // Assigning an empty failure still fills the outer one, so "answered without failure" differs
  // from "not answered yet".
  std::optional<std::optional<DownloadFailure>> downloadAnswer;
  bool started = false;
  auto subscription = service->phase().subscribe([&](UpdatePhase p) {
    // The flag lets the download start once, even if the phase should come back to available
    // later.
    if (p == UpdatePhase::available && !started) {
      started = true;
      service->download([&](std::optional<DownloadFailure> f) { downloadAnswer = f; });
    }
  });
  EXPECT_EQ(checkNow(), CheckOutcome::available);
  // The file in Downloads is the right one and would give ready, as in
  // InstallerAlreadyInDownloadsIsReadyAtOnce. The running download wins, and no file is reported
  // while it lasts.
  EXPECT_EQ(service->phase().get(), UpdatePhase::downloading);
  EXPECT_FALSE(service->downloadedFile().get());

  // The release is withdrawn: the download is cancelled and leaves nothing.
  withdraw(r);
  EXPECT_EQ(checkNow(), CheckOutcome::upToDate);
  ASSERT_TRUE(executor->runUntil([&] { return downloadAnswer.has_value(); }));
  // A download cancelled by a withdrawal still answers its caller, with no failure: it has ended,
  // but not gone wrong.
  EXPECT_FALSE(downloadAnswer->has_value());
  EXPECT_EQ(service->phase().get(), UpdatePhase::none);
  EXPECT_FALSE(service->downloadedFile().get());
}

TEST_F(CheckTest, DripFedManifestEndsAtTheTimeLimitForEveryCaller) {
  // One byte every half second keeps the low-speed limit content for hours.
  publish(release("1.3.0"));
  server.setRoute(manifestPath(), {{"file", "manifest.json"}, {"drip_seconds", 0.5}});
  std::vector<CheckOutcome> outcomes;
  service->check([&](CheckOutcome o) { outcomes.push_back(o); });
  // One second short of the limit. The caller added next joins the running check and does not
  // extend it.
  clock->advance(UpdateService::checkTimeLimit - std::chrono::seconds(1));
  service->check([&](CheckOutcome o) { outcomes.push_back(o); });
  // Runs what is due by now, so a check ended too early would show in the outcomes below.
  executor->runQueued();
  EXPECT_TRUE(outcomes.empty());
  EXPECT_TRUE(service->isChecking());

  // The limit counts from the start of the check. With 60 seconds, the first caller has waited all
  // 60 and the second just 1, and both are answered.
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(executor->runUntil([&] { return outcomes.size() == 2; }, std::chrono::seconds(30)))
      << "the check outlived its time limit";
  EXPECT_EQ(outcomes, (std::vector<CheckOutcome>{CheckOutcome::networkError, CheckOutcome::networkError}));
  EXPECT_EQ(service->phase().get(), UpdatePhase::none);
  EXPECT_TRUE(anyLineStartsWith(logged(), "[update] check failed: no answer within 60 seconds"));

  // The next check runs on its own; the cut-off one's late end changes nothing.
  publish(release("1.3.0"));
  EXPECT_EQ(checkNow(), CheckOutcome::available);
  // The condition is never true, so this runs the executor for the full two seconds and gives the
  // cut-off check's late end time to arrive.
  executor->runUntil([] { return false; }, std::chrono::seconds(2));
  EXPECT_EQ(service->phase().get(), UpdatePhase::available);
  EXPECT_FALSE(service->isChecking());
}

TEST_F(CheckTest, OlderSignedManifestPlayedBackIsNotBelieved) {
  publish(release("1.4.0"));
  EXPECT_EQ(checkNow(), CheckOutcome::available);
  // Adopting a release stores its version in the settings, which outlive the service; the
  // restarted cases below depend on that.
  EXPECT_EQ(settings->string(UpdateService::highestAnnouncedKey), "1.4.0");

  struct Case {
    std::string version;
    bool restarted;  // a new service, so nothing is on offer yet
  };
  // 1.2.0 is the running version and 1.1.0 is older still. Without the stored 1.4.0 both would
  // pass as upToDate and hide that an old manifest was served.
  for (const Case& c : {Case{"1.3.0", false}, Case{"1.2.0", false}, Case{"1.1.0", false}, Case{"1.3.0", true},
                        Case{"1.2.0", true}}) {
    SCOPED_TRACE(c.version + (c.restarted ? " after a restart" : ""));
    // A new service has forgotten the release on offer but reads the same settings, so the refusal
    // must come from the stored version.
    if (c.restarted) service = makeService(config());
    publish(release(c.version));
    EXPECT_EQ(checkNow(), CheckOutcome::unverified);
    if (c.restarted) {
      EXPECT_EQ(service->phase().get(), UpdatePhase::none);
    } else {
      EXPECT_EQ(service->phase().get(), UpdatePhase::available);
      EXPECT_EQ(service->latest().get()->version, (UpdateVersion{1, 4, 0}));
    }
    EXPECT_TRUE(anyLineStartsWith(logged(), "[update] check failed: the manifest announces " + c.version +
                                                ", below 1.4.0 announced before"));
  }
  // A refused manifest must not lower the stored version, or playing back the same one a second
  // time would be believed.
  EXPECT_EQ(settings->string(UpdateService::highestAnnouncedKey), "1.4.0");

  // The same version again and a higher one are believed.
  publish(release("1.4.0"));
  EXPECT_EQ(checkNow(), CheckOutcome::available);
  publish(release("1.5.0"));
  EXPECT_EQ(checkNow(), CheckOutcome::available);
  EXPECT_EQ(service->latest().get()->version, (UpdateVersion{1, 5, 0}));
  // The stored version moves up with each higher release, so from here on 1.4.0 would be refused
  // as well.
  EXPECT_EQ(settings->string(UpdateService::highestAnnouncedKey), "1.5.0");
}
