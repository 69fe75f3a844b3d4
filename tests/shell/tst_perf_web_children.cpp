// The web engine's child processes as the performance monitor counts them.
// test-labels: browser
#include "shell/perf_monitor.h"
#include "support/test_env.h"
#include "support/webengine_sanitizer.h"

#include <QSignalSpy>
#include <QWebEngineView>

class TestPerfWebChildren : public QObject {
  Q_OBJECT
 private slots:
  // On Linux the web engine draws with a GPU thread inside the main process; its
  // children are zygotes, and the renderers they fork keep the zygote's command
  // line, so they count as zygotes too.
  void webEngineChildrenCountAsTheirKindsWithoutAGpuProcess() {
    cvd::PerfMonitor monitor;
    monitor.sample();
    QWebEngineView view;
    view.resize(400, 300);
    view.show();
    QSignalSpy loaded(&view, &QWebEngineView::loadFinished);
    view.setHtml("<html><body><p>perf</p></body></html>");
    QTRY_VERIFY_WITH_TIMEOUT(loaded.size() >= 1, 60000);
    QVERIFY(loaded.at(0).at(0).toBool());

    const cvd::PerfSnapshot s = monitor.sample();
    const QString line = cvd::formatPerfLine(s);
    QVERIFY2(s.processCount >= 3, qPrintable(line));
    QCOMPARE(s.byKind.value("main").count, 1);
    QVERIFY2(s.byKind.value("zygote").count >= 1, qPrintable(line));
    QVERIFY2(!s.byKind.contains("gpu"), qPrintable(line));
    QVERIFY2(!s.byKind.contains("child"), qPrintable(line));
    QVERIFY2(s.ramBytes > s.byKind.value("main").ramBytes, qPrintable(line));
  }
};

CVD_TEST_MAIN(TestPerfWebChildren)
#include "tst_perf_web_children.moc"
