/*
 * Turns the tool's argument list into an HdiutilCommand. parseHdiutil reads the verb and passes a
 * Cursor to that verb's parser, which gives parseArguments a lambda for the options it knows; both
 * advance the same cursor, so an option's value is never seen as an argument of its own. Rules
 * that depend on the whole line, such as a required target or -stdinpass, are checked after the
 * walk, which is why options may come in any order. Errors leave as DiskImageError, of kind usage
 * or unsupported.
 */
#include "DiskImageCore/common/HdiutilArguments.hpp"

#include <algorithm>
#include <cctype>

#include "DiskImageCore/common/DiskImageError.hpp"

namespace kavri::diskimage {

namespace {

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

[[noreturn]] void usage(const std::string& message) { throw DiskImageError(ErrorKind::usage, message); }

// Keeps a reference to the arguments, and next and value return references into them, so the
// vector must outlive the cursor. next does not check the end: call done first, or use value.
class Cursor {
 public:
  explicit Cursor(const std::vector<std::string>& arguments) : arguments_(arguments) {}
  bool done() const { return at_ >= arguments_.size(); }
  const std::string& next() { return arguments_[at_++]; }
  // Takes the next argument whatever it looks like, so "-volname -x" names the volume "-x".
  const std::string& value(const std::string& option) {
    if (done()) usage(option + " needs a value");
    return next();
  }

 private:
  const std::vector<std::string>& arguments_;
  std::size_t at_ = 0;
};

// Walks the arguments after the verb: option lets the verb take the options
// it knows (and their values); any other option is an error and the one
// other argument is the target.
template <class Option>
void parseArguments(Cursor& cursor, HdiutilCommand& command, bool takesTarget, Option&& option) {
  while (!cursor.done()) {
    const auto& argument = cursor.next();
    // The lambda goes first because it also consumes the option's value; false means that it took
    // nothing.
    if (option(argument) || argument == "-quiet") continue;
    // Refusing empty arguments lets an empty command.target mean "none given yet" in the next
    // check and in parseHdiutil. Where no target is taken, a plain word is refused as well.
    if (argument.empty() || argument[0] == '-' || !takesTarget) usage("unknown option " + argument);
    if (!command.target.empty()) usage("more than one image or device given: " + argument);
    command.target = argument;
  }
}

void parseCreate(Cursor& cursor, HdiutilCommand& command) {
  // Noted apart from the command, since -encryption leaves no trace in it and both must have been
  // given by the end.
  bool encrypted = false, sized = false;
  parseArguments(cursor, command, true, [&](const std::string& argument) {
    if (argument == "-type") {
      if (upper(cursor.value(argument)) != "SPARSEBUNDLE")
        throw DiskImageError(ErrorKind::unsupported, "only SPARSEBUNDLE images can be made");
    } else if (argument == "-encryption") {
      if (upper(cursor.value(argument)) != "AES-256")
        throw DiskImageError(ErrorKind::unsupported, "only AES-256 encryption is offered");
      encrypted = true;
    } else if (argument == "-fs") {
      const auto fs = upper(cursor.value(argument));
      // The choice is checked but not stored: both names lead to the same command.
      if (fs != "APFS" && fs != "BTRFS") throw DiskImageError(ErrorKind::unsupported, "unsupported file system " + fs);
    } else if (argument == "-volname") {
      command.volumeName = cursor.value(argument);
    } else if (argument == "-size") {
      const auto& text = cursor.value(argument);
      const auto size = parseSize(text);
      if (!size) usage("invalid size " + text);
      command.sizeBytes = *size;
      sized = true;
    } else if (argument == "-stdinpass") {
      command.stdinPassphrase = true;
    } else if (argument == "-randompass") {
      command.randomPassphrase = true;
    } else if (argument == "-plist") {
      command.plist = true;
    } else {
      return false;
    }
    return true;
  });
  // A missing -encryption counts as unsupported, not as wrong usage: it asks for a plain image.
  if (!encrypted) throw DiskImageError(ErrorKind::unsupported, "images must be encrypted: -encryption AES-256");
  if (!sized) usage("-size is required");
}

void parseAttach(Cursor& cursor, HdiutilCommand& command) {
  parseArguments(cursor, command, true, [&](const std::string& argument) {
    if (argument == "-stdinpass") {
      command.stdinPassphrase = true;
    } else if (argument == "-plist") {
      command.plist = true;
    } else if (argument == "-readonly") {
      command.readOnly = true;
    } else if (argument == "-mountpoint") {
      command.mountPoint = cursor.value(argument);
    } else if (argument == "-nomount") {
      command.mount = false;
    } else if (argument == "-noautoopen" || argument == "-noverify" || argument == "-nobrowse") {
      // Nothing opens volumes on its own here, and images carry no checksum.
    } else {
      return false;
    }
    return true;
  });
}

void parseDetach(Cursor& cursor, HdiutilCommand& command) {
  parseArguments(cursor, command, true, [&](const std::string& argument) {
    if (argument != "-force") return false;
    command.force = true;
    return true;
  });
}

void parseInfo(Cursor& cursor, HdiutilCommand& command) {
  parseArguments(cursor, command, false, [&](const std::string& argument) {
    if (argument != "-plist") return false;
    command.plist = true;
    return true;
  });
}

}  // namespace

// Reads digits with at most one unit letter in either case: "256000m" is 256000 * 2^20 =
// 268435456000. "1mb" is refused, because its last letter is no unit and the digit check then
// meets the "m".
std::optional<std::uint64_t> parseSize(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t multiplier = 1;
  switch (std::tolower(static_cast<unsigned char>(text.back()))) {
    case 'k':
      multiplier = 1ull << 10;
      break;
    case 'm':
      multiplier = 1ull << 20;
      break;
    case 'g':
      multiplier = 1ull << 30;
      break;
    case 't':
      multiplier = 1ull << 40;
      break;
    default:
      break;
  }
  if (multiplier != 1) text.remove_suffix(1);
  // Fifteen digits stay below 10^15, so the sum in the loop cannot overflow. A lone unit letter is
  // empty by now.
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Dividing the limit avoids overflow in the product: for "t" it is 2^62 / 2^40 = 4194304, so
  // "4194304t" passes and "4194305t" does not. Zero is no size.
  if (value == 0 || value > (std::uint64_t{1} << 62) / multiplier) return std::nullopt;
  return value * multiplier;
}

HdiutilCommand parseHdiutil(const std::vector<std::string>& arguments) {
  if (arguments.empty()) usage("usage: hdiutil create|attach|detach|info ...");
  HdiutilCommand command;
  Cursor cursor(arguments);
  const auto& verb = cursor.next();
  if (verb == "create") {
    command.verb = HdiutilCommand::Verb::create;
    parseCreate(cursor, command);
  } else if (verb == "attach") {
    command.verb = HdiutilCommand::Verb::attach;
    parseAttach(cursor, command);
  } else if (verb == "detach" || verb == "eject") {
    command.verb = HdiutilCommand::Verb::detach;
    parseDetach(cursor, command);
  } else if (verb == "info") {
    command.verb = HdiutilCommand::Verb::info;
    parseInfo(cursor, command);
  } else {
    usage("unknown verb " + verb);
  }
  // Only info works without a target.
  if (command.verb != HdiutilCommand::Verb::info && command.target.empty()) usage(verb + " needs an image or device");
  // Applies with -randompass too: that option describes the passphrase and does not replace
  // reading it.
  if ((command.verb == HdiutilCommand::Verb::create || command.verb == HdiutilCommand::Verb::attach) &&
      !command.stdinPassphrase)
    usage("only encrypted images with -stdinpass are supported");
  return command;
}

}  // namespace kavri::diskimage
