/*
 * Starts a local Python HTTPS server as a child process and lets tests steer it. The constructor
 * writes an empty route table, forks the server, then waits for the line that names its port
 * before it reads the CA certificate from the shared folder. From then on routes and served files
 * reach the server through that folder, and its request log is read back from there. The remaining
 * helpers build real Debian packages, hash them and move whole files to and from memory.
 */
#include "UpdateTestSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include "SystemKit/ProcessRunner.hpp"
#include "UpdateKit/Sha256Stream.hpp"
#include "UpdateKit/UpdateBuild.hpp"

namespace kavri::testing {

namespace {

const std::string kHost(UpdateManifest::allowedHost);

// Reads one byte at a time, so nothing after the newline is taken from the pipe. The limit covers
// the whole line, not each byte; running out of time and end of input both throw.
std::string readLine(int fd, std::chrono::seconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The remaining time is tested first because poll takes a negative timeout as "wait without
    // end". A timeout (0) and a poll error (-1) end the wait alike.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("test server did not start");
    }
    char c = 0;
    if (::read(fd, &c, 1) != 1) throw std::runtime_error("test server ended before it was ready");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

ScratchFolder::ScratchFolder() {
  const std::filesystem::path base = std::filesystem::path(KAVRI_TEST_BINARY_DIR) / "test-scratch";
  std::filesystem::create_directories(base);
  std::string pattern = (base / "update-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

UpdateTestServer::UpdateTestServer(std::filesystem::path folder) : folder_(std::move(folder)) {
  // Comes before the fork, so routes.json already exists when the server starts.
  setRoutes(nlohmann::json::object());
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the server; the copies dup2 makes on 0 and 1
  // stay open. Without it the server would hold the write end of its own input and never see that
  // input close.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string script = std::string(KAVRI_TEST_SOURCE_DIR) + "/tests/UpdateKit/update_test_server.py";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl("/usr/bin/python3", "python3", script.c_str(), folder_.c_str(), kHost.c_str(), otherHost,
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Held open for the server's whole life, since closing it is the signal to end.
  input_ = in[1];
  const std::string line = readLine(out[0], std::chrono::seconds(60));
  ::close(out[0]);
  if (!line.starts_with("PORT ")) throw std::runtime_error("test server said: " + line);
  // Skips the five characters of the prefix: "PORT 43121" gives 43121.
  port_ = std::stoi(line.substr(5));
  std::ifstream ca(folder_ / "ca.pem");
  std::ostringstream text;
  text << ca.rdbuf();
  caPEM_ = text.str();
}

UpdateTestServer::~UpdateTestServer() {
  // Closing its input ends the server; it may be stalling a response.
  if (input_ >= 0) ::close(input_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child and makes sure it is gone before its folder can be removed; the
    // fixture declares the server after the scratch folder, so the server is destroyed first.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

TransferSettings UpdateTestServer::transferSettings(std::chrono::seconds lowSpeedTime,
                                                    long lowSpeedBytesPerSecond) const {
  TransferSettings settings;
  settings.lowSpeedTime = lowSpeedTime;
  settings.lowSpeedBytesPerSecond = lowSpeedBytesPerSecond;
  settings.connectTimeout = std::chrono::seconds(10);
  // Any other host or port goes to a closed port here, so no test can reach
  // beyond this machine even when it follows an unexpected address.
  const std::string here = ":443:127.0.0.1:" + std::to_string(port_);
  settings.testRoute = TransferTestRoute{caPEM_, {kHost + here, otherHost + here, "::127.0.0.1:1"}};
  return settings;
}

void UpdateTestServer::setRoutes(const nlohmann::json& routes) {
  routes_ = routes;
  // Written whole and renamed, so the server never reads half a file.
  const auto temporary = folder_ / "routes.json.new";
  // The unnamed stream is closed at the end of this statement, so the text is written out before
  // the rename.
  std::ofstream(temporary) << routes_.dump();
  std::filesystem::rename(temporary, folder_ / "routes.json");
}

void UpdateTestServer::setRoute(const std::string& path, const nlohmann::json& route) {
  // Changes a copy of the last table and writes it all again: other routes stay, and a route
  // already set for this path is replaced.
  nlohmann::json routes = routes_;
  routes[path] = route;
  setRoutes(routes);
}

void UpdateTestServer::putFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  writeFileBytes(folder_ / name, bytes);
}

// Takes one request from each line, its fields split by tabs. A field the line lacks stays empty,
// and a log that cannot be opened gives an empty list.
std::vector<LoggedRequest> UpdateTestServer::requests() const {
  std::vector<LoggedRequest> out;
  std::ifstream log(folder_ / "requests.log");
  for (std::string line; std::getline(log, line);) {
    LoggedRequest request;
    std::istringstream fields(line);
    std::getline(fields, request.path, '\t');
    std::getline(fields, request.userAgent, '\t');
    std::getline(fields, request.language, '\t');
    out.push_back(request);
  }
  return out;
}

std::vector<std::string> UpdateTestServer::requestPaths() const {
  std::vector<std::string> paths;
  for (const auto& r : requests()) paths.push_back(r.path);
  return paths;
}

std::vector<std::uint8_t> buildPackage(const std::filesystem::path& workFolder, const PackageFields& fields,
                                       std::size_t payloadBytes) {
  // Gives each package of this process its own tree and file name, and also goes into the
  // payload's seed.
  static int counter = 0;
  const auto tree = workFolder / ("package-tree-" + std::to_string(++counter));
  std::filesystem::create_directories(tree / "DEBIAN");
  std::filesystem::create_directories(tree / "usr/share/kavri");
  const std::string architecture =
      fields.architecture.empty() ? UpdateBuild::packageIdentity().architecture : fields.architecture;
  std::ofstream(tree / "DEBIAN/control") << "Package: " << fields.package << "\nVersion: " << fields.version
                                         << "\nArchitecture: " << architecture
                                         << "\nMaintainer: KAVRI tests <tests@invalid>\n"
                                            "Description: update test package\n";
  std::vector<std::uint8_t> payload(payloadBytes);
  // The fixed seed makes runs repeatable, while packages of equal size still differ: with 4096
  // bytes the first package is seeded with 4097 and a second with 4098.
  std::mt19937 random(static_cast<unsigned>(payloadBytes + static_cast<std::size_t>(counter)));
  for (auto& b : payload) b = static_cast<std::uint8_t>(random());
  writeFileBytes(tree / "usr/share/kavri/payload", payload);
  const auto deb = workFolder / ("package-" + std::to_string(counter) + ".deb");
  // Root ownership is written into the package whoever runs the tests, so no root rights are
  // needed to build it.
  const ProcessResult result =
      ProcessRunner::run("/usr/bin/dpkg-deb", {"--build", "--root-owner-group", "-Znone", tree.string(), deb.string()});
  if (result.exitCode != 0) throw std::runtime_error("dpkg-deb --build failed: " + result.stderrString());
  std::filesystem::remove_all(tree);
  auto bytes = readFileBytes(deb);
  std::filesystem::remove(deb);
  return bytes;
}

std::string sha256Hex(const std::vector<std::uint8_t>& bytes) {
  Sha256Stream hash;
  hash.add(bytes);
  return hash.finishHex();
}

std::vector<std::uint8_t> bytesOfText(const std::string& text) { return {text.begin(), text.end()}; }

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFileBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string manifestPath() {
  const std::string url = UpdateBuild::manifestURL();
  return url.substr(std::string("https://").size() + kHost.size());
}

std::string downloadURL(const std::string& fileName) { return "https://" + kHost + "/releases/" + fileName; }

}  // namespace kavri::testing
