/*
 * Turns starting at login on and off through one desktop entry file, which is the only state:
 * nothing is cached, so each query reads the disk again. The switch first asks whether the file
 * already says what is wanted and touches it only if not. Switching on makes the directory, builds
 * the text around the running program's own path and writes it; switching off deletes the file.
 */
#include "FenwardenApp/LaunchAtLogin.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTextStream>

#include <system_error>

#include "FenwardenCore/AtomicFile.hpp"

namespace kavri {

namespace {

// Exec= quoting of the desktop entry format: the whole path in double
// quotes, with the characters the format reserves escaped.
QString quoteExec(const QString& path) {
  // Example: /opt/a$b 5% becomes "/opt/a\$b 5%%", and the outer quotes keep the space from
  // splitting the path.
  QString quoted;
  for (const QChar c : path) {
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) {
      quoted += QLatin1Char('\\');
    }
    quoted += c;
  }
  // A literal percent sign is written twice in Exec= values.
  quoted.replace(QLatin1String("%"), QLatin1String("%%"));
  return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace

QString LaunchAtLogin::entryPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/autostart/" KAVRI_BUNDLE_ID ".desktop");
}

QString LaunchAtLogin::entryText(const QString& executable) {
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=KAVRI\n"
             "Comment=Encrypted drives that open with your security key\n"
             "Exec=%1\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(quoteExec(executable));
}

// A file that cannot be opened counts as off. One that opens counts as on unless a line matches
// either switch below, so even an empty file is on.
bool LaunchAtLogin::isEnabled() {
  QFile file(entryPath());
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
  QTextStream in(&file);
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (line.compare(QLatin1String("Hidden=true"), Qt::CaseInsensitive) == 0) return false;
    if (line.compare(QLatin1String("X-GNOME-Autostart-enabled=false"), Qt::CaseInsensitive) == 0) return false;
  }
  return true;
}

bool LaunchAtLogin::set(bool enabled) {
  const QString path = entryPath();
  if (enabled) {
    if (isEnabled()) return true;
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    const QByteArray text = entryText(QCoreApplication::applicationFilePath()).toUtf8();
    try {
      AtomicFile::write(path.toStdString(),
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.constData()),
                                                      static_cast<std::size_t>(text.size())),
                        0644);
    } catch (const std::exception&) {
      // A failed write arrives as an exception; callers of set() expect only a bool.
      return false;
    }
    return true;
  }
  // An entry with Hidden=true already counts as off, so it stays on disk untouched.
  if (!isEnabled()) return true;
  return QFile::remove(path);
}

}  // namespace kavri
