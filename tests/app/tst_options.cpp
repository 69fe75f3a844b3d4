/*
 * Checks how command-line options become the program's settings, without starting the program.
 * Arguments go through the real parser set-up, then into AppConfig, and from there into the
 * updater, engine and player records, with the data folders filled in by a separate step in
 * between. Table rows pin down defaults, precedence between options, and what happens to values
 * that are malformed, negative or too large. The checks that reject a value are tested apart from
 * the conversions, since a conversion accepts bad text and still yields a number.
 */
#include "app/options.h"
#include "support/test_env.h"

#include <QRegularExpression>

#include <limits>

namespace {

// Flattens the settings into a map so that a table row can name just the fields it changes. A
// field that is left out of this map is not compared by optionsFillAppConfig, so a new setting has
// to be added here as well.
QVariantMap fields(const cvd::AppConfig& c) {
  return {{"site", c.site},
          {"api", c.api},
          {"fixtures", c.fixtures},
          {"useApi", c.useApi},
          {"testPage", c.testPage},
          {"noHttpCache", c.noHttpCache},
          {"startTimeoutS", c.startTimeoutS},
          {"noPeersTimeoutS", c.noPeersTimeoutS},
          {"cacheMaxMb", c.cacheMaxMb},
          {"cacheDirOverride", c.cacheDirOverride},
          {"maxDownKbps", c.maxDownKbps},
          {"perfIntervalS", c.perfIntervalS},
          {"lite", c.lite},
          {"pageTweaks", c.pageTweaks},
          {"videoLevel", c.videoLevel},
          {"playFixture", c.playFixture},
          {"animeId", c.animeId},
          {"episode", c.episode},
          {"dub", c.dub},
          {"switchDub", c.switchDub},
          {"selftest", c.selftest},
          {"show", c.show},
          {"maxWallS", c.maxWallS},
          {"maxMb", c.maxMb},
          {"observeS", c.observeS},
          {"pauseObserveS", c.pauseObserveS},
          {"selftestOut", c.selftestOut},
          {"dataDir", c.dataDir},
          {"cacheDir", c.cacheDir},
          {"stateDir", c.stateDir},
          {"logsDir", c.logsDir}};
}

// Parses like the program does, but reports errors instead of exiting.
struct Parsed {
  // Kept beside the result because the functions under test read the options from the parser
  // itself.
  QCommandLineParser parser;
  bool ok = false;
  explicit Parsed(const QStringList& args) {
    // The options have to be registered before parse() runs, or they would be reported as unknown.
    cvd::setUpCommandLine(parser);
    // parse() takes the first entry for the program name and skips it, so one is put in front of
    // the arguments.
    ok = parser.parse(QStringList{"corvella-desktop"} + args);
  }
};

}  // namespace

class TestOptions : public QObject {
  Q_OBJECT
 private slots:
  void helpListsVideoOptionsFirstAndHidesEight() {
    QCommandLineParser parser;
    cvd::setUpCommandLine(parser);
    const QString help = parser.helpText();
    QVERIFY(help.contains("Corvella Desktop: website shell + native torrent-streaming player"));

    QStringList shown;
    // Captures the long name at the start of a help line, after any short names: "  -h, --help"
    // gives "help". The multiline option lets ^ match at each line and not just at the start of
    // the text.
    const QRegularExpression longName(QStringLiteral("^\\s+(?:-\\S+, )*--([a-z-]+)"),
                                      QRegularExpression::MultilineOption);
    for (auto it = longName.globalMatch(help); it.hasNext();) shown << it.next().captured(1);

    const QStringList expected{
        "help", "help-all", "version", "video-mode", "mac-video-mode", "video-flip", "site", "api", "no-api",
        "fixtures", "dev", "test-page", "play-fixture", "anime", "episode", "dub", "switch-dub", "selftest",
        "show", "start-timeout", "no-peers-timeout", "max-wall", "max-mb", "cache-max-mb", "observe",
        "selftest-out", "log", "no-http-cache", "pause-observe", "smoke", "smoke-ui", "no-update",
        "check-update", "update-download", "update-url", "update-channel", "selftest-update",
        "update-bar-shot", "cache-dir", "fake-free-mb", "selftest-disk", "lite", "video-level",
        "max-down-kbps", "update-max-kbps"};
    // The order counts as well as the names, because the help text follows the order in which
    // options are registered.
    QCOMPARE(shown, expected);

    const QList<QCommandLineOption> options = cvd::programOptions();
    // The 45 names above include help, help-all and version, which are not in this list. The other
    // 42 and the 8 hidden ones make 50.
    QCOMPARE(options.size(), 50);
    QStringList hidden;
    for (const auto& o : options) {
      QCOMPARE(o.names().size(), 1);
      // The parser holds no defaults. They live in AppConfig, which is why the row "none" below
      // expects no change at all.
      QVERIFY(o.defaultValues().isEmpty());
      if (o.flags() & QCommandLineOption::HiddenFromHelp) hidden << o.names().first();
    }
    QCOMPARE(hidden, (QStringList{"autoplay-hole-shots", "test-storage-error", "page-tweaks", "perf-interval",
                                  "quit-after", "window-geometry", "no-torrent", "autoplay-test"}));
    // A hidden option does not appear in the help, so its place between the video options and
    // --site is checked by index.
    QCOMPARE(options[3].names().first(), QString("autoplay-hole-shots"));

    QCOMPARE(options[4].description(), "Website to host (default " + cvd::defaultSiteAddress() + ").");
    QCOMPARE(options[5].description(), "Backend API base (default " + cvd::defaultApiAddress() + ").");
    QCOMPARE(options[1].description(), QString("Same as --video-mode (window | glwidget | auto)."));
    QVERIFY(help.contains("--smoke-ui <png>"));
  }

  // "changed" lists just the fields that should differ from a default AppConfig; the test expects
  // the rest to keep their defaults.
  void optionsFillAppConfig_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QVariantMap>("changed");
    // The folder that --dev adds, built from the same root that the test passes to
    // appConfigFromOptions.
    const QString fx = QDir("/opt/cvd").filePath("fixtures");
    QTest::newRow("none") << QStringList{} << QVariantMap{};
    // Repeated --fixtures add up in the order given, and the --dev folder goes last although --dev
    // stands between them here. --dev also turns on the test page.
    QTest::newRow("fixtures then dev") << QStringList{"--fixtures", "a", "--dev", "--fixtures=b"}
                                       << QVariantMap{{"fixtures", QStringList{"a", "b", fx}}, {"testPage", true}};
    // --selftest changes more than its own flag: it also sets the start time-out to 180 s and the
    // no-peers time-out to 90 s.
    QTest::newRow("switches") << QStringList{"--no-api", "--test-page", "--no-http-cache", "--show", "--selftest"}
                              << QVariantMap{{"useApi", false}, {"testPage", true}, {"noHttpCache", true},
                                             {"show", true}, {"selftest", true}, {"startTimeoutS", 180},
                                             {"noPeersTimeoutS", 90}};
    // A time-out given by hand beats the self-test's value, even when it comes before --selftest.
    // The one that was not given still becomes 90.
    QTest::newRow("selftest with a start time-out")
        << QStringList{"--start-timeout", "60", "--selftest"}
        << QVariantMap{{"selftest", true}, {"startTimeoutS", 60}, {"noPeersTimeoutS", 90}};
    // Text that is not a number reads as 0 and does not fall back to the default.
    QTest::newRow("time-outs not numbers") << QStringList{"--start-timeout", "soon", "--no-peers-timeout", "7"}
                                           << QVariantMap{{"startTimeoutS", 0}, {"noPeersTimeoutS", 7}};
    QTest::newRow("episode three") << QStringList{"--episode", "three"} << QVariantMap{{"episode", 0}};
    // The id does not fit into 32 bits, so the row would also catch a conversion through int.
    QTest::newRow("last anime wins") << QStringList{"--anime", "5", "--anime", "9000000000"}
                                     << QVariantMap{{"animeId", Q_INT64_C(9000000000)}};
    QTest::newRow("lite upper case") << QStringList{"--lite", "ON"} << QVariantMap{{"lite", "on"}};
    // The video level is lower-cased, like --lite above, while page tweaks and dub names keep
    // their case. --cache-dir fills cacheDirOverride and leaves cacheDir alone.
    QTest::newRow("texts") << QStringList{"--page-tweaks", "Anim,All", "--video-level", "AUTO", "--dub", "AniDub",
                                          "--switch-dub", "Studio", "--play-fixture", "/f/x.json", "--selftest-out",
                                          "/r.json", "--cache-dir", "/c"}
                           << QVariantMap{{"pageTweaks", "Anim,All"}, {"videoLevel", "auto"}, {"dub", "AniDub"},
                                          {"switchDub", "Studio"}, {"playFixture", "/f/x.json"},
                                          {"selftestOut", "/r.json"}, {"cacheDirOverride", "/c"}};
    QTest::newRow("doubles") << QStringList{"--max-wall", "0", "--max-mb", "12.5", "--observe", "x",
                                            "--pause-observe", "0", "--perf-interval", "2.5"}
                             << QVariantMap{{"maxWallS", 0.0}, {"maxMb", 12.5}, {"observeS", 0.0},
                                            {"pauseObserveS", 0.0}, {"perfIntervalS", 2.5}};
    QTest::newRow("cache cap") << QStringList{"--cache-max-mb", "1024"} << QVariantMap{{"cacheMaxMb", 1024}};
    // "off" in any case and negative numbers both end up as -1, while 0 and words that are not
    // numbers end up as 0. The two results must stay distinct.
    QTest::newRow("down off") << QStringList{"--max-down-kbps", "Off"} << QVariantMap{{"maxDownKbps", -1}};
    QTest::newRow("down OFF") << QStringList{"--max-down-kbps", "OFF"} << QVariantMap{{"maxDownKbps", -1}};
    QTest::newRow("down negative") << QStringList{"--max-down-kbps", "-5"} << QVariantMap{{"maxDownKbps", -1}};
    QTest::newRow("down zero") << QStringList{"--max-down-kbps", "0"} << QVariantMap{{"maxDownKbps", 0}};
    QTest::newRow("down steady") << QStringList{"--max-down-kbps", "300"} << QVariantMap{{"maxDownKbps", 300}};
    QTest::newRow("down word") << QStringList{"--max-down-kbps", "fast"} << QVariantMap{{"maxDownKbps", 0}};
    // An invalid address is stored as it was parsed; this step neither rejects it nor puts the
    // default back.
    QTest::newRow("site not an address")
        << QStringList{"--site", "not a url", "--api", "http://127.0.0.1:8080/api"}
        << QVariantMap{{"site", QUrl("not a url", QUrl::TolerantMode)}, {"api", QUrl("http://127.0.0.1:8080/api")}};
  }
  void optionsFillAppConfig() {
    QFETCH(QStringList, args);
    QFETCH(QVariantMap, changed);
    Parsed p(args);
    QVERIFY2(p.ok, qPrintable(p.parser.errorText()));
    // Starts from the defaults and lays the row's changes over them, so a side effect on a field
    // that the row does not name fails the test too.
    QVariantMap expected = fields(cvd::AppConfig{});
    for (auto it = changed.cbegin(); it != changed.cend(); ++it) {
      // A misspelt field name in a row stops here with that name, before the assignment below can
      // add it as a new key.
      QVERIFY2(expected.contains(it.key()), qPrintable(it.key()));
      expected[it.key()] = it.value();
    }
    // The folder fields stay at their defaults after this call, since setDataFolders is what fills
    // them.
    const QVariantMap actual = fields(cvd::appConfigFromOptions(p.parser, "/opt/cvd"));
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
      QVERIFY2(actual.value(it.key()) == it.value(),
               qPrintable(QString("%1: expected %2, got %3")
                              .arg(it.key(), it.value().toString(), actual.value(it.key()).toString())));
    }
  }

  // liteValueValid is case-sensitive and relies on appConfigFromOptions having lower-cased the
  // value: "ON" fails here, but --lite AUTO passes. The update channel gets no such treatment, so
  // "Beta" is kept as typed and refused.
  void liteAndChannelChecks() {
    for (const char* ok : {"on", "off", "auto"}) QVERIFY(cvd::liteValueValid(ok));
    for (const char* bad : {"", "yes", "maybe", "ON"}) QVERIFY(!cvd::liteValueValid(bad));
    {
      Parsed p({"--lite", "AUTO"});
      QVERIFY(cvd::liteValueValid(cvd::appConfigFromOptions(p.parser, {}).lite));
    }
    {
      Parsed p({});
      QCOMPARE(cvd::updateChannel(p.parser), QString("stable"));
    }
    {
      Parsed p({"--update-channel", "Beta"});
      QCOMPARE(cvd::updateChannel(p.parser), QString("Beta"));
      QVERIFY(!cvd::updateChannelValid("Beta"));
    }
    QVERIFY(cvd::updateChannelValid("stable") && cvd::updateChannelValid("beta"));
    QVERIFY(!cvd::updateChannelValid(""));
  }

  // The cache, state and log folders are derived from the one data folder. The log file is
  // last.log for a normal run and update-check.log for the two update modes, so that those do not
  // replace the log of the last normal run; --log beats both.
  void dataFoldersAndLogFile() {
    cvd::AppConfig c;
    cvd::setDataFolders(c, "/d/Corvella/CorvellaDesktop");
    QCOMPARE(c.dataDir, QString("/d/Corvella/CorvellaDesktop"));
    QCOMPARE(c.cacheDir, QString("/d/Corvella/CorvellaDesktop/torrent-cache"));
    QCOMPARE(c.stateDir, QString("/d/Corvella/CorvellaDesktop/state"));
    QCOMPARE(c.logsDir, QString("/d/Corvella/CorvellaDesktop/logs"));

    const struct { QStringList args; QString path; } rows[] = {
        {{}, "/l/last.log"},
        {{"--check-update"}, "/l/update-check.log"},
        {{"--selftest-update"}, "/l/update-check.log"},
        {{"--check-update", "--log", "/x/own.log"}, "/x/own.log"},
    };
    for (const auto& row : rows) {
      Parsed p(row.args);
      QCOMPARE(cvd::logFilePath(p.parser, "/l"), row.path);
    }
  }

  void updateRecords() {
    cvd::update::BuildIdentity build{"win", "x64", "beta", {0, 1, 3}};
    // An arbitrary value of 32 bytes; the test just checks that it arrives unchanged in publicKey.
    const QByteArray key(32, '\x07');
    // The option counts thousands of bytes a second, so 500 becomes 500000. Without it the limit
    // is 2000000, or 0 for --check-update; negative values also become 0. The last row shows that
    // a given value counts for --check-update too, and its product needs 64 bits.
    const struct { QStringList args; qint64 rate; } rates[] = {
        {{}, 2000000},
        {{"--check-update"}, 0},
        {{"--update-max-kbps", "500"}, 500000},
        {{"--update-max-kbps", "0"}, 0},
        {{"--update-max-kbps", "-1"}, 0},
        {{"--check-update", "--update-max-kbps", "2147483647"}, Q_INT64_C(2147483647000)},
    };
    cvd::AppConfig app;
    cvd::setDataFolders(app, "/d");
    for (const auto& row : rates) {
      Parsed p(row.args);
      QCOMPARE(cvd::updateConfigFromOptions(p.parser, app, build, key).maxBytesPerSec, row.rate);
    }

    Parsed plain({});
    // Without options the address falls back to the API address, and platform, architecture,
    // channel and version come from the build. The channel is "beta" here although updateChannel()
    // would answer "stable" for the same parser.
    auto u = cvd::updateConfigFromOptions(plain.parser, app, build, key);
    QCOMPARE(u.baseUrl, app.api);
    QCOMPARE(u.publicKey, key);
    QCOMPARE(u.platform, QString("win"));
    QCOMPARE(u.arch, QString("x64"));
    QCOMPARE(u.channel, QString("beta"));
    QVERIFY(u.currentVersion == (cvd::update::Version{0, 1, 3}));
    QCOMPARE(u.downloadsDir, QString("/d/updates"));
    QVERIFY(u.autoDownload);

    // --update-url replaces the API address as the base.
    Parsed own({"--update-url", "http://127.0.0.1:9/upd", "--update-download"});
    u = cvd::updateConfigFromOptions(own.parser, app, build, key);
    QCOMPARE(u.baseUrl, QUrl("http://127.0.0.1:9/upd"));
    // Wraps the config made above. The download flag comes from --update-download and not from the
    // config's autoDownload, as the last check shows: it passes the same config with the plain
    // parser and gets false.
    const auto check = cvd::checkUpdateOptionsFromOptions(own.parser, u, app);
    QCOMPARE(check.config.baseUrl, u.baseUrl);
    QVERIFY(check.download);
    QVERIFY(!check.apply);
    QCOMPARE(check.installLog, QString("/d/logs/update-install.log"));
    QVERIFY(!cvd::checkUpdateOptionsFromOptions(plain.parser, u, app).download);
  }

  void engineAndPlayerRecords() {
    // Megabytes become bytes by a shift of 20 bits, so 1024 gives 1073741824. 8796093022207 is
    // 2^43 - 1, the largest value whose shifted result fits into a qint64; one more would be 2^63,
    // so from there on the cap stays at the maximum. A huge negative value stops at the minimum in
    // the same way.
    const struct { QStringList args; qint64 cap; } rows[] = {
        {{}, Q_INT64_C(4294967296)},
        {{"--cache-max-mb", "1024"}, Q_INT64_C(1073741824)},
        {{"--cache-max-mb", "8796093022207"}, Q_INT64_C(8796093022207) << 20},
        {{"--cache-max-mb", "8796093022208"}, std::numeric_limits<qint64>::max()},
        {{"--cache-max-mb", "9000000000000000000"}, std::numeric_limits<qint64>::max()},
        {{"--cache-max-mb", "-9000000000000000000"}, std::numeric_limits<qint64>::min()},
    };
    for (const auto& row : rows) {
      Parsed p(row.args);
      cvd::AppConfig app = cvd::appConfigFromOptions(p.parser, {});
      // Has to run before the engine config is made, which takes its state and cache folders from
      // app.
      cvd::setDataFolders(app, "/d");
      const cvd::EngineConfig e = cvd::engineConfigFromOptions(p.parser, app);
      QCOMPARE(e.capBytes, row.cap);
      QCOMPARE(e.stateDir, QString("/d/state"));
      QCOMPARE(e.cacheDir, QString("/d/torrent-cache"));
      QVERIFY(!e.testStorageError);
      QCOMPARE(e.uploadRateLimit, 1000000);
    }
    Parsed storage({"--test-storage-error"});
    // An app without data folders is enough here, since the flag is read from the parser.
    QVERIFY(cvd::engineConfigFromOptions(storage.parser, {}).testStorageError);

    cvd::AppConfig app;
    cvd::setDataFolders(app, "/d");
    const cvd::MpvOptions m = cvd::selftestMpvOptions(app);
    // The self-test's player has no window and no render API to draw through, and it writes a log
    // of its own beside the program's.
    QVERIFY(m.headless && !m.renderApi && m.wid == 0);
    QCOMPARE(m.logFile, QString("/d/logs/mpv-selftest.log"));
    QCOMPARE(m.demuxerMaxMiB, 300);
    QCOMPARE(m.volume, 100.0);
  }

  void numbersSaturate() {
    // Seconds become whole milliseconds with the fraction cut off: 0.0009 s is 0.9 ms and gives 0.
    // Negative values, text that is not a number and nan give 0, and whatever exceeds an int, such
    // as 1e12 s, gives the largest int.
    const struct { const char* text; int ms; } quit[] = {
        {"2.5", 2500}, {"0.0009", 0}, {"abc", 0}, {"", 0}, {"0.5", 500}, {"-1", 0}, {"-0.5", 0},
        {"1e12", std::numeric_limits<int>::max()}, {"-1e12", 0}, {"inf", std::numeric_limits<int>::max()},
        {"-inf", 0}, {"nan", 0},
    };
    for (const auto& row : quit) QVERIFY2(cvd::quitAfterMs(row.text) == row.ms, row.text);
  }

  // An empty error means that the value is accepted. "soon" fails to convert and reads as 0, which
  // is finite. "nan" and "inf" do convert, and 1e400 overflows to infinity, so these need a check
  // of their own: a comparison with nan is false, and infinity is never reached, so neither could
  // end a run.
  void selftestCapsMustBeFinite_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");
    QTest::newRow("defaults") << QStringList{} << "";
    QTest::newRow("zero and negative") << QStringList{"--max-wall", "0", "--max-mb", "-5"} << "";
    QTest::newRow("not a number reads 0") << QStringList{"--max-wall", "soon"} << "";
    QTest::newRow("wall nan") << QStringList{"--max-wall", "nan"} << "--max-wall must be a finite number of seconds";
    QTest::newRow("wall inf") << QStringList{"--max-wall", "inf"} << "--max-wall must be a finite number of seconds";
    QTest::newRow("wall overflow") << QStringList{"--max-wall", "1e400"}
                                   << "--max-wall must be a finite number of seconds";
    QTest::newRow("mb -inf") << QStringList{"--max-mb", "-inf"} << "--max-mb must be a finite number of MB";
    QTest::newRow("mb NaN") << QStringList{"--max-mb", "NaN"} << "--max-mb must be a finite number of MB";
  }
  void selftestCapsMustBeFinite() {
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    Parsed parsed(args);
    QCOMPARE(cvd::selftestCapsError(cvd::appConfigFromOptions(parsed.parser, "/opt/cvd")), error);
  }

  // Tells a value that does not fit into 64 bits, which is refused, from one that fits but is too
  // large in bytes, which is accepted and saturates later in the engine config. An option given
  // with an empty value is refused, while an absent one is fine.
  void cacheCapMustNotLiftTheCap_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("rejected");
    QTest::newRow("absent") << QStringList{} << false;
    QTest::newRow("1024") << QStringList{"--cache-max-mb", "1024"} << false;
    QTest::newRow("zero") << QStringList{"--cache-max-mb", "0"} << false;
    QTest::newRow("huge saturates") << QStringList{"--cache-max-mb", "9000000000000000000"} << false;
    QTest::newRow("minus five") << QStringList{"--cache-max-mb", "-5"} << true;
    QTest::newRow("minus one") << QStringList{"--cache-max-mb=-1"} << true;
    QTest::newRow("not a number") << QStringList{"--cache-max-mb", "4G"} << true;
    QTest::newRow("beyond 64 bits") << QStringList{"--cache-max-mb", "99999999999999999999"} << true;
    QTest::newRow("empty") << QStringList{"--cache-max-mb="} << true;
  }
  void cacheCapMustNotLiftTheCap() {
    QFETCH(QStringList, args);
    QFETCH(bool, rejected);
    Parsed parsed(args);
    // The parser has no objection to any of these rows; the refusal comes from cacheCapError,
    // which looks at the option and not at the converted setting.
    QVERIFY(parsed.ok);
    QCOMPARE(cvd::cacheCapError(parsed.parser),
             rejected ? QString("--cache-max-mb must be a whole number of MB, 0 or more") : QString());
  }

  // Needs exactly four parts between commas. An empty part reads as 0, so "10,,640,360" has y = 0,
  // but a trailing comma makes a fifth part and the whole text is refused.
  void windowGeometryNeedsFourParts() {
    QCOMPARE(cvd::windowGeometry("10,20,640,360"), std::optional<QRect>(QRect(10, 20, 640, 360)));
    QCOMPARE(cvd::windowGeometry("10,,640,360"), std::optional<QRect>(QRect(10, 0, 640, 360)));
    QCOMPARE(cvd::windowGeometry("10,20,640"), std::optional<QRect>());
    QCOMPARE(cvd::windowGeometry("1,2,3,4,"), std::optional<QRect>());
    QCOMPARE(cvd::windowGeometry(""), std::optional<QRect>());
  }
};

CVD_TEST_MAIN_CORE(TestOptions)
#include "tst_options.moc"
