// An update service wired to the local HTTPS stand-in for the update host,
// a Downloads folder in scratch space and a system release of 12.5.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "FenwardenCore/Concurrency/ManualClock.hpp"
#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/UpdateManifestTestSigner.hpp"
#include "UpdateKit/UpdateService.hpp"
#include "UpdateTestSupport.hpp"
#include "WaitingExecutor.hpp"

namespace kavri::testing {

struct Release {
  std::string version = "1.3.0";
  std::vector<std::uint8_t> package;
  std::string fileName;
  std::optional<std::string> minimumOS;
  std::optional<std::string> sha256;  // none: the package's own
  std::optional<std::int64_t> size;   // none: the package's own
};

class UpdateServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::setSinkForTesting([this](std::string_view category, std::string_view line) {
      std::lock_guard<std::mutex> lock(logMutex);
      if (category.empty()) logLines.emplace_back(line);
    });
    writeFileBytes(scratch.path() / "debian_version", bytesOfText("12.5\n"));
    service = makeService(config());
  }

  void TearDown() override {
    service.reset();
    Log::setSinkForTesting(nullptr);
  }

  UpdateServiceConfig config() {
    UpdateServiceConfig c;
    c.publicKeys = {signer.publicKey()};
    c.runningVersion = UpdateVersion{1, 2, 0};
    c.transfer = server.transferSettings();
    c.releaseFile = scratch.path() / "debian_version";
    const auto folder = downloads;
    c.installer.downloadsDirectory = [folder] {
      std::filesystem::create_directories(folder);
      return folder;
    };
    return c;
  }

  std::shared_ptr<UpdateService> makeService(UpdateServiceConfig c) {
    return UpdateService::create(executor, clock, settings, std::move(c));
  }

  // A package of that version, stored on the server under its file name.
  // Its control fields are this product's, that version's and this machine's
  // unless `fields` says otherwise.
  Release release(const std::string& version, std::size_t payloadBytes = 4096,
                  std::optional<PackageFields> fields = std::nullopt) {
    Release r;
    r.version = version;
    r.package = buildPackage(scratch.path(), fields.value_or(PackageFields{"kavri", version, ""}), payloadBytes);
    r.fileName = "kavri_" + version + "_" + UpdateBuild::packageIdentity().architecture + ".deb";
    server.putFile(r.fileName, r.package);
    server.setRoute("/releases/" + r.fileName, {{"file", r.fileName}});
    return r;
  }

  std::string manifestOf(const Release& r) {
    nlohmann::json doc = {{"version", r.version},
                          {"url", downloadURL(r.fileName)},
                          {"size", r.size.value_or(static_cast<std::int64_t>(r.package.size()))},
                          {"sha256", r.sha256.value_or(sha256Hex(r.package))}};
    if (r.minimumOS) doc["minimum_os"] = *r.minimumOS;
    return doc.dump(2);
  }

  // Serves the manifest of r, signed with the test key.
  void publish(const Release& r) { publishText(manifestOf(r)); }

  // How the maker withdraws a release: the manifest still names it (an older
  // version would be taken for one played back), but for a system no machine
  // here runs.
  void withdraw(Release r) {
    r.minimumOS = "99.0";
    publish(r);
  }

  void publishText(const std::string& manifest, std::optional<std::string> signature = std::nullopt) {
    server.putFile("manifest.json", bytesOfText(manifest));
    server.putFile("manifest.sig", bytesOfText(signature.value_or(signer.sign(bytesOfText(manifest)) + "\n")));
    server.setRoute(manifestPath(), {{"file", "manifest.json"}});
    server.setRoute(manifestPath() + ".sig", {{"file", "manifest.sig"}});
  }

  CheckOutcome checkNow() {
    std::optional<CheckOutcome> outcome;
    service->check([&](CheckOutcome o) { outcome = o; });
    EXPECT_TRUE(executor->runUntil([&] { return outcome.has_value(); })) << "the check never ended";
    return outcome.value_or(CheckOutcome::unverified);
  }

  std::optional<DownloadFailure> downloadNow() {
    std::optional<std::optional<DownloadFailure>> answer;
    service->download([&](std::optional<DownloadFailure> f) { answer = f; });
    EXPECT_TRUE(executor->runUntil([&] { return answer.has_value(); })) << "the download never ended";
    return answer.value_or(DownloadFailure::disk);
  }

  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> lock(logMutex);
    return logLines;
  }

  std::vector<std::filesystem::path> downloadedFiles() const {
    std::vector<std::filesystem::path> files;
    if (!std::filesystem::exists(downloads)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(downloads)) files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    return files;
  }

  ScratchFolder scratch;
  UpdateTestServer server{scratch.path()};
  std::filesystem::path downloads = scratch.path() / "Downloads";
  TestSigner signer;
  std::shared_ptr<WaitingExecutor> executor = WaitingExecutor::create();
  std::shared_ptr<ManualClock> clock = ManualClock::create();
  std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(scratch.path() / "settings.json");
  std::shared_ptr<UpdateService> service;
  std::mutex logMutex;
  std::vector<std::string> logLines;
};

}  // namespace kavri::testing
