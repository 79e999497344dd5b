// What the update tests stand on: a scratch folder, the local HTTPS stand-in
// for the update host, Debian packages built on the spot and manifests
// signed with a throw-away key.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenCore/UpdateManifest.hpp"
#include "UpdateKit/Transfer.hpp"

namespace kavri::testing {

// A fresh folder under the build tree (a real file system, so extended
// attributes work), removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

struct LoggedRequest {
  std::string path;
  std::string userAgent;
  std::string language;
};

class UpdateTestServer {
 public:
  // Starts the server for the update host in `folder` (its files live there).
  explicit UpdateTestServer(std::filesystem::path folder);
  ~UpdateTestServer();
  UpdateTestServer(const UpdateTestServer&) = delete;
  UpdateTestServer& operator=(const UpdateTestServer&) = delete;

  // A host that is not the update host, yet this server answers for it with
  // a certificate the transfers trust: what a redirect away would reach.
  static constexpr const char* otherHost = "elsewhere.invalid";

  int port() const noexcept { return port_; }
  // Transfers that reach this server for the update host, with the given
  // low-speed limit (so a slow server fails quickly).
  TransferSettings transferSettings(std::chrono::seconds lowSpeedTime = std::chrono::seconds(30),
                                    long lowSpeedBytesPerSecond = 1) const;

  // Replaces every route (path -> route object, see update_test_server.py).
  void setRoutes(const nlohmann::json& routes);
  void setRoute(const std::string& path, const nlohmann::json& route);
  // Stores bytes as a file the routes can name.
  void putFile(const std::string& name, const std::vector<std::uint8_t>& bytes);
  std::vector<LoggedRequest> requests() const;
  std::vector<std::string> requestPaths() const;
  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
  std::string caPEM_;
  nlohmann::json routes_ = nlohmann::json::object();
};

struct PackageFields {
  std::string package = "kavri";
  std::string version = "1.3.0";
  std::string architecture;  // empty: the build's own
};

// A real .deb made with `dpkg-deb --build` whose payload holds `payloadBytes`
// random bytes, stored uncompressed so the package is about that large.
std::vector<std::uint8_t> buildPackage(const std::filesystem::path& workFolder, const PackageFields& fields,
                                       std::size_t payloadBytes = 4096);

std::string sha256Hex(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> bytesOfText(const std::string& text);
std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& file);
void writeFileBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes);

// The manifest path on the update host, from the build's manifest URL.
std::string manifestPath();
std::string downloadURL(const std::string& fileName);

}  // namespace kavri::testing
