/*
 * Sorts the arguments into one request and checks whether a window could open, using only the
 * arguments and the environment function handed in. requestOf() looks for the options that win
 * outright, then lets unknownOption() walk the list against the toolkit's table. missingDisplay()
 * is a separate question with its own answer and does not depend on the request.
 */
#include "FenwardenApp/CommandLine.hpp"

#include <algorithm>

#include "FenwardenApp/InstanceChannel.hpp"

namespace kavri::CommandLine {

namespace {

// The toolkit's standard options (QGuiApplication's, QApplication's and the
// X11 platform's), with one dash or two, and whether each takes a value.
struct ToolkitOption {
  std::string_view name;
  bool takesValue;
};
// takesValue decides whether the following argument is skipped, so a wrong flag here would make a
// value be read as an option, or an option be passed over as a value.
constexpr ToolkitOption toolkitOptions[] = {
    {"platform", true},     {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
    {"qmljsdebugger", true}, {"qwindowgeometry", true},   {"qwindowicon", true},   {"qwindowtitle", true},
    {"reverse", false},     {"session", true},            {"style", true},         {"stylesheet", true},
    {"widgetcount", false}, {"display", true},            {"geometry", true},      {"title", true},
    {"name", true},         {"visual", true},             {"ncols", true},         {"cmap", false},
    {"im", true},           {"nograb", false},            {"dograb", false},       {"sync", false},
    {"testability", false}, {"fn", true},                 {"font", true},          {"bg", true},
    {"background", true},   {"fg", true},                 {"foreground", true},    {"btn", true},
    {"button", true},
};

}  // namespace

// Walks the list once, stepping over the values of toolkit options. With "-style fusion -x",
// "style" takes a value, so "fusion" is skipped and "-x" is returned.
std::optional<std::string> unknownOption(const std::vector<std::string_view>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // Plain words and a lone "-" are not options and are let through.
    if (argument.size() < 2 || argument[0] != '-') continue;
    if (argument == "--help" || argument == "-h" || argument == "--version" ||
        argument == InstanceChannel::lockAllSwitch) {
      continue;
    }
    // One or two dashes are stripped, so "-style" and "--style" find the same entry.
    std::string_view name = argument.substr(argument.starts_with("--") ? 2 : 1);
    const auto equals = name.find('=');
    const bool valueGiven = equals != std::string_view::npos;
    if (valueGiven) name = name.substr(0, equals);
    const auto* known = std::find_if(std::begin(toolkitOptions), std::end(toolkitOptions),
                                     [&](const ToolkitOption& option) { return option.name == name; });
    // A value attached to a flag that takes none is refused too: "-reverse=1" comes back whole,
    // while "-style=fusion" passes.
    if (known == std::end(toolkitOptions) || (valueGiven && !known->takesValue)) return std::string(argument);
    // Only a detached value uses up the next argument; "-style=fusion" already carries its own. A
    // missing value at the end of the list just ends the loop.
    if (known->takesValue && !valueGiven) ++i;
  }
  return std::nullopt;
}

// The order of the tests is the precedence: help wins over version, and both win over an unknown
// option. An unknown option in turn wins over lock-all, so a mistyped command line locks nothing.
Request requestOf(const std::vector<std::string_view>& arguments) {
  const auto has = [&](std::string_view option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
  };
  if (has("--help") || has("-h")) return Request::help;
  if (has("--version")) return Request::version;
  if (unknownOption(arguments)) return Request::unknownOption;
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
  // Only the presence of the option counts; its value is left for the toolkit to judge.
  const bool platformNamed = std::any_of(arguments.begin(), arguments.end(), [](std::string_view argument) {
    return argument == "-platform" || argument == "--platform" || argument.starts_with("-platform=") ||
           argument.starts_with("--platform=");
  });
  if (platformNamed) return std::nullopt;
  // One non-empty variable is enough. A variable set to an empty string counts as unset.
  for (const char* variable : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"})
    if (!environment(variable).empty()) return std::nullopt;
  return "no display here (neither WAYLAND_DISPLAY nor DISPLAY is set): start KAVRI in a desktop session, or from "
         "its applications menu";
}

}  // namespace kavri::CommandLine
