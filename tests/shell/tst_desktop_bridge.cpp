// The native bridge called as the web channel calls it: the origin rule, the
// play and video-rectangle arguments, the external-address rule, and what
// reaches the log.
#include "shell/bridge_rules.h"
#include "shell/desktop_bridge.h"
#include "support/browser_stub.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QFile>
#include <QSignalSpy>

#include <cmath>
#include <limits>

using namespace cvd;

namespace {

const QStringList kHosts = {QStringLiteral("Corvella.Test"), QStringLiteral("mirror.example"), QString()};

// A bridge for the page at url.
struct Bridge {
  // The lambda captures this and reads page when the bridge asks, so the origin is judged by the
  // address held at that moment and not by a copy made here.
  explicit Bridge(const QString& url, const QStringList& hosts = kHosts)
      : page(url), bridge(QStringLiteral("0.1.3"), hosts, [this] { return page; }) {}
  // Declared before bridge, so it is built first and destroyed last; the page function refers to
  // it for as long as the bridge exists.
  QUrl page;
  DesktopBridge bridge;
};

// Argument 0 of reply is the request id and argument 1 the answer map. Without a reply this gives
// an empty map, so a comparison fails normally instead of last() being called on an empty list.
QVariantMap lastReply(const QSignalSpy& spy) {
  return spy.isEmpty() ? QVariantMap() : spy.last().at(1).toMap();
}

// Gives the holes cells exactly the column's type, QList<QRect>. A bare braced list cannot stand
// after << in a test row.
QList<QRect> rects(std::initializer_list<QRect> list) { return QList<QRect>(list); }

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// Lets the list be a test table column and be read back from a signal argument with
// value<QList<QRect>>(). The macro has to stand at global scope, hence its place after the
// anonymous namespace.
Q_DECLARE_METATYPE(QList<QRect>)

class DesktopBridgeTest : public QObject {
  Q_OBJECT

  cvdtest::BrowserStub browser;  // first on PATH before anything opens a browser

 private slots:
  void originRule_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("plainHttpSite");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("allowed host") << "https://corvella.test/anime/1" << false << true;
    QTest::newRow("host in other case, port ignored") << "https://CORVELLA.test:8443/" << false << true;
    QTest::newRow("subdomain") << "https://www.corvella.test/" << false << true;
    QTest::newRow("deep subdomain") << "https://a.b.corvella.test/" << false << true;
    QTest::newRow("second allowed host") << "https://cdn.mirror.example/" << false << true;
    // "xcorvella.test" ends with "corvella.test", so a bare suffix comparison would accept it. A
    // subdomain has to be separated from the allowed host by a dot.
    QTest::newRow("look-alike prefix") << "https://xcorvella.test/" << false << false;
    QTest::newRow("allowed host with further labels") << "https://corvella.test.evil/" << false << false;
    // The text before "@" is user information; the host of this address is evil.example. The rule
    // therefore has to work on the parsed host and not on the address text.
    QTest::newRow("allowed host only as user name") << "https://corvella.test@evil.example/" << false << false;
    QTest::newRow("allowed host only in the query") << "https://evil.example/?corvella.test" << false << false;
    // A subdomain check that looks for "." plus the allowed host would, for the empty entry, look
    // for just ".", and "evil." ends with that.
    QTest::newRow("ends with a dot: empty host never matches") << "https://evil./" << false << false;
    QTest::newRow("plain http, https site") << "http://corvella.test/" << false << false;
    QTest::newRow("plain http subdomain, https site") << "http://www.corvella.test/" << false << false;
    QTest::newRow("plain http, http site") << "http://corvella.test/" << true << true;
    QTest::newRow("plain http, http site, other host") << "http://evil.example/" << true << false;
    QTest::newRow("qrc") << "qrc:/web/test.html" << false << true;
    QTest::newRow("file") << "file:///tmp/page.html" << false << true;
    QTest::newRow("about:blank") << "about:blank" << false << false;
    QTest::newRow("data") << "data:text/html,<b>x</b>" << false << false;
    // Parsed as a URL, this has the scheme blob and no host of its own; the inner https address is
    // not taken into account.
    QTest::newRow("blob of an allowed host") << "blob:https://corvella.test/8f0c" << false << false;
    // The host is on the list, so the scheme alone decides this row.
    QTest::newRow("ftp of an allowed host") << "ftp://corvella.test/" << false << false;
    QTest::newRow("empty") << "" << false << false;
  }
  void originRule() {
    QFETCH(QString, url);
    QFETCH(bool, plainHttpSite);
    QFETCH(bool, allowed);
    Bridge b(url);
    // The flag opens plain http for hosts on the list and does not replace the list: with it set,
    // evil.example is still refused.
    b.bridge.setPlainHttpSite(plainHttpSite);
    QCOMPARE(b.bridge.isOriginAllowed(), allowed);
  }

  // These rows leave setPlainHttpSite uncalled, so an accepted http page owes it to its loopback
  // host. The host must be on the list as well.
  void plainHttpIsTrustedOnLoopbackHosts_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("127.0.0.1") << "127.0.0.1" << "http://127.0.0.1:8080/" << true;
    QTest::newRow("127.0.0.0/8") << "127.1.2.3" << "http://127.1.2.3/" << true;
    // QUrl::host() returns an IPv6 address without its brackets, which is why the list entry is
    // written as "::1".
    QTest::newRow("::1") << "::1" << "http://[::1]:8080/" << true;
    QTest::newRow("localhost") << "localhost" << "http://localhost/" << true;
    QTest::newRow("a subdomain of localhost") << "corvella.localhost" << "http://www.corvella.localhost/" << true;
    // The address is on the list and still refused: a private network address is not loopback, so
    // plain http stays closed to it.
    QTest::newRow("a LAN address") << "192.168.1.5" << "http://192.168.1.5/" << false;
    QTest::newRow("loopback page of a host not allowed") << "localhost" << "http://127.0.0.1/" << false;
  }
  void plainHttpIsTrustedOnLoopbackHosts() {
    QFETCH(QString, host);
    QFETCH(QString, url);
    QFETCH(bool, allowed);
    Bridge b(url, {host});
    QCOMPARE(b.bridge.isOriginAllowed(), allowed);
  }

  // An empty page function means the origin is unknown, which has to count as refused. The calls
  // must also get through without trying to invoke the empty function.
  void withoutPageFunctionNothingIsAllowed() {
    DesktopBridge bridge(QStringLiteral("0.1.3"), kHosts, {});
    QVERIFY(!bridge.isOriginAllowed());
    QSignalSpy replies(&bridge, &DesktopBridge::reply);
    bridge.stop(1);
    bridge.play({{"animeId", 5}}, 2);
    QCOMPARE(lastReply(replies).value("reason").toString(), QString("origin-not-allowed"));
  }

  void playArguments_data() {
    QTest::addColumn<QVariantMap>("args");
    QTest::addColumn<qlonglong>("animeId");  // 0: refused with bad-arguments
    QTest::addColumn<int>("episode");
    // Builds a QVariantMap from pairs, so that the cell has exactly the type of the args column.
    const auto m = [](std::initializer_list<std::pair<QString, QVariant>> l) { return QVariantMap(l); };
    QTest::newRow("episode defaults to 1") << m({{"animeId", 5}}) << 5LL << 1;
    QTest::newRow("whole double") << m({{"animeId", 12.0}, {"episode", 3.0}}) << 12LL << 3;
    // 2^40 does not fit in 32 bits, so this row fails if the id passes through an int on its way
    // to the signal.
    QTest::newRow("64-bit integer") << m({{"animeId", qlonglong(1) << 40}, {"episode", 2}}) << (1LL << 40) << 2;
    // Page numbers are doubles, and 2^53 is the end of the range in which a double holds each
    // whole number exactly.
    QTest::newRow("largest id") << m({{"animeId", double(1LL << 53)}}) << (1LL << 53) << 1;
    // 2^53 + 2 is used because a double can hold it exactly. 2^53 + 1 would round to 2^53 when
    // converted to double and look like a valid id.
    QTest::newRow("id above 2^53") << m({{"animeId", (1LL << 53) + 2}}) << 0LL << 0;
    QTest::newRow("episode 0") << m({{"animeId", 5}, {"episode", 0}}) << 0LL << 0;
    QTest::newRow("negative id") << m({{"animeId", -5}}) << 0LL << 0;
    QTest::newRow("no id") << m({{"episode", 2}}) << 0LL << 0;
    QTest::newRow("fractional id") << m({{"animeId", 12.5}}) << 0LL << 0;
    // Converting a double this large to an integer is undefined in C++, so the range has to be
    // tested before the conversion. The same goes for the infinite and NaN rows.
    QTest::newRow("huge id") << m({{"animeId", 1e300}}) << 0LL << 0;
    QTest::newRow("infinite id") << m({{"animeId", kInf}}) << 0LL << 0;
    QTest::newRow("NaN id") << m({{"animeId", kNaN}}) << 0LL << 0;
    QTest::newRow("null id, as NaN arrives") << m({{"animeId", QVariant::fromValue(nullptr)}}) << 0LL << 0;
    // QVariant would readily convert "12" to 12 and true to 1. Refusing this row and the next
    // takes a check of the stored type, not just of the converted value.
    QTest::newRow("id as text") << m({{"animeId", "12"}}) << 0LL << 0;
    QTest::newRow("id as boolean") << m({{"animeId", true}}) << 0LL << 0;
    // 3e9 is a whole number but above 2147483647, the largest 32-bit int, so it is refused and not
    // wrapped.
    QTest::newRow("episode beyond int") << m({{"animeId", 5}, {"episode", 3e9}}) << 0LL << 0;
    // A null episode is a bad argument; the default of 1 applies when the key is absent.
    QTest::newRow("null episode") << m({{"animeId", 5}, {"episode", QVariant::fromValue(nullptr)}}) << 0LL << 0;
  }
  void playArguments() {
    QFETCH(QVariantMap, args);
    QFETCH(qlonglong, animeId);
    QFETCH(int, episode);
    Bridge b("https://corvella.test/");
    QSignalSpy requested(&b.bridge, &DesktopBridge::playRequested);
    QSignalSpy replies(&b.bridge, &DesktopBridge::reply);
    b.bridge.play(args, 7);
    if (animeId == 0) {
      QVERIFY(requested.isEmpty());
      QCOMPARE(replies.size(), 1);
      QCOMPARE(replies.at(0).at(0).toInt(), 7);
      QCOMPARE(lastReply(replies),
               QVariantMap({{"ok", false}, {"reason", "bad-arguments"}}));
      return;
    }
    // An accepted play sends no reply from the bridge itself. The request id travels on as
    // argument 5 of the signal, so whoever handles the request can answer under it.
    QVERIFY2(replies.isEmpty(), "the play road answers, not the bridge");
    QCOMPARE(requested.size(), 1);
    QCOMPARE(requested.at(0).at(0).toLongLong(), animeId);
    QCOMPARE(requested.at(0).at(1).toInt(), episode);
    QCOMPARE(requested.at(0).at(5).toInt(), 7);
  }

  void playLogsDubAndSubtitleCutAndPassesThemOnWhole() {
    Bridge b("https://corvella.test/");
    QSignalSpy requested(&b.bridge, &DesktopBridge::playRequested);
    // 500 characters lie above the 200 that a log line keeps and below the 1024 that the signal
    // keeps, so the log shows a cut text while the signal carries the whole one.
    const QString longDub = QString(500, QLatin1Char('d'));
    cvdtest::LogCapture log;
    // "%1" in the dub would be replaced if the line were built with chained arg() calls. The empty
    // subtitle is left out of the log line but still reaches the signal as an empty string.
    b.bridge.play({{"animeId", 3}, {"episode", 2}, {"title", "T"}, {"dub", "AniDub %1"}, {"subtitle", ""}}, 1);
    // The line break has to be logged as the two characters \n. Written raw, it would let a page
    // start a log line of its own that looks like the bridge's.
    b.bridge.play({{"animeId", 3}, {"dub", longDub}, {"subtitle", "rus\nbridge: forged"}}, 2);
    b.bridge.play({{"animeId", 4}}, 3);
    QCOMPARE(log.linesStartingWith("bridge: "),
             QStringList({"bridge: play(3, 2, dub AniDub %1)",
                          "bridge: play(3, 1, dub " + longDub.left(200) + "… (500 characters), subtitle "
                              "rus\\nbridge: forged)",
                          "bridge: play(4, 1)"}));
    QCOMPARE(requested.size(), 3);
    // mid(2, 3) takes title, dub and subtitle, which follow the id and the episode in the signal.
    QCOMPARE(requested.at(0).mid(2, 3), QVariantList({"T", "AniDub %1", ""}));
    QCOMPARE(requested.at(1).at(3).toString(), longDub);
  }

  void refusedOriginsAnswerOrStaySilent() {
    Bridge b("https://evil.example/path?token=secret#frag");
    QSignalSpy replies(&b.bridge, &DesktopBridge::reply);
    // Held by pointer because a QSignalSpy is a QObject and cannot be copied into a list. The loop
    // below checks and deletes them.
    QList<QSignalSpy*> signalSpies = {
        new QSignalSpy(&b.bridge, &DesktopBridge::playRequested),
        new QSignalSpy(&b.bridge, &DesktopBridge::availabilityRequested),
        new QSignalSpy(&b.bridge, &DesktopBridge::tracksRequested),
        new QSignalSpy(&b.bridge, &DesktopBridge::videoRectChanged),
        new QSignalSpy(&b.bridge, &DesktopBridge::stopRequested),
        new QSignalSpy(&b.bridge, &DesktopBridge::dubRequested),
        new QSignalSpy(&b.bridge, &DesktopBridge::subtitleRequested),
        new QSignalSpy(&b.bridge, &DesktopBridge::clientInfo),
    };
    cvdtest::LogCapture log;
    b.bridge.play({{"animeId", 5}}, 1);
    b.bridge.isAvailable(5, 1, 2);
    b.bridge.getTracks(3);
    // The address itself is on an allowed host, so the refusal expected under id 4 can come from
    // nothing but the page's origin.
    b.bridge.openExternal("https://corvella.test/", 4);
    b.bridge.setVideoRect({{"x", 1}}, 5);
    b.bridge.stop(6);
    b.bridge.setDub("x", 7);
    b.bridge.setSubtitle(2, 8);
    b.bridge.reportClientInfo({{"phase", "load"}}, 9);

    for (QSignalSpy* spy : signalSpies) {
      QVERIFY2(spy->isEmpty(), spy->signal().constData());
      delete spy;
    }
    // The distinct ids tie replies to calls: 1 to 4 are answered, while setVideoRect, stop,
    // setDub, setSubtitle and reportClientInfo (5 to 9) stay silent. The refusal for isAvailable
    // also carries available = false.
    const QVariantMap refused = {{"ok", false}, {"reason", "origin-not-allowed"}};
    QCOMPARE(replies.size(), 4);
    QCOMPARE(replies.at(0), QVariantList({1, refused}));
    QCOMPARE(replies.at(1), QVariantList({2, QVariantMap({{"ok", false}, {"available", false},
                                                         {"reason", "origin-not-allowed"}})}));
    QCOMPARE(replies.at(2), QVariantList({3, refused}));
    QCOMPARE(replies.at(3), QVariantList({4, refused}));
    // Only play and stop leave a line, and the page's query and fragment stay out of it.
    QCOMPARE(log.lines(), QStringList({"bridge: play() refused for origin https://evil.example/path",
                                       "bridge: stop() refused for origin https://evil.example/path"}));
  }

  void allowedCallsBecomeSignals() {
    Bridge b("https://corvella.test/");
    QSignalSpy available(&b.bridge, &DesktopBridge::availabilityRequested);
    QSignalSpy tracks(&b.bridge, &DesktopBridge::tracksRequested);
    QSignalSpy stop(&b.bridge, &DesktopBridge::stopRequested);
    QSignalSpy dub(&b.bridge, &DesktopBridge::dubRequested);
    QSignalSpy subtitle(&b.bridge, &DesktopBridge::subtitleRequested);
    QSignalSpy info(&b.bridge, &DesktopBridge::clientInfo);
    cvdtest::LogCapture log;
    // Unlike play, isAvailable does not check its numbers: -4 and 0 arrive in the signal
    // unchanged.
    b.bridge.isAvailable(-4, 0, 11);
    b.bridge.getTracks(12);
    b.bridge.stop(13);
    b.bridge.setDub(QString(300, QLatin1Char('x')), 14);
    b.bridge.setSubtitle(-1, 15);
    b.bridge.reportClientInfo({{"renderer", "llvmpipe"}}, 16);
    // value(0) gives an empty list when no signal came, so the comparison fails cleanly where
    // at(0) would assert.
    QCOMPARE(available.value(0), QVariantList({-4LL, 0, 11}));
    QCOMPARE(tracks.value(0), QVariantList({12}));
    QCOMPARE(stop.size(), 1);
    QCOMPARE(dub.value(0).at(0).toString().size(), 300);
    QCOMPARE(subtitle.value(0), QVariantList({-1}));
    QCOMPARE(info.value(0).at(0).toMap(), QVariantMap({{"renderer", "llvmpipe"}}));
    // The exact list also shows that isAvailable, getTracks and reportClientInfo write no line
    // here. The dub is cut to 200 characters in the log, though the signal carried all 300.
    QCOMPARE(log.lines(), QStringList({"bridge: stop()",
                                       "bridge: setDub(" + QString(200, QLatin1Char('x')) + "… (300 characters))",
                                       "bridge: setSubtitle(-1)"}));
  }

  void videoRect_data() {
    QTest::addColumn<QVariantMap>("input");
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<double>("dpr");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<QList<QRect>>("holes");
    const auto m = [](std::initializer_list<std::pair<QString, QVariant>> l) { return QVariantMap(l); };
    const auto hole = [&m](QVariant x, QVariant y, QVariant w, QVariant h) {
      return QVariant(m({{"x", x}, {"y", y}, {"width", w}, {"height", h}}));
    };
    // Missing keys give zeros for the rectangle, a dpr of 1, visible and no holes.
    QTest::newRow("defaults") << m({}) << QRect(0, 0, 0, 0) << 1.0 << true << rects({});
    // -2.5 becomes -3 and 2.5 becomes 3, while 359.49 goes down to 359. Rounding halves upward
    // would give -2 for x.
    QTest::newRow("half away from zero")
        << m({{"x", -2.5}, {"y", 2.5}, {"width", 639.5}, {"height", 359.49}, {"dpr", 2}, {"visible", false}})
        << QRect(-3, 3, 640, 359) << 2.0 << false << rects({});
    // Holes round outward: x runs from 10.2 to 10.7, so the edges become 10 and 11 and column 10
    // is covered; y runs from 5 to 8, rows 5 to 7. QRect's two-point constructor takes inclusive
    // corners.
    QTest::newRow("hole covers every touched pixel")
        << m({{"holes", QVariantList{hole(10.2, 5, 0.5, 3)}}}) << QRect() << 1.0 << true
        << rects({QRect(QPoint(10, 5), QPoint(10, 7))});
    // x from -0.5 to 0.5 widens to -1 and 1, covering columns -1 and 0; y from -1.5 to -0.5 widens
    // to -2 and 0, covering rows -2 and -1. Truncating toward zero would lose the outer pixels.
    QTest::newRow("hole with negative edges")
        << m({{"holes", QVariantList{hole(-0.5, -1.5, 1, 1)}}}) << QRect() << 1.0 << true
        << rects({QRect(QPoint(-1, -2), QPoint(0, -1))});
    // The hole at 10.2 with width 0 is the telling one: rounded outward, its edges become 10 and
    // 11, a pixel wide. Empty holes therefore have to be dropped before rounding.
    QTest::newRow("zero-area and broken holes are skipped")
        << m({{"holes", QVariantList{hole(1, 1, 0, 5), hole(1, 1, 5, 0), hole(1, 1, -5, 5), QVariant("x"),
                                     QVariant::fromValue(nullptr), hole(10.2, 1, 0, 1), hole(2, 2, 3, 3)}}})
        << QRect() << 1.0 << true << rects({QRect(2, 2, 3, 3)});
    QTest::newRow("holes not a list") << m({{"holes", "many"}}) << QRect() << 1.0 << true << rects({});
    // Values are limited to 100000 either way. The hole's position and size are clamped before
    // they are added: 100000 + 100000 gives a last column of 199999, and -100000 + 100000 gives a
    // last row of -1.
    QTest::newRow("huge numbers are clamped")
        << m({{"x", 1e300}, {"y", -1e300}, {"width", 5e6}, {"height", -7e5},
              {"holes", QVariantList{hole(1e300, -1e300, 1e300, 1e300)}}})
        << QRect(100000, -100000, 100000, -100000) << 1.0 << true
        << rects({QRect(QPoint(100000, -100000), QPoint(199999, -1))});
    // An infinite dpr gives 0, not the default of 1 used for a missing key. In the first hole the
    // infinite width counts as 0, so the hole is skipped; the second has a finite size and stays,
    // moved to 0, 0.
    QTest::newRow("non-finite numbers count as 0")
        << m({{"x", kNaN}, {"y", kInf}, {"width", QVariant::fromValue(nullptr)}, {"height", "12"}, {"dpr", kInf},
              {"holes", QVariantList{hole(kNaN, 0, kInf, 4), hole(kNaN, kInf, 2, 4)}}})
        << QRect(0, 0, 0, 0) << 0.0 << true << rects({QRect(0, 0, 2, 4)});
  }
  void videoRect() {
    QFETCH(QVariantMap, input);
    QFETCH(QRect, rect);
    QFETCH(double, dpr);
    QFETCH(bool, visible);
    QFETCH(QList<QRect>, holes);
    Bridge b("https://corvella.test/");
    QSignalSpy changed(&b.bridge, &DesktopBridge::videoRectChanged);
    QSignalSpy replies(&b.bridge, &DesktopBridge::reply);
    b.bridge.setVideoRect(input, 3);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).toRect(), rect);
    QCOMPARE(changed.at(0).at(1).toDouble(), dpr);
    QCOMPARE(changed.at(0).at(2).toBool(), visible);
    QCOMPARE(changed.at(0).at(3).value<QList<QRect>>(), holes);
    // setVideoRect answers nothing even when it is accepted; its id goes unused in a reply.
    QVERIFY(replies.isEmpty());
  }

  // The first five holes have no height and must not use up the limit. Those kept are i = 5 to 36,
  // which is 32 holes with x from 50 to 360; the last three are dropped.
  void videoRectKeepsTheFirst32AcceptedHoles() {
    QVariantList holes;
    for (int i = 0; i < 40; ++i)
      holes << QVariantMap({{"x", i * 10}, {"y", 0}, {"width", 5}, {"height", i < 5 ? 0 : 5}});
    Bridge b("https://corvella.test/");
    QSignalSpy changed(&b.bridge, &DesktopBridge::videoRectChanged);
    b.bridge.setVideoRect({{"holes", holes}}, 1);
    const QList<QRect> got = changed.value(0).value(3).value<QList<QRect>>();
    QCOMPARE(got.size(), 32);
    QCOMPARE(got.first(), QRect(50, 0, 5, 5));
    QCOMPARE(got.last(), QRect(360, 0, 5, 5));
  }

  // Pins the whole script text. Configuration keys come out sorted, as QVariantMap orders them.
  // The local "module" set to undefined hides any outer one, since qwebchannel.js exports itself
  // through module when that is an object.
  void injectionScriptWrapsClientAndPageScriptOnce() {
    const QString script = DesktopBridge::buildInjectionScript(
        "0.1.3", {{"tweaks", QVariantMap({{"%3", true}})}, {"probe", true}, {"capabilities", QStringList{"holes"}}});
    QFile client(":/qtwebchannel/qwebchannel.js"), page(":/web/bridge.js");
    QVERIFY(client.open(QIODevice::ReadOnly));
    QVERIFY(page.open(QIODevice::ReadOnly));
    // A "%3" inside the configuration stays as it is: one substitution pass.
    QCOMPARE(script, "(function(){\"use strict\";var __CVD_VERSION__=\"0.1.3\";"
                     "var __CVD_CFG__={\"capabilities\":[\"holes\"],\"probe\":true,\"tweaks\":{\"%3\":true}};"
                     "var module=undefined;\n" +
                         QString::fromUtf8(client.readAll()) + "\n" + QString::fromUtf8(page.readAll()) + "\n})();");
  }

  void externalAddressesRefused_data() {
    QTest::addColumn<QString>("url");
    QTest::newRow("plain http") << "http://corvella.test/help";
    QTest::newRow("another host") << "https://evil.example/";
    QTest::newRow("look-alike host") << "https://xcorvella.test/";
    QTest::newRow("user name") << "https://user@corvella.test/";
    QTest::newRow("user and password") << "https://user:pw@corvella.test/";
    // The user name here is empty, so testing the parsed name for emptiness would let the address
    // pass. The "@" alone has to be enough to refuse it.
    QTest::newRow("empty user part") << "https://@corvella.test/";
    QTest::newRow("not an address") << "just text";
    QTest::newRow("script") << "javascript:alert(1)";
    QTest::newRow("file") << "file:///etc/passwd";
    QTest::newRow("empty") << "";
    QTest::newRow("5,000 characters") << "https://corvella.test/" + QString(4978, QLatin1Char('a'));
  }
  void externalAddressesRefused() {
    QFETCH(QString, url);
    Bridge b("https://corvella.test/");
    QSignalSpy replies(&b.bridge, &DesktopBridge::reply);
    cvdtest::LogCapture log;
    b.bridge.openExternal(url, 9);
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies.at(0), QVariantList({9, QVariantMap({{"ok", false}, {"reason", "url-not-allowed"}})}));
    const QStringList lines = log.lines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.at(0).startsWith("bridge: openExternal refused for " + url.left(200)), qPrintable(lines.at(0)));
    // The fixed start of the line takes 33 characters and the cut address 200, which leaves 26 for
    // the cut mark and any reason.
    QVERIFY(lines.at(0).size() < 260);
  }

  // Page texts that the window keeps are cut, never between the halves of a
  // surrogate pair.
  void pageTextsAreCut() {
    // One visible character, but two UTF-16 units in a QString, and the limit counts units.
    const QString pair = QString::fromUtf8("😀");
    // The limit is 1024 units. With 1023 letters before it, the pair would straddle the limit, so
    // it is dropped whole and 1023 remain. With 1022 letters the pair ends exactly at 1024 and
    // stays, and the "b" after it goes.
    const struct {
      QString in;
      QString out;
    } cases[] = {
        {QString(), QString()},
        {QString(1024, 'a'), QString(1024, 'a')},
        {QString(1025, 'a'), QString(1024, 'a')},
        {QString(9000000, QChar(0x44F)), QString(1024, QChar(0x44F))},
        {QString(1023, 'a') + pair, QString(1023, 'a')},
        {QString(1022, 'a') + pair + "b", QString(1022, 'a') + pair},
    };
    for (const auto& c : cases) QCOMPARE(bridge::pageText(c.in), c.out);
    const bridge::PlayArgs a = bridge::readPlayArgs(
        {{"animeId", 5}, {"title", QString(5000, 't')}, {"dub", QString(5000, 'd')}, {"subtitle", QString(5000, 's')}});
    QVERIFY(a.valid);
    QCOMPARE(a.title, QString(1024, 't'));
    QCOMPARE(a.dub, QString(1024, 'd'));
    QCOMPARE(a.subtitle, QString(1024, 's'));
  }

  // A few opens in any ten seconds; the window slides.
  void externalOpensPerWindow() {
    // The time is handed to admit() in milliseconds, so the test covers a minute without waiting.
    bridge::ExternalOpenRate rate;
    // Opens at 0, 1 and 2 fill the window, and 9999 is still less than ten seconds after the
    // first. At 10000 the open at 0 expires and frees one place, so a second open in that
    // millisecond is refused; 10001 and 10002 free one each. Refused attempts take no place,
    // otherwise those at 3 and 9999 would block the later ones.
    const struct {
      qint64 at;
      bool admitted;
    } steps[] = {{0, true},     {1, true},      {2, true},      {3, false},     {9999, false},
                 {10000, true}, {10000, false}, {10001, true},  {10002, true},  {10003, false},
                 {60000, true}, {60000, true},  {60000, true},  {60001, false}};
    for (const auto& step : steps)
      QVERIFY2(rate.admit(step.at) == step.admitted, qPrintable(QString::number(step.at)));
  }

  // A page calling in a loop: the bridge's own lines stop at 50 a second,
  // and one line counts the rest once the second is over.
  void bridgeLinesAreLimited() {
    Bridge b("https://evil.example/");
    cvdtest::LogCapture log;
    // The expected numbers rest on all 200 calls falling within one second: 50 lines are written
    // and 150 counted.
    for (int i = 0; i < 200; ++i) b.bridge.stop(i);
    QCOMPARE(log.linesStartingWith("bridge: stop() refused for origin https://evil.example/").size(), 50);
    // The summary has to appear without a further bridge call, so the test waits with the event
    // loop running. The total is then 50 + 1 = 51 lines.
    QTRY_VERIFY_WITH_TIMEOUT(log.lines().contains("bridge: 150 bridge lines suppressed in the last second"), 5000);
    QCOMPARE(log.lines().size(), 51);
  }

  // The browser gets at most three addresses in a short time; the others are
  // refused with a reason and a line.
  void openExternalIsRateLimited() {
    Bridge b("https://corvella.test/");
    QSignalSpy replies(&b.bridge, &DesktopBridge::reply);
    cvdtest::LogCapture log;
    // Five refusals are more than the three places available, so if they counted, the valid
    // addresses below would be turned away.
    for (int i = 0; i < 5; ++i) b.bridge.openExternal("ftp-not-allowed", i);
    // Refused addresses do not count toward the limit.
    QCOMPARE(replies.size(), 5);
    // Emptied so that index 3 below is the reply to the fourth valid address.
    replies.clear();
    for (int i = 0; i < 3; ++i) b.bridge.openExternal(QString("https://corvella.test/a%1").arg(i), 10 + i);
    b.bridge.openExternal("https://corvella.test/a3", 13);
    QCOMPARE(replies.size(), 4);
    QCOMPARE(replies.at(3), QVariantList({13, QVariantMap({{"ok", false}, {"reason", "too-many-requests"}})}));
    QVERIFY(log.lines().contains("bridge: openExternal refused for https://corvella.test/a3 (too many in a short time)"));
    // The browser runs as a separate process, so its record may lag behind the replies. Waiting
    // for three entries comes first; the comparison then checks their order and that a3 is absent.
    QVERIFY(browser.waitForOpened(3));
    QCOMPARE(browser.opened(),
             QStringList({"https://corvella.test/a0", "https://corvella.test/a1", "https://corvella.test/a2"}));
  }
};

CVD_TEST_MAIN(DesktopBridgeTest)
#include "tst_desktop_bridge.moc"
