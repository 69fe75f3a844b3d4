/*
 * Runs a Qt Test object with the arguments as given or, when CVD_TEST_SKIP lists functions and the
 * command line names none, with the names of the remaining functions appended. The exit code is
 * the runner's own.
 */
#include "support/test_runner.h"

#include "platform/gl_drivers.h"

#include <QMetaMethod>
#include <QSet>
#include <QStringList>
#include <QtTest>

#include <cstdio>
#include <vector>

namespace cvdtest {

namespace {

// Follows Qt Test's rule for a test: a private slot without parameters that is neither a fixture
// nor a "_data" provider.
bool isTestFunction(const QMetaMethod& m) {
  static const QSet<QByteArray> fixtures{"initTestCase", "cleanupTestCase", "init", "cleanup"};
  return m.methodType() == QMetaMethod::Slot && m.access() == QMetaMethod::Private &&
         m.parameterCount() == 0 && !m.name().endsWith("_data") && !fixtures.contains(m.name());
}

int runNamed(QObject* testObject, int argc, char** argv) {
  const QByteArray skipped = qgetenv("CVD_TEST_SKIP");
  bool namesGiven = false;
  for (int i = 1; i < argc; ++i) namesGiven = namesGiven || argv[i][0] != '-';
  if (skipped.isEmpty() || namesGiven) return QTest::qExec(testObject, argc, argv);

  const QSet<QByteArray> skip = [&] {
    QSet<QByteArray> names;
    for (const QByteArray& name : skipped.split(' '))
      if (!name.isEmpty()) names.insert(name);
    return names;
  }();
  std::vector<QByteArray> storage;
  for (int i = 0; i < argc; ++i) storage.emplace_back(argv[i]);
  const QMetaObject* meta = testObject->metaObject();
  int left = 0;
  // Starting at methodOffset() leaves out inherited slots.
  for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
    const QMetaMethod m = meta->method(i);
    if (!isTestFunction(m) || skip.contains(m.name())) continue;
    storage.push_back(m.name());
    ++left;
  }
  // Without names qExec would run every function, the skipped ones included, so nothing left to
  // run counts as success.
  if (left == 0) {
    std::printf("Every test function runs in a part of its own (CVD_TEST_SKIP).\n");
    return 0;
  }
  // These pointers refer into storage, which must stay unchanged and alive until qExec returns.
  std::vector<char*> args;
  for (QByteArray& a : storage) args.push_back(a.data());
  return QTest::qExec(testObject, static_cast<int>(args.size()), args.data());
}

}  // namespace

int runTests(QObject* testObject, int argc, char** argv) {
  const int failures = runNamed(testObject, argc, argv);
  // The test process made its GL contexts; the display closes after this.
  cvd::platform::keepGlDriversLoaded();
  return failures;
}

}  // namespace cvdtest
