// tmutil: backup settings.
//   tmutil addexclusion [-p] <path>...
// This system runs no backup service of its own to tell, so an exclusion is
// accepted for any path that exists; the status says whether all did.
#include <filesystem>
#include <iostream>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/common/ToolMain.hpp"
#include "FenwardenCore/ToolContract.hpp"

using namespace kavri::diskimage;

int main(int argc, char** argv) {
  return runTool("tmutil", argc, argv, [](const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments[0] != "addexclusion")
      throw DiskImageError(ErrorKind::usage, "usage: tmutil addexclusion [-p] <path>...");
    int status = 0;
    std::size_t paths = 0;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
      if (arguments[i] == "-p") continue;
      ++paths;
      std::error_code error;
      if (!std::filesystem::exists(arguments[i], error)) {
        std::cerr << "tmutil: " << arguments[i] << ": No such file or directory\n";
        status = kavri::ToolContract::status::failure;
      }
    }
    if (paths == 0) throw DiskImageError(ErrorKind::usage, "usage: tmutil addexclusion [-p] <path>...");
    return status;
  });
}
