#include "FenwardenApp/CommandLine.hpp"

#include <algorithm>

#include "FenwardenApp/InstanceChannel.hpp"

namespace kavri::CommandLine {

Request requestOf(const std::vector<std::string_view>& arguments) {
  const auto has = [&](std::string_view option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
  };
  if (has("--help") || has("-h")) return Request::help;
  if (has("--version")) return Request::version;
  if (has(InstanceChannel::lockAllSwitch)) return Request::lockAll;
  return Request::run;
}

std::string helpText() {
  return "Usage: FenwardenApp [--lock-all]\n"
         "KAVRI, encrypted drives that open with a FIDO2 security key: the tray application.\n"
         "\n"
         "  --lock-all   ask the running instance to lock every drive, and exit\n"
         "  -h, --help   show this text, and exit\n"
         "  --version    show the version, and exit\n"
         "\n"
         "The standard options of Qt applications (such as -platform) are accepted too.\n"
         "See FenwardenApp(1).\n";
}

std::optional<std::string> missingDisplay(const std::vector<std::string_view>& arguments,
                                          const std::function<std::string(const char*)>& environment) {
  const bool platformNamed = std::any_of(arguments.begin(), arguments.end(), [](std::string_view argument) {
    return argument == "-platform" || argument == "--platform" || argument.starts_with("-platform=") ||
           argument.starts_with("--platform=");
  });
  if (platformNamed) return std::nullopt;
  for (const char* variable : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"})
    if (!environment(variable).empty()) return std::nullopt;
  return "no display here (neither WAYLAND_DISPLAY nor DISPLAY is set): start KAVRI in a desktop session, or from "
         "its applications menu";
}

}  // namespace kavri::CommandLine
