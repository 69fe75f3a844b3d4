#pragma once
// Waiting until the GUI thread's event queue has passed this point: whatever
// was posted to it before (queued calls, deferred deletes) has been handled.

#include <QCoreApplication>
#include <QTest>
#include <memory>

namespace cvdtest {

inline bool drainPostedEvents(int timeoutMs = 10000) {
  auto reached = std::make_shared<bool>(false);
  QMetaObject::invokeMethod(QCoreApplication::instance(), [reached] { *reached = true; }, Qt::QueuedConnection);
  return QTest::qWaitFor([reached] { return *reached; }, timeoutMs);
}

}  // namespace cvdtest
