// test-labels: gl
#include "support/test_env.h"
#include "update/update_bar.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextDocument>

namespace {

QLabel* labelNamed(QWidget* w, const QString& name) {
  for (QLabel* l : w->findChildren<QLabel*>())
    if (l->objectName() == name) return l;
  return nullptr;
}

QPushButton* buttonWithText(QWidget* w, const QString& text) {
  for (QPushButton* b : w->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// What a tool tip shows once its text has been laid out.
QString shownToolTip(const QString& toolTip) {
  if (!Qt::mightBeRichText(toolTip)) return toolTip;
  QTextDocument doc;
  doc.setHtml(toolTip);
  return doc.toPlainText();
}

QColor textColour(QLabel* label) {
  label->ensurePolished();
  return label->palette().color(QPalette::WindowText);
}

const QString kRestart = QString::fromUtf8("Перезапустить и обновить");
const QString kDownload = QString::fromUtf8("Скачать");
const QString kLater = QString::fromUtf8("Позже");

}  // namespace

class TestUpdateBar : public QObject {
  Q_OBJECT
 private slots:
  void firstLines_data() {
    QTest::addColumn<QString>("notes");
    QTest::addColumn<QString>("first");
    QTest::newRow("two lines with blanks") << "  Новый плеер  \n  вторая строка " << QString::fromUtf8("Новый плеер");
    QTest::newRow("leading blank lines") << "\n\n  первая\nвторая" << QString::fromUtf8("первая");
    QTest::newRow("carriage return") << "one\r\ntwo" << "one";
    QTest::newRow("one line") << "just this" << "just this";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("only blanks") << " \n \t" << "";
  }
  void firstLines() {
    QFETCH(QString, notes);
    QFETCH(QString, first);
    QCOMPARE(cvd::firstLine(notes), first);
  }

  void barShowsTheOffer_data() {
    QTest::addColumn<bool>("downloadOnly");
    QTest::addColumn<bool>("canDismiss");
    QTest::newRow("install, dismissable") << false << true;
    QTest::newRow("install, mandatory") << false << false;
    QTest::newRow("download, dismissable") << true << true;
    QTest::newRow("download, mandatory") << true << false;
  }
  void barShowsTheOffer() {
    QFETCH(bool, downloadOnly);
    QFETCH(bool, canDismiss);
    cvd::UpdateBar bar;
    QCOMPARE(bar.objectName(), QStringLiteral("UpdateBar"));
    QCOMPARE(bar.height(), 44);
    QCOMPARE(bar.minimumHeight(), 44);
    QCOMPARE(bar.maximumHeight(), 44);
    // A first offer that hides "Позже", then the one under test.
    bar.showOffer("9.9.9", "x", false, false);
    const QString notes = "  Исправлено воспроизведение\nвторая строка\n";
    bar.showOffer("0.2.0", notes, downloadOnly, canDismiss);
    QCOMPARE(labelNamed(&bar, "UpdateTitle")->text(), QString::fromUtf8("Доступна версия 0.2.0"));
    QLabel* notesLabel = labelNamed(&bar, "UpdateNotes");
    QVERIFY(notesLabel);
    QCOMPARE(notesLabel->text(), QString::fromUtf8("Исправлено воспроизведение"));
    QCOMPARE(shownToolTip(notesLabel->toolTip()), notes.trimmed());
    QCOMPARE(notesLabel->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
    QPushButton* primary = bar.findChild<QPushButton*>("UpdatePrimary");
    QCOMPARE(primary->text(), downloadOnly ? kDownload : kRestart);
    QPushButton* later = buttonWithText(&bar, kLater);
    QVERIFY(later);
    QCOMPARE(later->isHidden(), !canDismiss);
    QCOMPARE(primary->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(later->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(!bar.isVisible());  // showing is the window's business

    QSignalSpy accepted(&bar, &cvd::UpdateBar::acceptRequested);
    QSignalSpy later_(&bar, &cvd::UpdateBar::laterRequested);
    primary->click();
    later->click();
    QCOMPARE(accepted.count(), 1);
    QCOMPARE(later_.count(), 1);
  }

  void errorsAndBusyState() {
    cvd::UpdateBar bar;
    bar.showOffer("0.2.0", "notes", false, true);
    QPushButton* primary = bar.findChild<QPushButton*>("UpdatePrimary");
    QPushButton* later = buttonWithText(&bar, kLater);
    const QColor grey = textColour(labelNamed(&bar, "UpdateNotes"));
    QCOMPARE(grey, QColor("#9aa4b2"));
    bar.setBusy(true);
    QVERIFY(!primary->isEnabled() && !later->isEnabled());
    const QString failure = QString::fromUtf8("Файл обновления не прошёл проверку — скачаем его заново.");
    bar.showError(failure);
    QVERIFY(primary->isEnabled() && later->isEnabled());
    QLabel* error = labelNamed(&bar, "UpdateError");
    QVERIFY(error);
    QCOMPARE(error->text(), failure);
    QCOMPARE(textColour(error), QColor("#f87171"));
    QCOMPARE(shownToolTip(error->toolTip()), QStringLiteral("notes"));
    bar.showOffer("0.2.1", "again", false, true);
    QLabel* notesLabel = labelNamed(&bar, "UpdateNotes");
    QVERIFY(notesLabel && !labelNamed(&bar, "UpdateError"));
    QCOMPARE(textColour(notesLabel), grey);
    bar.showOffer("0.2.1", "", false, true);
    QCOMPARE(labelNamed(&bar, "UpdateNotes")->text(), QString());
  }

  void markupFromTheNetworkStaysText() {
    const QString notes = "<b>bold</b> <img src=\"file:///etc/passwd\"> &amp;\n<a href=\"https://x.example\">link</a>";
    cvd::UpdateBar bar;
    bar.showOffer("0.2.0", notes, false, true);
    QLabel* notesLabel = labelNamed(&bar, "UpdateNotes");
    QCOMPARE(notesLabel->textFormat(), Qt::PlainText);
    QCOMPARE(notesLabel->text(), QStringLiteral("<b>bold</b> <img src=\"file:///etc/passwd\"> &amp;"));
    QCOMPARE(shownToolTip(notesLabel->toolTip()), notes);
    QCOMPARE(labelNamed(&bar, "UpdateTitle")->textFormat(), Qt::PlainText);

    cvd::UpdateDialog dialog("0.3.0", "  " + notes + "  ", false);
    QLabel* dialogNotes = labelNamed(&dialog, "UpdateNotes");
    QVERIFY(dialogNotes);
    QCOMPARE(dialogNotes->textFormat(), Qt::PlainText);
    QCOMPARE(dialogNotes->text(), notes);
    QVERIFY(dialogNotes->wordWrap());
  }

  void theDialogOffersUpdateOrQuit_data() {
    QTest::addColumn<bool>("downloadOnly");
    QTest::newRow("restart and install") << false;
    QTest::newRow("download") << true;
  }
  void theDialogOffersUpdateOrQuit() {
    QFETCH(bool, downloadOnly);
    cvd::UpdateDialog dialog("0.3.0", "", downloadOnly);
    QCOMPARE(dialog.objectName(), QStringLiteral("UpdateDialog"));
    QCOMPARE(dialog.windowTitle(), QString::fromUtf8("Обновление Corvella"));
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.minimumWidth(), 460);
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    QCOMPARE(labelNamed(&dialog, "UpdateTitle")->text(), QString::fromUtf8("Требуется обновление до версии 0.3.0"));
    QVERIFY(!labelNamed(&dialog, "UpdateNotes"));
    const QString body = downloadOnly
                             ? QString::fromUtf8("Эта версия больше не поддерживается. Скачайте новую версию и установите её.")
                             : QString::fromUtf8("Эта версия больше не поддерживается. Приложение перезапустится и установит обновление.");
    bool found = false;
    for (QLabel* l : dialog.findChildren<QLabel*>()) found = found || (l->text() == body && l->wordWrap());
    QVERIFY(found);
    QPushButton* primary = dialog.findChild<QPushButton*>("UpdatePrimary");
    QCOMPARE(primary->text(), downloadOnly ? kDownload : kRestart);
    QVERIFY(primary->isDefault());
    QPushButton* quit = buttonWithText(&dialog, QString::fromUtf8("Выйти"));
    QVERIFY(quit);

    QLabel* error = labelNamed(&dialog, "UpdateError");
    QVERIFY(error && error->isHidden());
    dialog.setError("broken");
    QVERIFY(!error->isHidden());
    QCOMPARE(error->text(), QStringLiteral("broken"));
    dialog.setError("");
    QVERIFY(error->isHidden());

    QSignalSpy accepted(&dialog, &cvd::UpdateDialog::acceptRequested);
    QSignalSpy quitting(&dialog, &cvd::UpdateDialog::quitRequested);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QCOMPARE(quitting.count(), 1);
    QVERIFY(dialog.isVisible());
    QTest::keyClick(&dialog, Qt::Key_Return);
    QCOMPARE(accepted.count(), 1);
    QVERIFY(dialog.isVisible());
    quit->click();
    QCOMPARE(quitting.count(), 2);
    QCOMPARE(accepted.count(), 1);
    QVERIFY(dialog.isVisible());
  }
};

CVD_TEST_MAIN(TestUpdateBar)
#include "tst_update_bar.moc"
