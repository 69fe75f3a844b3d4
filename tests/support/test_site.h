#pragma once
// A website for the program's web mode, served by the test HTTP server on
// 127.0.0.1. Each page's script talks to window.corvellaDesktop and prints
// what it does and hears on the console as "corvellaDesktop test: <text>",
// which the program's console filter writes into its log; pageLines reads
// those lines back. A page can also take orders while it runs: it polls the
// server, and every piece of script the test queues with command() runs in it.

#include "support/http_server.h"

#include <QString>
#include <QStringList>
#include <QUrl>

namespace cvdtest {

struct PageOptions {
  QString title = QStringLiteral("Test site");
  QString background = QStringLiteral("#ffffff");
  bool commands = false;  // poll the server for the test's commands
  QString head;           // more markup for <head>
};

class TestSite {
 public:
  TestSite() = default;

  HttpServer& http() { return server; }
  QUrl url(const QString& pathAndQuery) const { return server.url(pathAndQuery); }

  // A page at path whose script runs once the bridge is ready, inside an
  // async function with these in scope:
  //   cd               window.corvellaDesktop
  //   out(text)        a line for the log
  //   sleep(ms)        a promise that settles after ms
  //   waitEvent(type, [pred])  the next player event of that type (that pred accepts)
  //   events(type)     the events of that type heard so far
  // Every player event is also printed as "event <JSON>" (keys in order).
  // "DONE" is printed when the script has returned, "error <text>" when it threw.
  // Without the bridge the page prints "no bridge" instead.
  void page(const QString& path, const QString& script, const PageOptions& options = {});
  // Queues script for every page that polls; each runs it once.
  void command(const QString& script);
  // Forgets the queued commands, for a new run of the program.
  void clearCommands() { commands.clear(); }

 private:
  HttpServer server;
  QStringList commands;
};

// The page lines of a program log, in order: the text after
// "corvellaDesktop test: ", without the console line's source suffix.
QStringList pageLines(const QString& log);

// The log's lines without their "[t=...] " stamps.
QStringList logMessages(const QString& log);

}  // namespace cvdtest
