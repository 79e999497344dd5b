// A stand-in for any disk tool in unit tests. Installed under a tool's name
// (a symbolic link), it records how it was called and answers from files the
// test wrote beside it:
//   calls.log               one line per call: name, arguments, standard
//                           input's kind and identity, the bytes read
//                           from it when it was a pipe (all hex-encoded),
//                           and whether the arguments came on standard
//                           input ("-stdinargs": they are logged decoded,
//                           and the input after them)
//   <name>.<n>.env          the environment of call n
//   <name>[.<n>|.<arg>].out/.err   bytes for standard output / error
//   <name>[.<n>|.<arg>].code       the exit status (default 0)
//   <name>.<arg>.block             while it exists, the call waits (lets a
//                                  test hold a tool "hung" until it says)
// where n counts the calls of that tool from 1 and arg is the first
// argument; a numbered file wins over an argument-keyed one, which wins
// over the plain one. Standard error is written before standard output.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

std::string pick(const std::string& base, int n, const std::string& arg, const std::string& ext, bool& found) {
  std::string text;
  found = readFile(base + "." + std::to_string(n) + ext, text) || (!arg.empty() && readFile(base + "." + arg + ext, text)) ||
          readFile(base + ext, text);
  return text;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const std::size_t slash = self.rfind('/');
  const std::string dir = self.substr(0, slash);
  const std::string name = self.substr(slash + 1);
  const std::string base = dir + "/" + name;

  int n = 1;
  {
    std::string count;
    if (readFile(base + ".count", count)) n = std::atoi(count.c_str()) + 1;
    std::ofstream(base + ".count", std::ios::trunc) << n;
  }

  struct stat in {};
  ::fstat(STDIN_FILENO, &in);
  std::string input;
  const bool pipe = S_ISFIFO(in.st_mode);
  if (pipe) {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) input.append(buffer, static_cast<std::size_t>(got));
  }

  std::vector<std::string> arguments(argv + 1, argv + argc);
  const bool onInput = arguments.size() == 1 && arguments[0] == "-stdinargs";
  if (onInput) {
    // "<count>\n" then each argument and a NUL.
    const std::size_t newline = input.find('\n');
    std::size_t at = newline == std::string::npos ? input.size() : newline + 1;
    const int count = std::atoi(input.substr(0, at).c_str());
    arguments.clear();
    for (int i = 0; i < count && at < input.size(); ++i) {
      const std::size_t end = input.find('\0', at);
      arguments.push_back(input.substr(at, end - at));
      at = end == std::string::npos ? input.size() : end + 1;
    }
    input.erase(0, at);
  }

  {
    std::ostringstream line;
    line << hex(name);
    for (const auto& argument : arguments) line << ' ' << hex(argument);
    line << '\t' << (pipe ? "pipe" : "other") << '\t' << in.st_dev << ':' << in.st_ino << '\t' << hex(input) << '\t'
         << (onInput ? "stdinargs" : "argv") << '\n';
    std::ofstream(dir + "/calls.log", std::ios::app) << line.str();
    std::ofstream env(base + "." + std::to_string(n) + ".env", std::ios::trunc);
    for (char** e = environ; *e != nullptr; ++e) env << *e << '\n';
  }

  const std::string arg = arguments.empty() ? "" : arguments[0];
  if (!arg.empty()) {
    struct stat block {};
    while (::stat((base + "." + arg + ".block").c_str(), &block) == 0) ::usleep(2000);
  }

  bool found = false;
  writeAll(STDERR_FILENO, pick(base, n, arg, ".err", found));
  writeAll(STDOUT_FILENO, pick(base, n, arg, ".out", found));
  const std::string code = pick(base, n, arg, ".code", found);
  return found ? std::atoi(code.c_str()) : 0;
}
