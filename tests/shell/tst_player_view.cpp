// The player view driving a real headless player and controller: a clip with
// two audio and three subtitle tracks streams from a loopback seeder, and the
// view's keys, clicks, slider, volume, status, time and track menus act on it.
// test-labels: slow
#include "playback/chain_provider.h"
#include "playback/fixture_provider.h"
#include "player/mpv_player.h"
#include "shell/player_view.h"
#include "shell/seek_slider.h"
#include "support/event_queue.h"
#include "support/log_capture.h"
#include "support/media_clips.h"
#include "support/playback_rig.h"
#include "support/test_env.h"

#include <QAction>
#include <QActionGroup>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QToolButton>

#include <memory>

using namespace cvd;
using namespace cvdtest;

namespace {

// The fixture is written under this id and holds a single episode, number 1. Plays of episodes 5
// and 6 therefore find no source, which the failure and teardown tests rely on.
constexpr qint64 kAnime = 77;

// The tip must match in full, including the key hint in brackets. The tests use the result
// directly, so a tooltip changed in the view has to be changed here too.
QToolButton* buttonWithTip(const PlayerView& view, const QString& tip) {
  for (QToolButton* b : view.findChildren<QToolButton*>())
    if (b->toolTip() == tip) return b;
  return nullptr;
}

// Matches a prefix because the dub button's text grows with the choice: "Озвучка" still finds
// "Озвучка: Japanese && Co". Buttons without a menu are skipped.
QToolButton* menuButton(const PlayerView& view, const QString& textStart) {
  for (QToolButton* b : view.findChildren<QToolButton*>())
    if (b->menu() && b->text().startsWith(textStart)) return b;
  return nullptr;
}

// A menu action copied by value, so that a whole menu can be compared with an expected list, and
// the copy stays usable when a rebuild replaces the actions.
struct Entry {
  QString text;
  bool checkable = false;
  bool checked = false;
  bool separator = false;
  bool operator==(const Entry& o) const {
    return text == o.text && checkable == o.checkable && checked == o.checked && separator == o.separator;
  }
};

Entry item(const QString& text, bool checked) { return {text, true, checked, false}; }
Entry separator() { return {QString(), false, false, true}; }

QList<Entry> entries(const QMenu* menu) {
  QList<Entry> out;
  for (const QAction* a : menu->actions()) out.append({a->text(), a->isCheckable(), a->isChecked(), a->isSeparator()});
  return out;
}

// Gives the failure message for a menu comparison, for example "Japanese [jpn] [x] | --- | Russian
// [rus] [ ]".
QString describe(const QList<Entry>& list) {
  QStringList parts;
  for (const Entry& e : list)
    parts << (e.separator ? QStringLiteral("---") : e.text + (e.checkable ? (e.checked ? " [x]" : " [ ]") : ""));
  return parts.join(" | ");
}

// Compares the raw action text, so an ampersand in a title has to be given doubled, as in "Signs
// && Songs [rus]". The tests look the action up again after each change, because a rebuild puts
// new actions in the menu.
QAction* actionNamed(const QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions())
    if (a->text() == text) return a;
  return nullptr;
}

// Sends a key press to the view; true when the view kept (handled) it.
bool sendKey(QWidget* to, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers);
  // Delivery is synchronous, so the accepted flag is final when this returns. A key event starts
  // out accepted and QWidget's default handler ignores it, which is how an unhandled key comes
  // back false. The view is a window of its own here, so no parent can accept the key in its
  // place.
  QCoreApplication::sendEvent(to, &press);
  return press.isAccepted();
}

// The largest grey value of the pixels of area.
int brightest(const QImage& image, const QRect& area) {
  // Pixels outside the image are skipped, so an area wholly outside it yields 0 and counts as
  // dark.
  int most = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (image.valid(x, y)) most = qMax(most, qGray(image.pixel(x, y)));
  return most;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs = 15000) { return PlaybackRig::waitFor(done, timeoutMs); }

}  // namespace

// The tests share one player, view and rig and run in the order they are declared. State carries
// over: the subtitle track added by the open-menu test stays in the list, and the last test takes
// the rig down. A new test belongs before that one, and one that counts subtitle tracks must mind
// its place.
class PlayerViewTest : public QObject {
  Q_OBJECT

  QTemporaryDir work;
  Clip clip;
  MadeTorrent torrent;
  std::unique_ptr<LoopbackSeeder> seeder;
  // Declared before the rig, which gets it as a raw pointer, so that it is destroyed after the
  // rig.
  std::unique_ptr<ChainProvider> chain;
  std::unique_ptr<PlaybackRig> rig;
  std::unique_ptr<PlayerView> view;

  // Looks the button up on each call and expects it to exist; a text without a matching button
  // would dereference null.
  QMenu* menuOf(const QString& buttonText) const { return menuButton(*view, buttonText)->menu(); }
  MpvPlayer* player() const { return rig->player(); }

 private slots:
  void initTestCase() {
    QVERIFY(work.isValid());
    ClipSpec spec;
    spec.baseName = "view";
    // Several expected values rest on this length: the "01:00" total in the time label, the
    // slider's 10000 steps for 60 seconds, and the seek to 30 seconds at step 5000.
    spec.durationS = 60;
    // The order sets the player's track ids, counted from 1 for each type: Japanese is "aid" 1,
    // Russian "aid" 2, and the third subtitle, "Full", is "sid" 3.
    spec.audio = {{"jpn", "Japanese"}, {"rus", "Russian"}};
    // The titles cover three label forms: one with an ampersand, which the menu must double, an
    // empty one, which leaves just the language, and a plain one.
    spec.subtitles = {{"rus", "Signs & Songs"}, {"rus", ""}, {"eng", "Full"}};
    // This subtitle is not put into the torrent, so playback starts with three subtitle tracks and
    // the open-menu test can add a fourth from its path.
    spec.externalSubtitle = true;
    spec.externalSubtitleTrack = {"fre", "Extra", "srt"};
    clip = makeClip(work.filePath("clips"), spec);
    QVERIFY2(clip.ok, qPrintable(clip.error));

    torrent = torrentOfFiles(work.filePath("seed"), {{clip.path, "ep1.mkv"}});
    QVERIFY2(torrent.ok, qPrintable(torrent.error));
    seeder = std::make_unique<LoopbackSeeder>();
    QVERIFY(seeder->seed(torrent));
    // One dub for the first audio track; the second one carries no dub.
    QJsonObject source = sourceJson(torrent, "ep1.mkv", "torrents/view.torrent", "view");
    // "trackNo" 1 ties the dub to the Japanese audio track. That leaves the Russian track as the
    // one listed below the separator in the dub menu.
    source.insert("dubs", QJsonArray{QJsonObject{{"id", "ja"},
                                                 {"label", "Japanese & Co"},
                                                 {"lang", "jpn"},
                                                 {"kind", "original"},
                                                 {"trackNo", 1},
                                                 {"isDefault", true}}});
    const QString fixtures = work.filePath("fixtures");
    writeFile(fixtures, "torrents/view.torrent", torrent.bytes);
    auto* fixture = new FixtureProvider();
    QVERIFY(fixture->loadFile(writeFixture(fixtures, kAnime, QJsonArray{QJsonObject{{"episode", 1}, {"sources", QJsonArray{source}}}})));
    chain = std::make_unique<ChainProvider>(QList<SourceProvider*>{fixture});
    rig = std::make_unique<PlaybackRig>();
    QVERIFY2(rig->start(chain.get()), qPrintable(rig->error));
    rig->feedFrom(seeder.get());

    view = std::make_unique<PlayerView>();
    view->resize(1000, 560);
    view->show();
    QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    // Attached before the play starts, so the view follows the episode from its first change on.
    view->attachPlayer(player(), rig->controller());
    rig->controller()->play(kAnime, 1, QString(), QString());
    QVERIFY(rig->waitFor([&] { return rig->record.started > 0; }, 90000));
    // The start of playback does not mean that the track list is complete. The tests need all
    // three subtitle tracks and a position that moves.
    QVERIFY(waitFor([&] { return player()->tracks("sub").size() == 3 && player()->timePos() > 0.5; }));
  }

  // Every test starts from a playing player, whatever the one before left.
  void init() {
    if (!rig->player()) return;
    // Waits for the player's own report as well, since setting the property does not mean that
    // isPaused() has already changed.
    if (rig->player()->isPaused()) rig->player()->setProperty("pause", false);
    QVERIFY(waitFor([&] { return !rig->player()->isPaused(); }));
  }

  void cleanupTestCase() {
    // The view goes before the player and controller it is attached to. The rig may be null when
    // the setup failed early, and after the last test its teardown runs for a second time.
    view.reset();
    if (rig) rig->teardown();
  }

  void statusTimeAndTitleFollowPlayback() {
    QLabel* status = view->findChild<QLabel*>("Status");
    QLabel* title = view->findChild<QLabel*>("Title");
    QVERIFY(waitFor([&] { return status->text().startsWith("▶  ·  "); }));
    QCOMPARE(status->toolTip(), status->text());
    // The sources' title arrives after the play, which had none.
    QCOMPARE(title->text(), QString("Test anime — серия 1"));
    // Episode 1 has nothing before it.
    QVERIFY(!buttonWithTip(*view, "Предыдущая серия (P)")->isEnabled());
    const QRegularExpression time("^00:[0-5]\\d / 01:00$");
    QLabel* timeLabel = nullptr;
    // Finds the label by its content, which works before the first position report too, as the
    // placeholder "--:-- / --:--" also contains the slash.
    for (QLabel* l : view->findChildren<QLabel*>())
      if (l->text().contains(" / ")) timeLabel = l;
    QVERIFY(timeLabel);
    QVERIFY2(waitFor([&] { return time.match(timeLabel->text()).hasMatch(); }), qPrintable(timeLabel->text()));
    // The slider follows the position.
    auto* slider = view->findChild<SeekSlider*>();
    QVERIFY(waitFor([&] { return slider->value() > 0; }));
    // Six seconds into the clip should read 6 / 60 * 10000 = 1000. The margin of 500 steps is
    // three seconds, for the time between the slider's last update and this read.
    QVERIFY(std::abs(slider->value() - player()->timePos() / 60.0 * 10000) < 500);
  }

  void menusListTheClipsTracks() {
    QVERIFY(waitFor([&] { return !menuOf("Аудио")->isEmpty(); }));
    const qint64 aid = player()->cachedProperty("aid").toLongLong();
    QCOMPARE(aid, qint64(1));
    const QList<Entry> audio{item("Japanese [jpn]", true), item("Russian [rus]", false)};
    QVERIFY2(entries(menuOf("Аудио")) == audio, qPrintable(describe(entries(menuOf("Аудио")))));
    QVERIFY(menuButton(*view, "Аудио")->isEnabled());

    // The checks follow the player's "selected" flags, "off" the cached "sid".
    QList<Entry> subs{item("Выключены", player()->cachedProperty("sid").toLongLong() < 1)};
    // Qt takes a single ampersand in an action's text as a shortcut mark; doubled, it is drawn as
    // one. The list has one label for each embedded track, so this test has to run before a fourth
    // is added.
    const QStringList labels{"Signs && Songs [rus]", "rus", "Full [eng]"};
    const QVariantList tracks = player()->tracks("sub");
    // The expected checks come from the player, so the test does not depend on which subtitle the
    // player picked at the start.
    for (int i = 0; i < tracks.size(); ++i) subs << item(labels[i], tracks[i].toMap().value("selected").toBool());
    QVERIFY2(entries(menuOf("Субтитры")) == subs, qPrintable(describe(entries(menuOf("Субтитры")))));
    QVERIFY(menuButton(*view, "Субтитры")->isEnabled());

    // The dub, a separator, the audio track that no dub carries.
    const QList<Entry> dubs{item("Japanese && Co  [оригинал]", true), separator(), item("Russian [rus]", false)};
    QVERIFY2(entries(menuOf("Озвучка")) == dubs, qPrintable(describe(entries(menuOf("Озвучка")))));
    QToolButton* dubButton = menuButton(*view, "Озвучка");
    QCOMPARE(dubButton->text(), QString("Озвучка: Japanese && Co"));
    QVERIFY(dubButton->isEnabled());
  }

  void menuChoicesReachThePlayer() {
    LogCapture log;
    actionNamed(menuOf("Аудио"), "Russian [rus]")->trigger();
    // getProperty is used to see the value in the player itself, while the menus follow the cached
    // one, which is waited for separately below.
    QVERIFY(waitFor([&] { return player()->getProperty("aid").toLongLong() == 2; }));
    QCOMPARE(log.linesStartingWith("ui: menu aid"), QStringList{"ui: menu aid -> 2"});
    // The rebuild that the new "aid" brings moves the checks.
    QVERIFY(waitFor([&] { return player()->cachedProperty("aid").toLongLong() == 2; }));
    // The choice was made in the audio menu, yet the dub menu and its button must follow, because
    // both menus act on the same "aid".
    QVERIFY(waitFor([&] { return actionNamed(menuOf("Озвучка"), "Russian [rus]")->isChecked(); }));
    QVERIFY(actionNamed(menuOf("Аудио"), "Russian [rus]")->isChecked());
    QVERIFY(!actionNamed(menuOf("Озвучка"), "Japanese && Co  [оригинал]")->isChecked());
    QCOMPARE(menuButton(*view, "Озвучка")->text(), QString("Озвучка: Russian [rus]"));

    actionNamed(menuOf("Субтитры"), "Full [eng]")->trigger();
    QVERIFY(waitFor([&] { return player()->cachedProperty("sid").toLongLong() == 3; }));
    QVERIFY(waitFor([&] { return actionNamed(menuOf("Субтитры"), "Full [eng]")->isChecked(); }));
    actionNamed(menuOf("Субтитры"), "Выключены")->trigger();
    QVERIFY(waitFor([&] { return player()->cachedProperty("sid").toLongLong() < 1; }));
    QVERIFY(waitFor([&] { return actionNamed(menuOf("Субтитры"), "Выключены")->isChecked(); }));
    QVERIFY(!actionNamed(menuOf("Субтитры"), "Full [eng]")->isChecked());
    // One line, although two subtitle entries were triggered: switching off is logged under a
    // prefix of its own.
    QCOMPARE(log.linesStartingWith("ui: menu sid"), QStringList{"ui: menu sid -> 3"});
    QCOMPARE(log.linesStartingWith("ui: menu subtitles"), QStringList{"ui: menu subtitles -> off"});

    // Back to the dub from the dub menu.
    actionNamed(menuOf("Озвучка"), "Japanese && Co  [оригинал]")->trigger();
    QVERIFY(waitFor([&] { return player()->getProperty("aid").toLongLong() == 1; }));
    QVERIFY(waitFor([&] { return menuButton(*view, "Озвучка")->text() == "Озвучка: Japanese && Co"; }));
  }

  void trackListChangeWhileAMenuIsOpenRebuildsOnceAfterItCloses() {
    QMenu* subs = menuOf("Субтитры");
    // The pointers serve as identities: a rebuild creates new actions, so a changed list shows it
    // even when the texts are equal. The old pointers are compared and not dereferenced, as their
    // actions may be gone.
    const QList<QAction*> before = subs->actions();
    QSignalSpy changes(player(), &MpvPlayer::propertyChanged);
    subs->popup(view->mapToGlobal(QPoint(50, 50)));
    QVERIFY(QTest::qWaitForWindowExposed(subs));
    // "auto" adds the track without selecting it, so the change is to the track list and not to
    // the chosen subtitle.
    player()->commandAsync({"sub-add", clip.externalSubtitlePath, "auto", "Extra", "fre"});
    QVERIFY(waitFor([&] { return player()->tracks("sub").size() == 4; }));
    // The new track being visible in tracks() does not prove that the view was told. Once the
    // signal has been seen and the posted events have run, a rebuild that ignored the open menu
    // would have happened, which gives the next comparison its meaning.
    QVERIFY(waitFor([&] {
      for (const QList<QVariant>& c : std::as_const(changes))
        if (c.first().toString() == "track-list") return true;
      return false;
    }));
    QVERIFY(drainPostedEvents());
    QCOMPARE(subs->actions(), before);

    subs->hide();
    QVERIFY(waitFor([&] { return subs->actions() != before; }, 5000));
    const QList<QAction*> rebuilt = subs->actions();
    QVERIFY(actionNamed(subs, "Extra [fre]  (внешняя)"));
    // One rebuild, not one per change that came while the menu was open.
    QVERIFY(roundTripPlayer(*player()));
    QVERIFY(drainPostedEvents());
    QCOMPARE(subs->actions(), rebuilt);
    // Every build replaced its menu's group: one each after all the rebuilds so far.
    for (const char* name : {"Озвучка", "Аудио", "Субтитры"})
      QCOMPARE(menuOf(name)->findChildren<QActionGroup*>().size(), qsizetype(1));
  }

  void keysDriveThePlayer() {
    view->setFocus();
    const bool pausedBefore = player()->isPaused();
    QVERIFY(!pausedBefore);
    QVERIFY(sendKey(view.get(), Qt::Key_Space));
    QVERIFY(waitFor([&] { return player()->isPaused(); }));
    // The starting position is read when paused and with no seek under way, so from here on the
    // arrow keys alone move it.
    QVERIFY(waitFor([&] { return !player()->isSeeking(); }));

    const double from = player()->getProperty("time-pos").toDouble();
    QVERIFY(sendKey(view.get(), Qt::Key_Right));
    QVERIFY2(waitFor([&] { return player()->getProperty("time-pos").toDouble() > from + 3.5; }),
             qPrintable(QString("from %1 to %2").arg(from).arg(player()->getProperty("time-pos").toDouble())));
    QVERIFY(waitFor([&] { return !player()->isSeeking(); }));
    const double moved = player()->getProperty("time-pos").toDouble() - from;
    // The step is about five seconds. The margin of 1.5 on either side allows for a seek that does
    // not land on the exact time.
    QVERIFY2(moved > 3.5 && moved < 6.5, qPrintable(QString::number(moved)));
    const double there = player()->getProperty("time-pos").toDouble();
    QVERIFY(sendKey(view.get(), Qt::Key_Left));
    QVERIFY(waitFor([&] { return player()->getProperty("time-pos").toDouble() < there - 3.5; }));

    QSignalSpy fulls(view.get(), &PlayerView::fullscreenRequested);
    // Outside full screen the view keeps Escape but asks for nothing.
    QVERIFY(sendKey(view.get(), Qt::Key_Escape));
    QCOMPARE(fulls.count(), 0);
    QVERIFY(sendKey(view.get(), Qt::Key_F));
    QVERIFY(sendKey(view.get(), Qt::Key_F, Qt::ControlModifier));
    QVERIFY(sendKey(view.get(), Qt::Key_F11));
    QCOMPARE(fulls.count(), 3);
    // Nobody answers the requests with setFullscreen(), so the view stays windowed and each of the
    // three keys asks to enter, not to leave.
    for (const QList<QVariant>& f : std::as_const(fulls)) QCOMPARE(f.first().toBool(), true);
    QVERIFY(!sendKey(view.get(), Qt::Key_A));

    QVERIFY(sendKey(view.get(), Qt::Key_Space));
    QVERIFY(waitFor([&] { return !player()->isPaused(); }));
  }

  void doubleClickTogglesFullscreenOnceAndKeepsPause() {
    QWidget* video = view->videoWidget();
    QSignalSpy fulls(view.get(), &PlayerView::fullscreenRequested);
    LogCapture log;
    // A real double click: press, release, double click, release.
    QTest::mousePress(video, Qt::LeftButton);
    QTest::mouseRelease(video, Qt::LeftButton);
    QTest::mouseDClick(video, Qt::LeftButton);
    QTest::mouseRelease(video, Qt::LeftButton);
    QCOMPARE(fulls.count(), 1);
    QCOMPARE(fulls.first().first().toBool(), true);
    // Two cycles of "pause": the player ends where it began.
    QVERIFY(roundTripPlayer(*player()));
    QVERIFY(!player()->getProperty("pause").toBool());
    QVERIFY(!player()->isPaused());

    // A single click toggles pause and takes the focus (the window's focus
    // widget: other windows on a shared display may hold the activation).
    view->clearFocus();
    QVERIFY(!view->focusWidget());
    QTest::mouseClick(video, Qt::LeftButton);
    QVERIFY(waitFor([&] { return player()->isPaused(); }));
    QCOMPARE(view->focusWidget(), view.get());
    QCOMPARE(fulls.count(), 1);
    QTest::mouseClick(video, Qt::LeftButton);
    QVERIFY(waitFor([&] { return !player()->isPaused(); }));
  }

  void fullscreenFollowsThePlayersProperty() {
    QSignalSpy fulls(view.get(), &PlayerView::fullscreenRequested);
    // The player's own key bindings switch "fullscreen"; the view asks the window.
    player()->setProperty("fullscreen", true);
    QVERIFY(fulls.wait(5000));
    QCOMPARE(fulls.last().first().toBool(), true);
    // The test plays the window's part here and confirms the change that the view asked for.
    view->setFullscreen(true);
    // The window's answer is already the player's state: nothing more is asked.
    QVERIFY(roundTripPlayer(*player()));
    QCOMPARE(fulls.count(), 1);
    view->setFullscreen(false);
    // Leaving goes the other way, from the view to the player, and must not come back as a new
    // request: the count stays at 1.
    QVERIFY(waitFor([&] { return !player()->getProperty("fullscreen").toBool(); }));
    QVERIFY(roundTripPlayer(*player()));
    QCOMPARE(fulls.count(), 1);
  }

  void volumeWithoutEcho() {
    QSlider* volume = nullptr;
    // The volume slider is told from the seek slider by its maximum of 130.
    for (QSlider* s : view->findChildren<QSlider*>())
      if (s->maximum() == 130) volume = s;
    QVERIFY(volume);
    // The player reports 100.3: the slider shows 100 and sends nothing back.
    player()->setProperty("volume", 100.3);
    // The player keeps its volume as a float.
    QVERIFY(waitFor([&] { return std::abs(player()->cachedProperty("volume").toDouble() - 100.3) < 1e-3; }));
    QCOMPARE(volume->value(), 100);
    // Setting the value it already has emits no change. An echo from the rounded slider would have
    // turned the player's 100.3 into 100, which the check after the round trip would catch.
    volume->setValue(100);
    QVERIFY(roundTripPlayer(*player()));
    QVERIFY(std::abs(player()->getProperty("volume").toDouble() - 100.3) < 1e-3);
    // A real change of one step does reach the player, and replaces the fraction.
    volume->setValue(101);
    QVERIFY(waitFor([&] { return player()->getProperty("volume").toDouble() == 101.0; }));
    QCOMPARE(volume->value(), 101);

    QToolButton* mute = buttonWithTip(*view, "Звук (m)");
    mute->click();
    QVERIFY(waitFor([&] { return player()->cachedProperty("mute").toBool(); }));
    QVERIFY(sendKey(view.get(), Qt::Key_M));
    QVERIFY(waitFor([&] { return !player()->getProperty("mute").toBool(); }));
  }

  void seekSliderReleaseSeeksAndAHeldHandleStays() {
    auto* slider = view->findChild<SeekSlider*>();
    slider->setSliderDown(true);
    slider->setValue(9000);
    // Position reports while the handle is held leave it where it is.
    const double t = player()->timePos();
    // Waits for a position newer than the one before, so that reports did arrive while the handle
    // was down.
    QVERIFY(waitFor([&] { return player()->timePos() > t + 0.3; }));
    QCOMPARE(slider->value(), 9000);
    // Step 5000 of 10000 is half of the 60 seconds, so the release must seek to about 30.
    slider->setValue(5000);
    slider->setSliderDown(false);
    QVERIFY2(waitFor([&] { return std::abs(player()->getProperty("time-pos").toDouble() - 30.0) < 2.0; }),
             qPrintable(QString::number(player()->getProperty("time-pos").toDouble())));
  }

  // A play that fails leaves no trace of the episode before it: the play
  // button offers to play, the seek bar holds no buffered range. Every
  // control that cannot be used looks dim, every other one bright.
  void failedPlayShowsPlayAndDropsTheOldEpisode() {
    auto* slider = view->findChild<SeekSlider*>();
    // There must be a buffered range beforehand, or finding none after the failed play would prove
    // nothing.
    QVERIFY(waitFor([&] { return !slider->buffered().isEmpty(); }));
    QToolButton* play = buttonWithTip(*view, "Пауза / воспроизведение (пробел)");
    const QList<QToolButton*> controls{buttonWithTip(*view, "Предыдущая серия (P)"),
                                       buttonWithTip(*view, "Следующая серия (N)"), menuButton(*view, "Озвучка"),
                                       menuButton(*view, "Аудио"), menuButton(*view, "Субтитры")};
    // Draws the view and requires that a button is enabled exactly when its brightest pixel is
    // above 180. An enabled one at 170 and a disabled one at 200 both fail, and the text names the
    // first that does.
    const auto looks = [&](QString* wrong) {
      const QImage shot = view->grab().toImage();
      for (QToolButton* b : controls) {
        const int light = brightest(shot, QRect(b->mapTo(view.get(), QPoint(0, 0)), b->size()));
        if (b->isEnabled() != (light > 180)) {
          *wrong = QStringLiteral("%1 %2 has brightness %3")
                       .arg(b->text().isEmpty() ? b->toolTip() : b->text(), b->isEnabled() ? "enabled" : "disabled")
                       .arg(light);
          return false;
        }
      }
      return true;
    };
    QString wrong;
    // Episode 1 has no previous one, so the first look has a disabled button to judge beside the
    // enabled ones.
    QVERIFY(!controls.first()->isEnabled());
    QVERIFY2(looks(&wrong), qPrintable(wrong));

    QLabel* status = view->findChild<QLabel*>("Status");
    // The fixture has no episode 5, so this play fails while the view still shows episode 1.
    rig->controller()->play(kAnime, 5, QString(), QString());
    QVERIFY(waitFor([&] { return status->text().startsWith("Серия недоступна: "); }));
    QVERIFY2(slider->buffered().isEmpty(), qPrintable(QString::number(slider->buffered().size())));
    QCOMPARE(slider->value(), 0);
    const QImage shot = view->grab().toImage();
    // The play triangle covers the middle of the icon, while the pause bars leave a dark gap
    // there, so one pixel tells them apart.
    const QPoint centre = play->mapTo(view.get(), play->rect().center());
    QVERIFY2(qGray(shot.pixel(centre)) > 150, "the play button's middle is dark: it shows the pause bars");
    // Episode 5 has a previous one; the stopped player has no track to choose.
    QVERIFY(waitFor([&] { return !menuButton(*view, "Субтитры")->isEnabled(); }));
    QVERIFY(controls.first()->isEnabled());
    QVERIFY2(looks(&wrong), qPrintable(wrong));
  }

  // Run last: the rig's player goes away.
  void teardownAndANewPlayerActExactlyOnce() {
    // The rig's controller is stopped before a second one takes over the same player.
    rig->controller()->stop();
    LogCapture log;
    auto* second = new PlaybackController(rig->engine(), chain.get(), player(), PlaybackLimits());
    // An episode the fixture does not have: the controller gives it up at once.
    second->play(kAnime, 5, QString(), QString());
    view->attachPlayer(player(), second);
    // Attached twice on purpose: if the connections added up, the click on next below would start
    // episode 6 twice.
    view->attachPlayer(player(), second);
    QToolButton* next = buttonWithTip(*view, "Следующая серия (N)");
    next->click();
    // Two lines are expected, episode 5 from the direct call and episode 6 from the click.
    // Draining the events afterwards gives a surplus one time to appear.
    QVERIFY(waitFor([&] { return log.linesStartingWith("player: play anime").size() >= 2; }));
    QVERIFY(drainPostedEvents());
    QCOMPARE(log.linesStartingWith("player: play anime 77 episode 6").size(), qsizetype(1));
    QCOMPARE(log.linesStartingWith("player: play anime").size(), qsizetype(2));

    // The window's teardown order: controller, then player. Keys in between
    // reach nothing that is gone.
    second->stop();
    delete second;
    // With the player still there the view keeps these keys, but without a controller they start
    // no play.
    for (int key : {Qt::Key_N, Qt::Key_P}) QVERIFY(sendKey(view.get(), key));
    next->click();
    QCOMPARE(log.linesStartingWith("player: play anime").size(), qsizetype(2));
    rig->teardown();
    // Once the player is gone too, the same kind of key is no longer kept and passes on. The
    // clicks that follow have to be harmless as well.
    for (int key : {Qt::Key_Space, Qt::Key_M, Qt::Key_Right, Qt::Key_N}) QVERIFY(!sendKey(view.get(), key));
    next->click();
    buttonWithTip(*view, "Пауза / воспроизведение (пробел)")->click();
    QTest::mouseClick(view->videoWidget(), Qt::LeftButton);

    MpvPlayer fresh;
    MpvOptions options;
    options.headless = true;
    QVERIFY(fresh.initMpv(options, nullptr));
    // A player may be attached without a controller; the file is then loaded straight from disk.
    view->attachPlayer(&fresh, nullptr);
    fresh.loadFile(clip.path, {});
    QVERIFY(waitFor([&] { return fresh.timePos() > 0.2; }));
    QSignalSpy changes(&fresh, &MpvPlayer::propertyChanged);
    LogCapture after;
    QVERIFY(sendKey(view.get(), Qt::Key_Space));
    QVERIFY(waitFor([&] { return fresh.isPaused(); }));
    QVERIFY(roundTripPlayer(fresh));
    int pauseChanges = 0;
    for (const QList<QVariant>& c : std::as_const(changes)) pauseChanges += c.first().toString() == "pause";
    // One key press must give one change. If handling were doubled, pause would be switched twice
    // and the count would differ.
    QCOMPARE(pauseChanges, 1);
    QCOMPARE(after.linesStartingWith("ui: mpv pause"), QStringList{"ui: mpv pause = true"});
    fresh.shutdown();
  }
};

// The class with Q_OBJECT is declared in a .cpp, so its generated .moc has to be included below.
CVD_TEST_MAIN(PlayerViewTest)
#include "tst_player_view.moc"
