/*
 * Drives the Qt event loop, builds registries and menus in scratch folders, talks to mock D-Bus
 * services and searches the process's own memory for leaked text. processUntil is the base of the
 * waiting helpers: waitForWindow and the start and end of DBusMock all pump events through it, so
 * timers, repaints and bus traffic go on while a test waits. The registry helpers build on one
 * another, from scratchFolder through appRegistry to oneDriveRegistry, whose result recordingMenu
 * takes. The two memory scans walk /proc/self/maps in the same way; one stops at the first copy,
 * the other counts them and needs a ScanNeedle made beforehand.
 */
#include "AppTestSupport.hpp"

#include "FenwardenApp/QtMainExecutor.hpp"
#include "FenwardenApp/UserInterfaceAdapters.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kavri::test {

namespace fs = std::filesystem;

// The condition is tested before the clock, so one that already holds returns true without running
// an event, and one that comes true during the last round still counts.
bool processUntil(const std::function<bool()>& condition, int limitMs) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The short wait gives up the processor between rounds; without it an idle queue would make
    // this a busy loop.
    QTest::qWait(5);
  }
  return true;
}

// Answers null when the limit passes, since `found` is set only on a match. `match` sees visible
// top-level windows only, so it need not test for that itself.
QWidget* waitForWindow(const std::function<bool(QWidget*)>& match, int limitMs) {
  QWidget* found = nullptr;
  processUntil(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          if (w->isVisible() && match(w)) {
            found = w;
            return true;
          }
        }
        return false;
      },
      limitMs);
  return found;
}

void expectButtonsReachable(QWidget& window, const std::string& name) {
  for (auto* button : window.findChildren<QPushButton*>()) {
    // Visibility is judged relative to the window, so a button on a hidden page is skipped while
    // the window itself need not be on screen.
    if (!button->isVisibleTo(&window)) continue;
    // The walk goes through all ancestors because scroll areas can be nested, and each one has to
    // scroll its own part into view.
    for (QWidget* up = button->parentWidget(); up; up = up->parentWidget()) {
      if (auto* scroll = qobject_cast<QScrollArea*>(up)) scroll->ensureWidgetVisible(button);
    }
    // Scrolling can leave layout and move events pending; they are handled before the geometry is
    // read, or the old position might be measured.
    QApplication::processEvents();
    // The button's rectangle in window coordinates: the whole of it must lie inside, so a button
    // cut off at an edge fails.
    const QRect place(button->mapTo(&window, QPoint(0, 0)), button->size());
    EXPECT_TRUE(window.rect().contains(place)) << name << ": " << button->text().toStdString();
  }
}

QImage screenshot(QWidget* window, const std::string& name) {
  const fs::path folder = fs::path(KAVRI_TEST_BINARY_DIR) / "screenshots";
  fs::create_directories(folder);
  const QImage image = window->grab().toImage();
  image.save(QString::fromStdString((folder / (name + ".png")).string()));
  return image;
}

fs::path scratchFolder(const std::string& prefix) {
  // Process id and counter together keep folders apart, both between test programs running at once
  // and within one. The third call in process 4711 with the prefix "menu" gives "menu-4711-2".
  static std::atomic<int> counter{0};
  const fs::path folder = fs::path(QDir::homePath().toStdString()) /
                          (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Process ids are reused, so an earlier run may have left a folder of the same name; its
  // contents must not reach this test.
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// Executor, settings and user interface are set here whatever the caller put in `parts`; the other
// members pass through unchanged.
std::shared_ptr<VaultRegistry> appRegistry(std::shared_ptr<SettingsStore> settings, VaultRegistry::Parts parts) {
  parts.executor = QtMainExecutor::create();
  parts.settings = std::move(settings);
  parts.ui = makeQtUserInterface();
  return VaultRegistry::create(std::move(parts));
}

VaultRegistry::Parts unwatchedParts() {
  VaultRegistry::Parts parts;
  // Each watcher factory answers null and drops the callback it is given, so no sleep, volume or
  // screen-lock event reaches the registry by way of these parts.
  parts.watchers.keys = [] { return nullptr; };
  parts.watchers.sleep = [](std::function<void()>) { return nullptr; };
  parts.watchers.volumes = [](std::function<void(const std::string&)>) { return nullptr; };
  parts.watchers.screenLock = [](std::function<void()>) { return nullptr; };
  parts.clearQuickLookCache = [] {};
  return parts;
}

OneDrive oneDriveRegistry(const std::string& prefix) {
  const auto folder = scratchFolder(prefix);
  OneDrive drive;
  drive.settings = std::make_shared<SettingsStore>(folder / "settings.json");
  // The registry shares the settings object kept in `drive`, so a test that changes one sees the
  // change in the other. The settings must therefore exist before this call.
  drive.registry = appRegistry(drive.settings);
  Header header;
  header.vaultID = "a1";
  header.label = "Work";
  // The list is replaced by this single item. Only its path and header are made up here; no drive
  // files are written to the folder.
  drive.registry->vaults.set({drive.registry->makeItem(VaultLayout(folder / "a1"), header)});
  return drive;
}

// The menu's callback keeps a reference to `chosen`, so the vector must outlive the controller
// returned.
std::unique_ptr<StatusMenuController> recordingMenu(const OneDrive& drive, std::vector<std::string>& chosen) {
  StatusMenuController::Sources sources;
  sources.registry = drive.registry;
  sources.settings = drive.settings;
  sources.openAtLogin = [] { return false; };
  return std::make_unique<StatusMenuController>(
      sources, [&chosen](const MenuEntry& entry, const MenuInputs&) { chosen.push_back(entry.title); });
}

std::vector<QString> labelTexts(QWidget* window) {
  std::vector<QString> texts;
  // The search covers all descendants, hidden ones too, so a text in the result is not proof that
  // it can be seen.
  for (QLabel* label : window->findChildren<QLabel*>()) {
    if (!label->text().isEmpty()) texts.push_back(label->text());
  }
  return texts;
}

std::vector<MockCall> mockCalls(const QString& busName, const QString& objectPath) {
  QDBusMessage call = QDBusMessage::createMethodCall(busName, objectPath, QStringLiteral("org.freedesktop.DBus.Mock"),
                                                     QStringLiteral("GetCalls"));
  // The call blocks until the reply arrives. An error reply gives an empty list, which looks the
  // same as a mock that recorded nothing.
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
  std::vector<MockCall> calls;
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return calls;
  // a(tsav): time stamp, method, arguments.
  const auto log = reply.arguments().at(0).value<QDBusArgument>();
  log.beginArray();
  while (!log.atEnd()) {
    qulonglong stamp = 0;
    MockCall entry;
    // `log` is const, which selects the reading overload of beginStructure; on a non-const
    // argument the same call would start writing. Each begin needs its matching end before the
    // next entry can be read.
    log.beginStructure();
    log >> stamp >> entry.method;
    log.beginArray();
    while (!log.atEnd()) {
      QDBusVariant value;
      log >> value;
      entry.arguments << value.variant();
    }
    log.endArray();
    log.endStructure();
    calls.push_back(std::move(entry));
  }
  log.endArray();
  return calls;
}

DBusMock::DBusMock(const QString& busName, const QStringList& arguments) {
  QStringList args{QStringLiteral("-m"), QStringLiteral("dbusmock")};
  args << arguments;
  // The process is started detached, so only `pid_` ties it to this object. A pid of 0 means no
  // server, which is what running() reports.
  if (!QProcess::startDetached(QStringLiteral(KAVRI_PYTHON), args, QString(), &pid_)) {
    pid_ = 0;
    return;
  }
  auto* bus = QDBusConnection::sessionBus().interface();
  // A started process is not yet a usable service: the constructor returns only once the name is
  // on the bus. If that never happens, the process is ended and the object counts as not running.
  if (!processUntil([&] { return bus && bus->isServiceRegistered(busName).value(); })) {
    ::kill(static_cast<pid_t>(pid_), SIGTERM);
    pid_ = 0;
  }
}

DBusMock::~DBusMock() {
  // Without this check a pid of 0 would reach kill, which then signals the caller's whole process
  // group, the test included.
  if (pid_ <= 0) return;
  ::kill(static_cast<pid_t>(pid_), SIGTERM);
  // Detached, so not our child: wait until it is gone.
  processUntil([&] { return ::kill(static_cast<pid_t>(pid_), 0) != 0; });
}

bool writableMemoryHolds(std::string_view text) {
  if (text.empty()) return false;
  // The chunks are read into a mapping of their own, left out of the search,
  // so it never finds what it copied itself.
  constexpr std::size_t chunk = std::size_t{1} << 20;
  // A UTF-16 copy takes two bytes per character, so this much is read past each chunk for copies
  // that cross its end. For 8 characters the overlap is 16 bytes, and a copy starting on the
  // chunk's last byte needs 15 of them.
  const std::size_t overlap = text.size() * 2;
  auto* buffer = static_cast<unsigned char*>(
      mmap(nullptr, chunk + overlap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (buffer == MAP_FAILED) return false;
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  const auto own = reinterpret_cast<std::uintptr_t>(buffer);
  // Tests both encodings in one pass: "ab" matches 61 62 or 61 00 62 00. Each flag starts false if
  // too few bytes were read for its form, and the short-circuit then keeps that form from reading
  // past them.
  const auto matches = [&](const unsigned char* at, std::size_t available) {
    bool utf8 = available >= text.size();
    bool utf16 = available >= text.size() * 2;
    for (std::size_t j = 0; j < text.size() && (utf8 || utf16); ++j) {
      const auto c = static_cast<unsigned char>(text[j]);
      utf8 = utf8 && at[j] == c;
      utf16 = utf16 && at[2 * j] == c && at[2 * j + 1] == 0;
    }
    return utf8 || utf16;
  };
  bool found = false;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; !found && std::getline(maps, line);) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || start == own) continue;
    for (std::uintptr_t at = start; !found && at < end; at += chunk) {
      const std::size_t want = std::min<std::size_t>(chunk + overlap, end - at);
      // The address serves as the file offset. Reading through the file turns an unreadable page
      // into a failed or short read, where a plain pointer access would crash the test.
      const ssize_t got = pread(mem, buffer, want, static_cast<off_t>(at));
      if (got <= 0) break;
      const auto size = static_cast<std::size_t>(got);
      // Only starts inside the chunk are tried; later ones, in the overlap, belong to the next
      // round.
      for (std::size_t i = 0; !found && i < std::min(size, chunk); ++i) {
        if (buffer[i] == static_cast<unsigned char>(text[0])) found = matches(buffer + i, size - i);
      }
    }
  }
  ::close(mem);
  munmap(buffer, chunk + overlap);
  return found;
}

ScanNeedle::ScanNeedle(std::string_view text) : size_(text.size()) {
  // mmap refuses a length of zero, so an empty text still gets one byte, while `size_` stays 0.
  mapped_ = std::max<std::size_t>(size_, 1);
  void* at = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::runtime_error("no memory for the needle");
  data_ = static_cast<char*>(at);
  // The caller's own copy of the text is untouched by this and would be found by a scan if it lies
  // in writable memory, so the caller has to wipe it first.
  std::memcpy(data_, text.data(), size_);
  // Read-only from here on: the scans read only writable mappings.
  mprotect(data_, mapped_, PROT_READ);
}

ScanNeedle::~ScanNeedle() { munmap(data_, mapped_); }

MemoryCopies writableMemoryCopies(const ScanNeedle& needle) {
  const std::string_view text = needle.text();
  MemoryCopies found;
  if (text.empty()) return found;
  constexpr std::size_t chunk = std::size_t{1} << 20;
  const std::size_t overlap = text.size() * 2;
  auto* buffer = static_cast<unsigned char*>(
      mmap(nullptr, chunk + overlap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  // With no buffer there is no count; -1 differs from the default result of zeros, so a comparison
  // with "no copies" fails instead of passing.
  if (buffer == MAP_FAILED) return {-1, -1};
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  const auto own = reinterpret_cast<std::uintptr_t>(buffer);
  const auto first = static_cast<unsigned char>(text[0]);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || start == own) continue;
    // A copy found in one chunk's overlap is counted there, not again in
    // the next: each chunk counts only matches that start inside it.
    for (std::uintptr_t at = start; at < end; at += chunk) {
      const std::size_t want = std::min<std::size_t>(chunk + overlap, end - at);
      const ssize_t got = pread(mem, buffer, want, static_cast<off_t>(at));
      if (got <= 0) break;
      const auto size = static_cast<std::size_t>(got);
      // Every start is tried, even inside a copy already counted: "aa" is found twice in "aaa".
      for (std::size_t i = 0; i < std::min(size, chunk); ++i) {
        if (buffer[i] != first) continue;
        const std::size_t available = size - i;
        bool utf8 = available >= text.size();
        bool utf16 = available >= text.size() * 2;
        for (std::size_t j = 0; j < text.size() && (utf8 || utf16); ++j) {
          const auto c = static_cast<unsigned char>(text[j]);
          utf8 = utf8 && buffer[i + j] == c;
          utf16 = utf16 && buffer[i + 2 * j] == c && buffer[i + 2 * j + 1] == 0;
        }
        // One place can count for both only when the needle is a single character: "a" followed by
        // a zero byte is a UTF-8 and a UTF-16 copy at once.
        found.utf8 += utf8 ? 1 : 0;
        found.utf16 += utf16 ? 1 : 0;
      }
    }
  }
  ::close(mem);
  munmap(buffer, chunk + overlap);
  return found;
}

std::vector<std::string_view> wordsNotHeld(const char* const (&words)[24]) {
  std::vector<std::string_view> watched;
  for (const char* word : words) {
    // The views point at the caller's words, hence the need for literals. An empty word would be
    // listed as well, because the search answers false for it.
    if (!writableMemoryHolds(word)) watched.emplace_back(word);
  }
  return watched;
}

}  // namespace kavri::test
