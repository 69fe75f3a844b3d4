#pragma once
// A web page that records every console line of every frame, as the page
// wrote it.

#include <QString>
#include <QStringList>
#include <QWebEnginePage>

namespace cvdtest {

class ConsolePage : public QWebEnginePage {
 public:
  ConsolePage(QWebEngineProfile* profile, QObject* parent, QStringList* sink)
      : QWebEnginePage(profile, parent), sink(sink) {}

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int,
                                const QString&) override {
    *sink << message;
  }

 private:
  QStringList* sink;
};

}  // namespace cvdtest
