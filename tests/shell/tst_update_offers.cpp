// Update offers in the main window with the real updater on the update
// server of the tests: when the first check is armed, the bar and its full
// screen rule, an offer shown once, "Позже" and the mandatory offers after
// it, the dialog's quit, an installer that fails its second check, and the
// download page of an offer this build cannot install.
// test-labels: slow browser
#include "playback/chain_provider.h"
#include "playback/fixture_provider.h"
#include "shell/main_window.h"
#include "support/browser_stub.h"
#include "support/event_queue.h"
#include "support/log_capture.h"
#include "support/private_display.h"
#include "support/test_site.h"
#include "support/update_server.h"
#include "support/webengine_sanitizer.h"
#include "update/update_bar.h"
#include "update/updater.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineView>

#include <memory>

using namespace cvd;
using namespace cvdtest;

namespace {

bool waitFor(const std::function<bool()>& done, int timeoutMs = 60000) { return QTest::qWaitFor(done, timeoutMs); }

QPushButton* button(QWidget* parent, const QString& text) {
  for (QPushButton* b : parent->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

QString labelText(QWidget* parent, const QString& objectName) {
  const auto* label = parent->findChild<QLabel*>(objectName);
  return label ? label->text() : QString();
}

const QString kInstall = QStringLiteral("Перезапустить и обновить");

}  // namespace

class UpdateOffersTest : public QObject {
  Q_OBJECT

  BrowserStub browser;  // before any openUrl of the process
  TestSite site;
  UpdateServer server;
  QTemporaryDir scratch;
  std::unique_ptr<ChainProvider> chain;
  int updaters = 0;

  // A manifest of `version` whose installer is served under its own name.
  QByteArray offer(const QString& version, bool mandatory, int seed, const QString& minVersion = {}) {
    const QByteArray installer = installerBytes(200000, seed);
    QJsonObject manifest = UpdateServer::manifestFor(installer, "Corvella-Setup-" + version + ".exe");
    manifest["version"] = version;
    manifest["mandatory"] = mandatory;
    if (!minVersion.isEmpty()) manifest["minVersion"] = minVersion;
    server.offer(manifest, installer);
    return installer;
  }

  std::unique_ptr<update::Updater> updater() {
    return std::make_unique<update::Updater>(server.config(scratch.filePath(QStringLiteral("updates-%1").arg(++updaters))));
  }

  std::unique_ptr<MainWindow> window() {
    AppConfig config;
    config.site = site.url("/home");
    auto w = std::make_unique<MainWindow>(config, nullptr, chain.get(), false);
    w->show();
    return w;
  }

  static bool barShows(MainWindow& w) { return w.updateOfferBar()->isVisible(); }

 private slots:
  void initTestCase() {
    QVERIFY(browser.isValid());
    QVERIFY(scratch.isValid());
    site.page("/home", "");
    chain = std::make_unique<ChainProvider>(QList<SourceProvider*>{new FixtureProvider()});
  }

  // The first check follows the page's first load; the install offer shows
  // in the 44 px bar, once, and not while the window is full screen;
  // accepting it locks the installer and closes the window.
  void anInstallOfferInTheBar() {
    offer("0.2.0", false, 1);
    auto w = window();
    auto u = updater();
    LogCapture log;
    w->setUpdater(u.get(), false, 1000);
    QVERIFY(!barShows(*w));
    QVERIFY(waitFor([&] { return !log.linesStartingWith("update: offering ").isEmpty(); }));
    QCOMPARE(log.linesStartingWith("update: first check in "), QStringList{"update: first check in 1 s (page loaded)"});
    QCOMPARE(log.linesStartingWith("update: offering "), QStringList{"update: offering 0.2.0 (install)"});
    QVERIFY(barShows(*w));
    QCOMPARE(w->updateOfferBar()->height(), 44);
    QCOMPARE(w->updateOfferBar()->geometry().bottom(), w->centralWidget()->rect().bottom());
    QCOMPARE(labelText(w->updateOfferBar(), "UpdateTitle"), QString("Доступна версия 0.2.0"));
    QCOMPARE(labelText(w->updateOfferBar(), "UpdateNotes"), QString("Новый плеер"));
    QVERIFY(button(w->updateOfferBar(), kInstall));
    QVERIFY(button(w->updateOfferBar(), "Позже")->isVisible());
    QVERIFY(!w->updateOfferDialog());

    // The same offer again (the updater finds it verified on disk), and a
    // later load: nothing new.
    UpdaterEvents events(*u);
    u->check();
    QVERIFY(waitFor([&] { return !events.ready.isEmpty(); }));
    QSignalSpy reloaded(w->web(), &QWebEngineView::loadFinished);
    w->web()->reload();
    // The window arms its first check when a load finishes, in the same call.
    QVERIFY(waitFor([&] { return !reloaded.isEmpty(); }));
    QVERIFY(drainPostedEvents());
    QCOMPARE(log.linesStartingWith("update: offering ").size(), 1);
    QCOMPARE(log.linesStartingWith("update: first check in ").size(), 1);

    w->showFullScreen();
    QVERIFY(waitFor([&] { return w->isFullScreen() && !barShows(*w); }));
    w->showNormal();
    QVERIFY(waitFor([&] { return !w->isFullScreen() && barShows(*w); }));

    QTest::mouseClick(button(w->updateOfferBar(), kInstall), Qt::LeftButton);
    QVERIFY(waitFor([&] { return !w->isVisible(); }));
    QVERIFY(log.lines().contains("update: restart and install 0.2.0"));
    QCOMPARE(log.linesStartingWith("update: ").filter(" locked and re-verified").size(), 1);
    QVERIFY(u->hasLockedInstaller());
  }

  // After "Позже" only mandatory offers come back: in the bar without
  // "Позже", and in the dialog, whose "Выйти" closes without locking.
  void laterThenOnlyMandatoryOffers() {
    offer("0.2.0", false, 2);
    auto w = window();
    auto u = updater();
    LogCapture log;
    UpdaterEvents events(*u);
    w->setUpdater(u.get(), false, 0);
    QVERIFY(waitFor([&] { return barShows(*w); }));
    QTest::mouseClick(button(w->updateOfferBar(), "Позже"), Qt::LeftButton);
    QVERIFY(!barShows(*w));
    QVERIFY(log.lines().contains("update: «Позже» for 0.2.0"));

    offer("0.3.0", false, 3);
    const int ready = events.ready.size();
    u->check();
    QVERIFY(waitFor([&] { return events.ready.size() > ready; }));
    QVERIFY(drainPostedEvents());
    QVERIFY(!barShows(*w));
    QCOMPARE(log.linesStartingWith("update: offering ").size(), 1);

    offer("0.4.0", true, 4);
    u->check();
    QVERIFY(waitFor([&] { return w->updateOfferDialog() && w->updateOfferDialog()->isVisible(); }));
    QVERIFY(log.lines().contains("update: offering 0.4.0 (install, mandatory)"));
    QVERIFY(barShows(*w));
    QVERIFY(!button(w->updateOfferBar(), "Позже")->isVisible());
    UpdateDialog* dialog = w->updateOfferDialog();
    QCOMPARE(dialog->windowTitle(), QString("Обновление Corvella"));
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QCOMPARE(labelText(dialog, "UpdateTitle"), QString("Требуется обновление до версии 0.4.0"));

    QTest::mouseClick(button(dialog, "Выйти"), Qt::LeftButton);
    QVERIFY(waitFor([&] { return !w->isVisible(); }));
    QVERIFY(log.lines().contains("update: mandatory update dialog -> quit"));
    QVERIFY(!u->hasLockedInstaller());
  }

  // An installer changed on disk after it was verified fails its second
  // check: the bar says so with its buttons held, and a new check fetches it
  // again, which brings a fresh offer.
  void anInstallerThatFailsItsSecondCheckIsFetchedAgain() {
    offer("0.2.0", false, 5);
    auto w = window();
    auto u = updater();
    LogCapture log;
    UpdaterEvents events(*u);
    w->setUpdater(u.get(), false, 0);
    QVERIFY(waitFor([&] { return barShows(*w) && !events.ready.isEmpty(); }));
    {
      QFile installer(events.ready.first().second);
      QVERIFY(installer.open(QIODevice::Append));
      installer.write("tampered");
    }
    const int checks = server.http().requestsTo(kCheckPath).size();
    QTest::mouseClick(button(w->updateOfferBar(), kInstall), Qt::LeftButton);
    QVERIFY(w->isVisible());
    // The installer is held off the GUI thread: the answer comes a moment later.
    QTRY_COMPARE(labelText(w->updateOfferBar(), "UpdateError"),
                 QString("Файл обновления не прошёл проверку — скачаем его заново."));
    QVERIFY(w->isVisible());
    QVERIFY(!button(w->updateOfferBar(), kInstall)->isEnabled());
    QVERIFY(!button(w->updateOfferBar(), "Позже")->isEnabled());
    QVERIFY(!u->hasLockedInstaller());
    QVERIFY(!log.linesStartingWith("update: ERROR installer failed re-verification: ").isEmpty());

    QVERIFY(waitFor([&] { return log.linesStartingWith("update: offering ").size() == 2; }));
    QCOMPARE(server.http().requestsTo(kCheckPath).size(), checks + 1);
    QVERIFY(button(w->updateOfferBar(), kInstall)->isEnabled());
    QCOMPARE(labelText(w->updateOfferBar(), "UpdateNotes"), QString("Новый плеер"));
  }

  // A build this one cannot install opens the download page in the browser;
  // the log names the page without its query.
  void aDownloadOfferOpensTheDownloadPage() {
    offer("0.2.0", false, 6, "0.1.9");
    auto w = window();
    auto u = updater();
    LogCapture log;
    w->setUpdater(u.get(), false, 0);
    QVERIFY(waitFor([&] { return barShows(*w); }));
    QVERIFY(log.lines().contains("update: offering 0.2.0 (download)"));
    QTest::mouseClick(button(w->updateOfferBar(), "Скачать"), Qt::LeftButton);
    QVERIFY(browser.waitForOpened(1));
    QCOMPARE(browser.opened().first(), u->latestUrl().toString());
    QVERIFY(u->latestUrl().hasQuery());
    QVERIFY(log.lines().contains("update: opening " + server.base().toString() + "api/desktop/latest"));
    QVERIFY(!barShows(*w));
    QVERIFY(w->isVisible());
  }

  // Without an updater, or in the player-only window, there is nothing to offer.
  void noUpdaterNoOffers() {
    AppConfig config;
    MainWindow playerOnly(config, nullptr, chain.get(), true);
    auto u = updater();
    LogCapture log;
    const int checks = server.http().requestsTo(kCheckPath).size();
    playerOnly.setUpdater(u.get(), false, 0);
    auto w = window();
    QSignalSpy loaded(w->web(), &QWebEngineView::loadFinished);
    w->setUpdater(nullptr, false, 0);
    // A first check would be armed when the page has loaded, and would begin at once.
    QVERIFY(waitFor([&] { return !loaded.isEmpty(); }));
    QVERIFY(drainPostedEvents());
    QVERIFY(log.linesStartingWith("update: ").isEmpty());
    QVERIFY(!w->updateOfferBar()->isVisible());
    QCOMPARE(server.http().requestsTo(kCheckPath).size(), checks);
  }
};

CVD_TEST_MAIN_PRIVATE_DISPLAY(UpdateOffersTest)
#include "tst_update_offers.moc"
