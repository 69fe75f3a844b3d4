/*
 * Checks that the home directory, the QSettings file and the local app data folder all resolve
 * under cvdtest::testHome(), so tests that save settings or data write there instead of the user's
 * home.
 */
#include "support/test_env.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

class TestKit : public QObject {
  Q_OBJECT
 private slots:
  void settingsAndDataStayInsideTheTemporaryHome() {
    const QString home = cvdtest::testHome();
    QVERIFY(!home.isEmpty());
    QCOMPARE(QDir::homePath(), home);
    QSettings s;
    QVERIFY2(s.fileName().startsWith(home), qPrintable(s.fileName()));
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QVERIFY2(data.startsWith(home), qPrintable(data));
    QVERIFY(data.endsWith("Corvella/CorvellaDesktop"));
  }
};

CVD_TEST_MAIN_CORE(TestKit)
#include "tst_testkit.moc"
