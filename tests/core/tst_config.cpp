/*
 * Pins the defaults of the configuration records and the ordering of Version. Each record is
 * value-initialised, unpacked by a structured binding and compared field by field through
 * CVD_FIELD, which checks the type at compile time and the value at run time. A binding must name
 * exactly as many variables as the record has members, so adding or removing a member stops the
 * build here until the list is brought up to date. Names are matched by position, so a new member
 * has to go in the same place in the list.
 */
#include "core/config.h"
#include "support/test_env.h"

#include <type_traits>

// Structured bindings fix each record's field count and order; the type check
// and the value check below make every default visible in one place.
#define CVD_FIELD(binding, Type, expected)                                      \
  do {                                                                          \
    static_assert(std::is_same_v<decltype(binding), Type>, #binding " type");   \
    QVERIFY2(binding == (expected), #binding " default");                       \
  } while (0)

class TestConfig : public QObject {
  Q_OBJECT
 private slots:
  // Each record gets its own block because names such as stateDir, cacheDir and platform recur.
  // QVERIFY2 returns from the slot on failure, so the first wrong default hides those after it.
  void everyRecordHasItsDefaults() {
    using cvd::update::Version;
    {
      // decltype of a structured binding yields the member's declared type, not a reference, which
      // is why CVD_FIELD can compare it with a plain type.
      auto [site, api, fixtures, useApi, testPage, noHttpCache, startTimeoutS, noPeersTimeoutS,
            cacheMaxMb, dataDir, cacheDir, stateDir, logsDir, cacheDirOverride, maxDownKbps,
            perfIntervalS, lite, pageTweaks, videoLevel, playFixture, animeId, episode, dub,
            switchDub, selftest, show, maxWallS, maxMb, observeS, pauseObserveS, selftestOut] =
          cvd::AppConfig{};
      CVD_FIELD(site, QUrl, QUrl(cvd::defaultSiteAddress()));
      CVD_FIELD(api, QUrl, QUrl(cvd::defaultApiAddress()));
      CVD_FIELD(fixtures, QStringList, QStringList());
      CVD_FIELD(useApi, bool, true);
      CVD_FIELD(testPage, bool, false);
      CVD_FIELD(noHttpCache, bool, false);
      CVD_FIELD(startTimeoutS, int, 45);
      CVD_FIELD(noPeersTimeoutS, int, 30);
      CVD_FIELD(cacheMaxMb, qint64, 4096);
      CVD_FIELD(dataDir, QString, QString());
      CVD_FIELD(cacheDir, QString, QString());
      CVD_FIELD(stateDir, QString, QString());
      CVD_FIELD(logsDir, QString, QString());
      CVD_FIELD(cacheDirOverride, QString, QString());
      CVD_FIELD(maxDownKbps, int, 0);
      CVD_FIELD(perfIntervalS, double, 0.0);
      CVD_FIELD(lite, QString, QString());
      CVD_FIELD(pageTweaks, QString, QString());
      CVD_FIELD(videoLevel, QString, QString());
      CVD_FIELD(playFixture, QString, QString());
      CVD_FIELD(animeId, qint64, 0);
      CVD_FIELD(episode, int, 0);
      CVD_FIELD(dub, QString, QString());
      CVD_FIELD(switchDub, QString, QString());
      CVD_FIELD(selftest, bool, false);
      CVD_FIELD(show, bool, false);
      CVD_FIELD(maxWallS, double, 240.0);
      CVD_FIELD(maxMb, double, 800.0);
      CVD_FIELD(observeS, double, 20.0);
      CVD_FIELD(pauseObserveS, double, 20.0);
      CVD_FIELD(selftestOut, QString, QString());
      // The comparisons above use the same functions that supply the expected values, so they
      // would pass even for an empty address. This loop checks the addresses themselves.
      for (const QUrl& u : {site, api}) {
        QVERIFY2(u.isValid() && u.scheme() == "https" && !u.host().isEmpty(), qPrintable(u.toString()));
      }
      QVERIFY(site != api);
    }
    {
      auto [stateDir, cacheDir, capBytes, uploadRateLimit, connectionsLimit, testStorageError, tuning] =
          cvd::EngineConfig{};
      CVD_FIELD(stateDir, QString, QString());
      CVD_FIELD(cacheDir, QString, QString());
      // 4294967296 is 4096 * 1024 * 1024, one more than an unsigned 32-bit integer can hold, so
      // the field has to stay 64 bits wide.
      CVD_FIELD(capBytes, qint64, Q_INT64_C(4294967296));
      CVD_FIELD(uploadRateLimit, int, 1000000);
      CVD_FIELD(connectionsLimit, int, 300);
      CVD_FIELD(testStorageError, bool, false);
      static_assert(std::is_same_v<decltype(tuning), cvd::StreamTuning>);
      // The nested record is unpacked from EngineConfig's own member rather than a fresh
      // StreamTuning{}, so a default overridden by the outer record would show up too.
      auto [readAheadBytes, minReadAheadPieces, pieceDeadlineStepMs, headTailBytes] = tuning;
      CVD_FIELD(readAheadBytes, qint64, 25165824);
      CVD_FIELD(minReadAheadPieces, int, 3);
      CVD_FIELD(pieceDeadlineStepMs, int, 400);
      CVD_FIELD(headTailBytes, qint64, 4194304);
    }
    {
      auto [wid, renderApi, headless, logFile, demuxerMaxMiB, demuxerMaxBackMiB, cacheSecs, volume] =
          cvd::MpvOptions{};
      CVD_FIELD(wid, qint64, 0);
      CVD_FIELD(renderApi, bool, false);
      CVD_FIELD(headless, bool, false);
      CVD_FIELD(logFile, QString, QString());
      CVD_FIELD(demuxerMaxMiB, int, 300);
      CVD_FIELD(demuxerMaxBackMiB, int, 32);
      CVD_FIELD(cacheSecs, int, 300);
      CVD_FIELD(volume, double, 100.0);
    }
    {
      auto [platform, arch, channel, currentVersion] = cvd::update::BuildIdentity{};
      CVD_FIELD(platform, QString, QString());
      CVD_FIELD(arch, QString, QString());
      CVD_FIELD(channel, QString, QString());
      // The extra parentheses are needed: the preprocessor splits macro arguments at commas inside
      // braces, but not inside parentheses.
      CVD_FIELD(currentVersion, Version, (Version{0, 0, 0}));
    }
    {
      auto [config, download, apply, installLog] = cvd::update::CheckUpdateOptions{};
      CVD_FIELD(download, bool, false);
      CVD_FIELD(apply, bool, false);
      CVD_FIELD(installLog, QString, QString());
      static_assert(std::is_same_v<decltype(config), cvd::update::UpdateConfig>);
      auto [baseUrl, publicKey, platform, arch, channel, currentVersion, downloadsDir, autoDownload,
            maxBytesPerSec, checkDeadlineMs, lowestBytesPerSec, lowestRateWindowMs] = config;
      CVD_FIELD(baseUrl, QUrl, QUrl());
      CVD_FIELD(publicKey, QByteArray, QByteArray());
      CVD_FIELD(platform, QString, QString());
      CVD_FIELD(arch, QString, QString());
      CVD_FIELD(channel, QString, QString());
      CVD_FIELD(currentVersion, Version, (Version{0, 0, 0}));
      CVD_FIELD(downloadsDir, QString, QString());
      CVD_FIELD(autoDownload, bool, true);
      CVD_FIELD(maxBytesPerSec, qint64, 0);
      CVD_FIELD(checkDeadlineMs, int, 60000);
      CVD_FIELD(lowestBytesPerSec, qint64, 1000);
      CVD_FIELD(lowestRateWindowMs, int, 60000);
    }
  }

  void versionOrdersPartByPartAsNumbers() {
    using cvd::update::Version;
    // As text "10" sorts before "9"; as numbers 10 > 9, so 1.10.0 is the newer one. QCOMPARE also
    // fixes the results at exactly 1, 0 and -1, not just their sign.
    QCOMPARE((Version{1, 10, 0}).compare(Version{1, 9, 9}), 1);
    QCOMPARE((Version{0, 1, 3}).compare(Version{0, 1, 3}), 0);
    QCOMPARE((Version{0, 1, 3}).compare(Version{0, 2, 0}), -1);
    // 3000000000 is above 2147483647, so a part handled as a signed 32-bit number would turn
    // negative and sort below 1.
    QCOMPARE((Version{3000000000u, 0, 0}).compare(Version{1, 0, 0}), 1);
    QVERIFY((Version{0, 1, 3}) <= (Version{0, 1, 3}));
    QVERIFY(!((Version{0, 1, 3}) < (Version{0, 1, 3})));
    QCOMPARE((Version{10, 0, 12}).toString(), QString("10.0.12"));
    QCOMPARE(Version{}.toString(), QString("0.0.0"));
  }
};

CVD_TEST_MAIN_CORE(TestConfig)
#include "tst_config.moc"
