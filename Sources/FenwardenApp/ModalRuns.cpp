/*
 * Counts nested modal runs and holds back deletions asked for meanwhile until the outermost run
 * ends.
 */
#include "FenwardenApp/ModalRuns.hpp"

#include <QObject>
#include <QPointer>

#include <vector>

namespace kavri::ModalRuns {

namespace {

int depth = 0;

std::vector<QPointer<QObject>>& waiting() {
  static std::vector<QPointer<QObject>> objects;
  return objects;
}

}  // namespace

Scope::Scope() { ++depth; }

Scope::~Scope() {
  if (--depth > 0) return;
  // Reached at depth zero only: with two nested scopes the inner one returns above. Entries are
  // weak, so objects already deleted are skipped.
  auto objects = std::move(waiting());
  waiting().clear();
  for (const auto& object : objects) {
    if (object) object->deleteLater();
  }
}

bool running() { return depth > 0; }

void deleteWhenIdle(QObject* object) {
  if (object == nullptr) return;
  if (depth == 0) return object->deleteLater();
  waiting().emplace_back(object);
}

}  // namespace kavri::ModalRuns
