/*
 * Keeps a menu bar that is never shown as a table of shortcuts and actions, and looks key presses
 * up in it from an event filter on the application. A match triggers the action and swallows the
 * key; anything else passes on to the widget. The filter reads the menu bar, so it is installed
 * after the menus are filled and removed before they are deleted.
 */
#include "FenwardenApp/MainMenu.hpp"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>

namespace kavri {

namespace {

// Sends an editing action to the focused widget by its slot name, as a menu
// action without a target goes to the first responder.
void toFocusWidget(const char* slot) {
  // The slot is looked up by name at run time, so a focused widget without such a slot, or no
  // focus at all, means nothing happens.
  if (QWidget* focus = QApplication::focusWidget()) QMetaObject::invokeMethod(focus, slot);
}

// The action is called unchecked, so it must not be empty. It lives as long as the menu entry.
QAction* addEntry(QMenu* menu, const QString& title, const QKeySequence& keys, std::function<void()> action) {
  QAction* entry = menu->addAction(title);
  entry->setShortcut(keys);
  QObject::connect(entry, &QAction::triggered, entry, [action = std::move(action)] { action(); });
  return entry;
}

}  // namespace

MainMenu::MainMenu(std::function<void()> requestQuit, QObject* parent)
    : QObject(parent), menuBar_(new QMenuBar()) {
  QMenu* app = menuBar_->addMenu(QString());
  addEntry(app, QStringLiteral("Quit KAVRI"), QKeySequence(Qt::CTRL | Qt::Key_Q), std::move(requestQuit));

  QMenu* edit = menuBar_->addMenu(QStringLiteral("Edit"));
  addEntry(edit, QStringLiteral("Undo"), QKeySequence(Qt::CTRL | Qt::Key_Z), [] { toFocusWidget("undo"); });
  addEntry(edit, QStringLiteral("Redo"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), [] { toFocusWidget("redo"); });
  edit->addSeparator();
  addEntry(edit, QStringLiteral("Cut"), QKeySequence(Qt::CTRL | Qt::Key_X), [] { toFocusWidget("cut"); });
  addEntry(edit, QStringLiteral("Copy"), QKeySequence(Qt::CTRL | Qt::Key_C), [] { toFocusWidget("copy"); });
  addEntry(edit, QStringLiteral("Paste"), QKeySequence(Qt::CTRL | Qt::Key_V), [] { toFocusWidget("paste"); });
  addEntry(edit, QStringLiteral("Select All"), QKeySequence(Qt::CTRL | Qt::Key_A), [] { toFocusWidget("selectAll"); });

  QMenu* window = menuBar_->addMenu(QStringLiteral("Window"));
  addEntry(window, QStringLiteral("Close"), QKeySequence(Qt::CTRL | Qt::Key_W), [] {
    // close() sends a close event, which the window may still refuse.
    if (QWidget* active = QApplication::activeWindow()) active->close();
  });

  qApp->installEventFilter(this);
}

MainMenu::~MainMenu() {
  // The application object may already be gone, in which case there is no filter left to remove.
  if (qApp) qApp->removeEventFilter(this);
  // The menu bar was created without a parent, so it is deleted here, along with its menus.
  delete menuBar_;
}

bool MainMenu::eventFilter(QObject* watched, QEvent* event) {
  // Qt delivers a key press to the native window object before the widget; acting on widgets alone
  // keeps one press from triggering twice.
  if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  // Key and modifiers are compared together, so Ctrl+Shift+Z matches "Redo" and not "Undo".
  const QKeySequence pressed(key->keyCombination());
  for (QAction* menu : menuBar_->actions()) {
    for (QAction* entry : menu->menu()->actions()) {
      if (!entry->isSeparator() && entry->shortcut() == pressed) {
        entry->trigger();
        return true;
      }
    }
  }
  return false;
}

}  // namespace kavri
