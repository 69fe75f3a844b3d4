/*
 * Builds both update views from code and restyles them through one shared style sheet keyed on
 * object names. In the bar, showOffer fills the labels, setBusy switches the buttons, and
 * showError borrows the notes label by renaming it, which a later showOffer undoes. The dialog
 * gets its texts once in the constructor, and afterwards only its error line changes. Clicks are
 * passed on as signals without altering either view, so the owner must call setBusy, showError or
 * setError to show progress.
 */
#include "update/update_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTextDocument>
#include <QVBoxLayout>

namespace cvd {
namespace {

const char kRestartAndUpdate[] = "Перезапустить и обновить";
const char kDownload[] = "Скачать";

QLabel* plainLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

// Example: "\n Fix A \r\nFix B" trims to "Fix A \r\nFix B", is cut before the line feed, and the
// second trim drops the space and carriage return, leaving "Fix A". Empty text has no line feed
// and stays empty.
QString firstLine(const QString& text) {
  const QString trimmed = text.trimmed();
  const qsizetype lineFeed = trimmed.indexOf(QLatin1Char('\n'));
  return (lineFeed < 0 ? trimmed : trimmed.left(lineFeed)).trimmed();
}

// The # selectors match object names set in this file, so a renamed widget silently loses its
// look. They outrank the plain QLabel and QPushButton rules: UpdateTitle sets only the weight and
// keeps the QLabel colour.
QString updateStyleSheet() {
  return QStringLiteral(
      "#UpdateBar { background: #111318; border-top: 1px solid #262a33; }"
      "#UpdateDialog { background: #111318; }"
      "QLabel { color: #e6e6e6; }"
      "#UpdateTitle { font-weight: 600; }"
      "#UpdateNotes { color: #9aa4b2; }"
      "#UpdateError { color: #f87171; }"
      "QPushButton { color: #e6e6e6; background: transparent; border: 1px solid #333844; border-radius: 6px; "
      "padding: 5px 14px; }"
      "QPushButton:hover { background: #262a33; }"
      "QPushButton:disabled { color: #6b7280; }"
      "QPushButton#UpdatePrimary { color: #ffffff; background: #3b82f6; border-color: #3b82f6; }"
      "QPushButton#UpdatePrimary:hover { background: #2563eb; border-color: #2563eb; }"
      "QPushButton#UpdatePrimary:disabled { background: #1e3a8a; border-color: #1e3a8a; color: #9aa4b2; }");
}

UpdateBar::UpdateBar(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("UpdateBar"));
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(updateStyleSheet());
  setFixedHeight(44);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 0, 10, 0);
  row->setSpacing(12);

  // The notes come from the network: shown as plain text, never as markup.
  titleLabel = plainLabel(this);
  titleLabel->setObjectName(QStringLiteral("UpdateTitle"));
  notesLabel = plainLabel(this);
  notesLabel->setObjectName(QStringLiteral("UpdateNotes"));
  notesLabel->setMinimumWidth(0);
  // Ignored drops the label's size hint, so a long line is clipped instead of widening the window
  // or squeezing the buttons.
  notesLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  primaryButton = new QPushButton(this);
  primaryButton->setObjectName(QStringLiteral("UpdatePrimary"));
  laterButton = new QPushButton(QStringLiteral("Позже"), this);
  primaryButton->setCursor(Qt::PointingHandCursor);
  laterButton->setCursor(Qt::PointingHandCursor);

  row->addWidget(titleLabel, 0);
  // The only stretch factor above 0: the notes take the spare width and the buttons stay at the
  // right edge.
  row->addWidget(notesLabel, 1);
  row->addWidget(primaryButton, 0);
  row->addWidget(laterButton, 0);
  connect(primaryButton, &QPushButton::clicked, this, &UpdateBar::acceptRequested);
  connect(laterButton, &QPushButton::clicked, this, &UpdateBar::laterRequested);
}

// May be called again for a newer offer: it resets the texts, the error colour and the disabled
// buttons left by earlier calls.
void UpdateBar::showOffer(const QString& version, const QString& notes, bool downloadOnly, bool canDismiss) {
  titleLabel->setText(QStringLiteral("Доступна версия %1").arg(version));
  firstNotesLine = firstLine(notes);
  notesLabel->setObjectName(QStringLiteral("UpdateNotes"));
  notesLabel->setText(firstNotesLine);
  // A tool tip would read markup as rich text: the notes go in already escaped.
  const QString whole = notes.trimmed();
  // WhiteSpaceNormal lets long lines wrap in the tip; empty notes clear a tip left by an earlier
  // offer.
  notesLabel->setToolTip(whole.isEmpty() ? QString() : Qt::convertFromPlainText(whole, Qt::WhiteSpaceNormal));
  primaryButton->setText(QString::fromUtf8(downloadOnly ? kDownload : kRestartAndUpdate));
  laterButton->setVisible(canDismiss);
  setBusy(false);
  repolishNotes();
}

void UpdateBar::setBusy(bool busy) {
  primaryButton->setEnabled(!busy);
  laterButton->setEnabled(!busy);
}

// Replaces the notes text until the next showOffer and enables the buttons again, so the user can
// retry or dismiss.
void UpdateBar::showError(const QString& text) {
  notesLabel->setObjectName(QStringLiteral("UpdateError"));
  notesLabel->setText(text);
  repolishNotes();
  setBusy(false);
}

// Qt matches #name selectors when a widget is polished, so a new object name has no visible effect
// until the style is removed and applied again. Call this after setObjectName.
void UpdateBar::repolishNotes() {
  style()->unpolish(notesLabel);
  style()->polish(notesLabel);
}

UpdateDialog::UpdateDialog(const QString& version, const QString& notes, bool downloadOnly, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("UpdateDialog"));
  setWindowTitle(QStringLiteral("Обновление Corvella"));
  setStyleSheet(updateStyleSheet());
  setModal(true);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 18);
  column->setSpacing(10);

  QLabel* title = plainLabel(this);
  title->setObjectName(QStringLiteral("UpdateTitle"));
  title->setText(QStringLiteral("Требуется обновление до версии %1").arg(version));
  column->addWidget(title);
  QLabel* body = plainLabel(this);
  body->setWordWrap(true);
  body->setText(downloadOnly
                    ? QStringLiteral("Эта версия больше не поддерживается. Скачайте новую версию и установите её.")
                    : QStringLiteral("Эта версия больше не поддерживается. Приложение перезапустится и установит обновление."));
  column->addWidget(body);
  const QString trimmedNotes = notes.trimmed();
  // Without notes no label is added, which avoids an empty row and its spacing.
  if (!trimmedNotes.isEmpty()) {
    QLabel* notesLabel = plainLabel(this);
    notesLabel->setObjectName(QStringLiteral("UpdateNotes"));
    notesLabel->setWordWrap(true);
    notesLabel->setText(trimmedNotes);
    column->addWidget(notesLabel);
  }
  errorLabel = plainLabel(this);
  errorLabel->setObjectName(QStringLiteral("UpdateError"));
  errorLabel->setWordWrap(true);
  errorLabel->hide();
  column->addWidget(errorLabel);

  column->addSpacing(6);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* quit = new QPushButton(QStringLiteral("Выйти"), this);
  auto* primary = new QPushButton(QString::fromUtf8(downloadOnly ? kDownload : kRestartAndUpdate), this);
  primary->setObjectName(QStringLiteral("UpdatePrimary"));
  // Enter triggers the update, not the quit button.
  primary->setDefault(true);
  buttons->addWidget(quit);
  buttons->addWidget(primary);
  column->addLayout(buttons);
  connect(quit, &QPushButton::clicked, this, &UpdateDialog::quitRequested);
  connect(primary, &QPushButton::clicked, this, &UpdateDialog::acceptRequested);
  setMinimumWidth(460);
}

// QDialog::reject is not called, so nothing is hidden and no result is set. An owner that wants to
// close the dialog must use another way, since calling reject() only emits the signal again.
void UpdateDialog::reject() { emit quitRequested(); }

// Empty text hides the line again, so the same call both shows and clears an error.
void UpdateDialog::setError(const QString& text) {
  errorLabel->setText(text);
  errorLabel->setVisible(!text.isEmpty());
}

}  // namespace cvd
