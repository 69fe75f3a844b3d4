/*
 * Serves test pages made from one HTML template and reads their console output back from the
 * program's log. page() fills the template and registers it with the server; the script in it
 * reports through console lines, which pageLines() picks out. Commands go the other way: command()
 * appends to a list, and polling pages fetch the part they have not run yet.
 */
#include "support/test_site.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace cvdtest {

namespace {

// Polling starts before the bridge is checked, so commands run even on a page without one.
// Listeners are attached before the script starts, so events() also knows earlier events, while
// waitEvent() is settled only by events that arrive after it is called. "DONE" is printed after an
// "error" line too.
const char kPageTemplate[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>%TITLE%</title>
<style>html, body { margin: 0; height: 100%; background: %BACKGROUND%; }</style>
%HEAD%
</head><body>
<script>
(function () {
  var cd = window.corvellaDesktop;
  function out(text) { console.log("corvellaDesktop test: " + text); }
  function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }
  var heard = {};
  var waiters = [];
  function events(type) { return heard[type] || []; }
  function waitEvent(type, pred) {
    return new Promise(function (resolve) { waiters.push({ type: type, pred: pred, resolve: resolve }); });
  }
  window.cvdTest = { out: out, sleep: sleep, waitEvent: waitEvent, events: events };
  if (%COMMANDS%) {
    // One fetch at a time: two answers for the same "from" would run a
    // command twice and skip the next.
    var done = 0;
    var poll = function () {
      fetch("/cmd?from=" + done, { cache: "no-store" }).then(function (r) { return r.json(); }).then(function (list) {
        list.forEach(function (code) { done++; try { (0, eval)(code); } catch (e) { out("command error " + e); } });
      }, function () {}).then(function () { setTimeout(poll, 200); });
    };
    poll();
  }
  if (!cd) { out("no bridge"); return; }
  ["episode", "started", "closed", "fallback", "tracks"].forEach(function (type) {
    cd.on(type, function (ev) {
      (heard[type] = heard[type] || []).push(ev);
      out("event " + JSON.stringify(ev));
      waiters = waiters.filter(function (w) {
        if (w.type !== type || (w.pred && !w.pred(ev))) return true;
        w.resolve(ev);
        return false;
      });
    });
  });
  cd.ready.then(async function () {
    out("ready");
    try {
%SCRIPT%
    } catch (e) { out("error " + e); }
    out("DONE");
  });
})();
</script></body></html>
)";

}  // namespace

void TestSite::page(const QString& path, const QString& script, const PageOptions& options) {
  QString html = QString::fromUtf8(kPageTemplate);
  // Only the title is escaped; the other texts go in as raw markup or code. The script comes last,
  // so placeholder-like text inside it stays as written.
  html.replace(QStringLiteral("%TITLE%"), options.title.toHtmlEscaped());
  html.replace(QStringLiteral("%BACKGROUND%"), options.background);
  html.replace(QStringLiteral("%HEAD%"), options.head);
  html.replace(QStringLiteral("%COMMANDS%"), options.commands ? QStringLiteral("true") : QStringLiteral("false"));
  html.replace(QStringLiteral("%SCRIPT%"), script);
  server.route(path, HttpResponse::ok(html.toUtf8(), "text/html; charset=utf-8")
                         .header("Cache-Control", "no-store"));
  server.route(QStringLiteral("/cmd"), [this](const HttpRequest& request) {
    // The number is an index into the queue. With three commands queued, from=1 returns the second
    // and third, and the page then asks for from=3, which returns an empty list. A missing or
    // malformed number counts as 0 and returns everything.
    const int from = request.query.queryItemValue(QStringLiteral("from")).toInt();
    QJsonArray list;
    for (int i = qMax(0, from); i < commands.size(); ++i) list.append(commands.at(i));
    return HttpResponse::json(QJsonDocument(list).toJson(QJsonDocument::Compact));
  });
}

void TestSite::command(const QString& script) { commands << script; }

QStringList logMessages(const QString& log) {
  static const QRegularExpression stamp(QStringLiteral("^\\[t=\\s*[0-9.]+\\] "));
  QStringList out;
  for (QString line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) out << line.remove(stamp);
  return out;
}

QStringList pageLines(const QString& log) {
  // The greedy group drops only the last parenthesis, the source and line: "js: corvellaDesktop
  // test: got (x) (page:12)" gives "got (x)". Lines of another form are left out.
  static const QRegularExpression line(QStringLiteral("^js: corvellaDesktop test: (.*) \\([^()]*:\\d+\\)$"));
  QStringList out;
  for (const QString& message : logMessages(log)) {
    const QRegularExpressionMatch m = line.match(message);
    if (m.hasMatch()) out << m.captured(1);
  }
  return out;
}

}  // namespace cvdtest
