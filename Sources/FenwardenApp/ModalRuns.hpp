// The application's own nested runs: a modal alert or panel, a check that
// waits in a local event loop. Code that started one is still on the stack
// until it returns, and Qt runs deleteLater inside such a loop, so a window's
// content replaced meanwhile is kept until every run has ended.
#pragma once

class QObject;

namespace kavri::ModalRuns {

// Counts one run for its lifetime; main thread only.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// Whether a run is under way.
bool running();

// deleteLater now, or once the last run under way has ended.
void deleteWhenIdle(QObject* object);

}  // namespace kavri::ModalRuns
