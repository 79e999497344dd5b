/*
 * Carries a PIN request from any thread to the main thread, shows it as a dialog and hands the
 * answer back, and puts up the windows that wait for a key. A worker parks on a Waiter until the
 * dialog's completion or shutdown() answers; a main-thread caller runs a local event loop instead.
 * Both meet in showPINDialog(), and one Session tracks the window that is up, so showing another
 * first closes it. Work posted across threads carries the counter it saw, dismissals for a show
 * and generation for a close, and does nothing once that has moved.
 */
#include "FenwardenApp/PINPrompt.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/ConfirmDialog.hpp"
#include "FenwardenApp/ModalRuns.hpp"
#include "FenwardenApp/QtMainExecutor.hpp"
#include "FenwardenApp/SecretText.hpp"
#include "FenwardenApp/Wizards/CreateVaultRules.hpp"
#include "FidoKit/LibFido2Provider.hpp"

namespace kavri {

namespace {

enum class WaitKind { insert, tap };

// One blocked caller on another thread. The first answer wins; every later
// one (a dismissal racing the user's OK, a shutdown) is ignored.
class Waiter {
 public:
  void finish(std::optional<SecureBytes> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    answer_ = std::move(answer);
    done_ = true;
    cv_.notify_all();
  }
  std::optional<SecureBytes> wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers an answer given before the wait began, when notify_all() had no one to
    // wake. The answer is moved out, so one Waiter serves one wait().
    cv_.wait(lock, [this] { return done_; });
    return std::move(answer_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Kept apart from answer_, because none is itself an answer and must still end the wait.
  bool done_ = false;
  std::optional<SecureBytes> answer_;
};

class WaitWindow final : public AlertDialog {
 public:
  explicit WaitWindow(WaitKind kind) : kind_(kind) {
    setModal(false);
    setWindowModality(Qt::NonModal);
    // Above ordinary windows, like a modal panel, but not blocking anything.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
  }
  WaitKind kind() const noexcept { return kind_; }

 private:
  WaitKind kind_;
};

struct Session {
  std::mutex lock;
  // Guarded by lock.
  std::uint64_t generation = 0;
  bool presenting = false;
  // Raised by every dismiss(), even with no window up: a show queued at 2 finds 3 after a
  // dismissal and gives up.
  std::uint64_t dismissals = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Waiter>> waiters;
  // Main thread only.
  QPointer<AlertDialog> currentWindow;
  QPointer<WaitWindow> wait;
  std::function<void()> userCancel;
  std::function<void()> useRecovery;
  std::function<void()> cancelInFlight = &LibFido2Provider::cancelAllInFlight;
};

Session& session() {
  // Never deleted, so a thread still running during static destruction finds a live session.
  static auto* const s = new Session();
  return *s;
}

bool onMain() {
  const auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// Through an executor, whose posts after the application object is gone are
// dropped instead of reaching a freed object.
void postToMain(std::function<void()> task) {
  static std::mutex lock;
  static std::shared_ptr<QtMainExecutor> main;
  std::shared_ptr<QtMainExecutor> executor;
  {
    std::lock_guard<std::mutex> guard(lock);
    // Made by the first post that finds an application object, then kept; until then a task is
    // dropped, not queued.
    if (!main && QCoreApplication::instance() != nullptr) main = QtMainExecutor::create();
    executor = main;
  }
  if (executor) executor->post(std::move(task));
}

// The session forgets its windows and the lock is released before anything is ended: abort() may
// run the dialog's finished handler at once, and that handler takes the same non-recursive mutex.
void closeCurrentOnMain() {
  Session& s = session();
  s.userCancel = nullptr;
  s.useRecovery = nullptr;
  QPointer<WaitWindow> wait = s.wait;
  QPointer<AlertDialog> current = s.currentWindow;
  s.wait = nullptr;
  s.currentWindow = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    s.presenting = false;
  }
  // Ends only the session's own PIN dialog; any other modal window (a
  // recovery prompt the user is typing into) is left alone.
  if (current && current != wait) current->abort();
  if (wait) {
    // Hidden now but deleted from the event loop, since this can be running inside the window's
    // own button action.
    wait->hide();
    wait->deleteLater();
  }
}

void presentWaitOnMain(const QString& vaultLabel, const QString& message, WaitKind kind, PINPrompt::Purpose purpose,
                       bool offerRecovery = false);

// The hook is taken out first because dismiss(), here on the main thread, closes the window at
// once and clears both hooks. It runs last, so a window it shows is not dismissed with the old
// one.
void cancelWait(WaitKind kind) {
  Session& s = session();
  std::function<void()> hook = std::move(s.userCancel);
  s.userCancel = nullptr;
  if (kind == WaitKind::tap && s.cancelInFlight) s.cancelInFlight();
  PINPrompt::dismiss();
  if (hook) hook();
}

// The insert window's other way out: the window goes first, so the
// recovery dialog that follows is not stacked under it.
void takeRecoveryRoad() {
  Session& s = session();
  std::function<void()> hook = std::move(s.useRecovery);
  PINPrompt::dismiss();
  if (hook) hook();
}

void presentWaitOnMain(const QString& /*vaultLabel*/, const QString& message, WaitKind kind,
                       PINPrompt::Purpose purpose, bool offerRecovery) {
  Session& s = session();
  // A window of the same kind stays with its text, buttons and generation; one of the other kind
  // is replaced.
  if (s.wait && s.wait->kind() == kind) return;
  closeCurrentOnMain();
  auto* window = new WaitWindow(kind);
  window->setStyle(AlertDialog::Style::informational);
  window->setMessageText(PINPrompt::title(purpose));
  window->setInformativeText(message);
  window->addButton(QStringLiteral("Cancel"));
  window->setButtonAction(0, [kind] { cancelWait(kind); });
  if (offerRecovery) {
    window->addButton(PINPrompt::useRecoveryButton);
    window->setButtonAction(1, &takeRecoveryRoad);
  }
  s.wait = window;
  s.currentWindow = window;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    ++s.generation;
    s.presenting = true;
  }
  window->show();
  window->activate();
}

using Completion = std::function<void(std::optional<SecureBytes>)>;

// Returns without an answer; completion delivers it later. A dialog already up is closed first,
// which answers none to its own caller.
void showPINDialog(const QString& vaultLabel, bool thenWait, PINPrompt::Purpose purpose, Completion completion) {
  Session& s = session();
  closeCurrentOnMain();
  auto* dialog = new AlertDialog();
  dialog->setStyle(AlertDialog::Style::informational);
  dialog->setMessageText(PINPrompt::title(purpose));
  dialog->setInformativeText(PINPrompt::enterPIN);
  auto* field = new QLineEdit();
  field->setEchoMode(QLineEdit::Password);
  field->setFixedSize(240, 24);
  field->setObjectName(QStringLiteral("pinField"));
  SecretText::refuseNUL(field);
  dialog->setAccessoryView(field);
  dialog->addButton(QStringLiteral("OK"));
  dialog->addButton(QStringLiteral("Cancel"));
  // A refused PIN swaps the text for the reason and leaves the dialog open. An empty field is not
  // refused, so OK ends the dialog there too.
  dialog->setButtonAction(0, [dialog, field] {
    if (auto refused = PINPrompt::typedPINError(field->text())) return dialog->setInformativeText(*refused);
    dialog->done(AlertDialog::firstButton);
  });
  s.currentWindow = dialog;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    ++s.generation;
    s.presenting = true;
  }
  QPointer<AlertDialog> self(dialog);
  QObject::connect(dialog, &QDialog::finished, dialog,
                   [self, field, vaultLabel, thenWait, purpose, completion = std::move(completion)](int result) {
                     Session& session = kavri::session();
                     {
                       std::lock_guard<std::mutex> lock(session.lock);
                       session.presenting = false;
                     }
                     // Forgotten before the touch window is shown, whose closeCurrentOnMain()
                     // would otherwise abort the dialog that is just finishing. The comparison
                     // spares a newer window.
                     if (session.currentWindow == self) session.currentWindow = nullptr;
                     std::optional<SecureBytes> pin = SecretText::take(field);
                     if (result != AlertDialog::firstButton) pin.reset();
                     // Shown before completion, which releases the caller: a key operation then
                     // starts with the touch window already up, and its dismiss() finds a window
                     // to close.
                     if (pin && thenWait) presentWaitOnMain(vaultLabel, PINPrompt::touchMessage, WaitKind::tap, purpose);
                     if (self) self->deleteLater();
                     completion(std::move(pin));
                   });
  dialog->setInitialFocus(field);
  dialog->openModal();
}

}  // namespace

std::optional<QString> PINPrompt::typedPINError(const QString& typed) {
  if (typed.isEmpty()) return std::nullopt;
  return CreateVaultRules::pinError(typed, minimumPINCharacters);
}

QString PINPrompt::title(Purpose purpose) {
  switch (purpose) {
    case Purpose::create:
      return QStringLiteral("Create KAVRI");
    case Purpose::repair:
      return QStringLiteral("Repair KAVRI Drive");
    case Purpose::unlock:
      break;
  }
  return QStringLiteral("Unlock KAVRI Drive");
}

std::optional<SecureBytes> PINPrompt::request(const QString& vaultLabel, Purpose purpose) {
  return prompt(vaultLabel, true, purpose);
}

std::optional<SecureBytes> PINPrompt::prompt(const QString& vaultLabel, bool thenWait, Purpose purpose) {
  // Waiting on a Waiter here would block the very loop that has to show the dialog.
  if (onMain()) return promptOnMain(vaultLabel, thenWait, purpose);
  Session& s = session();
  // A wait window left from an earlier step must not stay behind the dialog.
  dismiss();
  auto waiter = std::make_shared<Waiter>();
  std::uint64_t dismissals = 0;
  {
    // The counter is read only after the dismiss() above has raised it, or this request would
    // cancel itself. Testing closed and joining the waiters under one lock means shutdown() either
    // finds this waiter or has already refused it.
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.closed) return std::nullopt;
    s.waiters.push_back(waiter);
    dismissals = s.dismissals;
  }
  postToMain([waiter, vaultLabel, thenWait, purpose, dismissals] {
    Session& session = kavri::session();
    {
      std::lock_guard<std::mutex> lock(session.lock);
      // Quitting, or dismissed (the key was pulled) before it could show.
      if (session.closed || session.dismissals != dismissals) {
        waiter->finish(std::nullopt);
        return;
      }
    }
    showPINDialog(vaultLabel, thenWait, purpose, [waiter](std::optional<SecureBytes> pin) { waiter->finish(std::move(pin)); });
  });
  auto answer = waiter->wait();
  {
    std::lock_guard<std::mutex> lock(s.lock);
    std::erase(s.waiters, waiter);
  }
  return answer;
}

std::optional<SecureBytes> PINPrompt::promptOnMain(const QString& vaultLabel, bool thenWait, Purpose purpose) {
  Session& s = session();
  {
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.closed) return std::nullopt;
  }
  struct Run {
    bool done = false;
    std::optional<SecureBytes> answer;
    QEventLoop loop;
  };
  auto run = std::make_shared<Run>();
  // Held weakly by the completion, so an answer that comes after this function has returned finds
  // nothing to write to.
  std::weak_ptr<Run> weak = run;
  showPINDialog(vaultLabel, thenWait, purpose, [weak](std::optional<SecureBytes> pin) {
    if (auto r = weak.lock()) {
      r->answer = std::move(pin);
      r->done = true;
      r->loop.quit();
    }
  });
  // An answer already given has called quit() before exec(), where it has no effect, so entering
  // the loop then would wait for a second answer.
  if (!run->done) {
    const ModalRuns::Scope nested;
    run->loop.exec();
  }
  return std::move(run->answer);
}

// With an insert window already up, that window is kept and only the two hooks are replaced.
void PINPrompt::showWaitingForInsert(const QString& vaultLabel, std::function<void()> onCancel,
                                     std::function<void()> onUseRecovery, Purpose purpose) {
  if (onMain()) {
    presentWaitOnMain(vaultLabel, purpose == Purpose::repair ? insertToRepairMessage : insertMessage, WaitKind::insert,
                      purpose, bool(onUseRecovery));
    // After the window: showing one clears the hooks.
    session().userCancel = std::move(onCancel);
    session().useRecovery = std::move(onUseRecovery);
    return;
  }
  std::uint64_t dismissals = 0;
  {
    std::lock_guard<std::mutex> lock(session().lock);
    dismissals = session().dismissals;
  }
  postToMain([vaultLabel, onCancel = std::move(onCancel), onUseRecovery = std::move(onUseRecovery), purpose,
              dismissals]() mutable {
    {
      std::lock_guard<std::mutex> lock(session().lock);
      if (session().closed || session().dismissals != dismissals) return;
    }
    showWaitingForInsert(vaultLabel, std::move(onCancel), std::move(onUseRecovery), purpose);
  });
}

void PINPrompt::showWaitingForTouch(const QString& vaultLabel, Purpose purpose) {
  if (onMain()) {
    presentWaitOnMain(vaultLabel, touchMessage, WaitKind::tap, purpose);
    return;
  }
  std::uint64_t dismissals = 0;
  {
    std::lock_guard<std::mutex> lock(session().lock);
    dismissals = session().dismissals;
  }
  postToMain([vaultLabel, purpose, dismissals] {
    {
      std::lock_guard<std::mutex> lock(session().lock);
      if (session().closed || session().dismissals != dismissals) return;
    }
    presentWaitOnMain(vaultLabel, touchMessage, WaitKind::tap, purpose);
  });
}

// The generation is read under the same lock that raises the counter, which ties the close to the
// window up at this moment. If it saw 4 and a new dialog makes it 5 before the posted close runs,
// the new dialog stays.
void PINPrompt::dismiss() {
  Session& s = session();
  std::uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    // A show still queued from another thread is cancelled too.
    ++s.dismissals;
    if (!s.presenting) return;
    seen = s.generation;
  }
  auto close = [seen] {
    Session& session = kavri::session();
    {
      std::lock_guard<std::mutex> lock(session.lock);
      // A newer dialog or wait window has been shown since: it stays.
      if (session.generation != seen) return;
    }
    closeCurrentOnMain();
  };
  if (onMain()) {
    close();
  } else {
    postToMain(close);
  }
}

bool PINPrompt::isPresenting() {
  std::lock_guard<std::mutex> lock(session().lock);
  return session().presenting;
}

// Waiters are answered before the window closes, so the dialog's own answer comes second and is
// ignored. They are answered from a copy, outside s.lock, which each woken thread takes to remove
// itself from the list.
void PINPrompt::shutdown() {
  Session& s = session();
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    s.closed = true;
    waiting = s.waiters;
  }
  for (auto& waiter : waiting) waiter->finish(std::nullopt);
  if (onMain()) {
    closeCurrentOnMain();
  } else {
    postToMain(&closeCurrentOnMain);
  }
}

// Belongs on the main thread, where cancelWait() reads the function without the lock. An empty
// function is accepted and simply not called.
void PINPrompt::setCancelInFlight(std::function<void()> cancel) { session().cancelInFlight = std::move(cancel); }

QWidget* PINPrompt::currentWindow() { return session().currentWindow.data(); }

std::uint64_t PINPrompt::generation() {
  std::lock_guard<std::mutex> lock(session().lock);
  return session().generation;
}

// Closes before locking, as closeCurrentOnMain() takes the same mutex. The next window shown has
// generation 1.
void PINPrompt::resetForTesting() {
  Session& s = session();
  closeCurrentOnMain();
  std::lock_guard<std::mutex> lock(s.lock);
  s.closed = false;
  s.generation = 0;
  s.dismissals = 0;
  s.cancelInFlight = &LibFido2Provider::cancelAllInFlight;
}

}  // namespace kavri
