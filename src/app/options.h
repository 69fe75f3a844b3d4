#pragma once
// The program's command line: the 50 options with their help texts, and their
// conversion into the configuration records.

#include "core/config.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QRect>
#include <QString>

#include <optional>

namespace cvd {

inline constexpr int kProgramOptionCount = 50;

// The 50 options in help order (eight of them hidden from the help).
QList<QCommandLineOption> programOptions();

// Description, Qt's help and version options, then the 50 options.
void setUpCommandLine(QCommandLineParser& parser);

// AppConfig from the processed options; the data folders stay empty (see
// setDataFolders). appDir is the program's folder, home of "--dev" fixtures.
AppConfig appConfigFromOptions(const QCommandLineParser& parser, const QString& appDir);

// A given "--lite" value after lower-casing must be "on", "off" or "auto".
bool liteValueValid(const QString& lite);

// "--max-wall" and "--max-mb" must be finite: NaN or an infinity would
// switch the self-test's safety caps off. The message for the first bad one,
// or empty.
QString selftestCapsError(const AppConfig& config);

// "--cache-max-mb" must be a whole number of MB, 0 or more: a cap of 0 or
// less means no cap at all, so a negative or unreadable value would lift it.
// The message, or empty.
QString cacheCapError(const QCommandLineParser& parser);

// dataDir and the "torrent-cache", "state" and "logs" folders inside it.
void setDataFolders(AppConfig& config, const QString& dataDir);

// "--log", else "update-check.log" for the update modes, else "last.log".
QString logFilePath(const QCommandLineParser& parser, const QString& logsDir);

// The "--update-channel" value unchanged, or "stable".
QString updateChannel(const QCommandLineParser& parser);
bool updateChannelValid(const QString& channel);

update::UpdateConfig updateConfigFromOptions(const QCommandLineParser& parser, const AppConfig& app,
                                             const update::BuildIdentity& build,
                                             const QByteArray& publicKey);
update::CheckUpdateOptions checkUpdateOptionsFromOptions(const QCommandLineParser& parser,
                                                         const update::UpdateConfig& config,
                                                         const AppConfig& app);
// The cache cap in bytes saturates at the qint64 range instead of wrapping.
EngineConfig engineConfigFromOptions(const QCommandLineParser& parser, const AppConfig& app);

// The player options of the headless self-test.
MpvOptions selftestMpvOptions(const AppConfig& app);

// "--quit-after": seconds as a double, times 1000, truncated toward zero and
// held inside 0 ... INT_MAX; text that is no number gives 0.
int quitAfterMs(const QString& value);

// "--window-geometry": x,y,w,h; nothing unless there are exactly four parts.
std::optional<QRect> windowGeometry(const QString& value);

}  // namespace cvd
