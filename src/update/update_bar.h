#pragma once
// The two views of an update offer: a slim bar along the bottom of the main
// window, and the modal dialog of a mandatory update. They show fixed Russian
// texts and the offer's notes, always as plain text, and only emit signals;
// the window decides what the signals do.

#include <QDialog>
#include <QFrame>
#include <QString>

class QLabel;
class QPushButton;

namespace cvd {

// The text trimmed, cut before its first line feed, and trimmed again.
QString firstLine(const QString& text);

// The one style sheet both views install on themselves.
QString updateStyleSheet();

class UpdateBar : public QFrame {
  Q_OBJECT
 public:
  explicit UpdateBar(QWidget* parent = nullptr);

  void showOffer(const QString& version, const QString& notes, bool downloadOnly, bool canDismiss);
  void setBusy(bool busy);
  void showError(const QString& text);

 signals:
  void acceptRequested();
  void laterRequested();

 private:
  void repolishNotes();

  QLabel* titleLabel;
  QLabel* notesLabel;
  QPushButton* primaryButton;
  QPushButton* laterButton;
  QString firstNotesLine;
};

class UpdateDialog : public QDialog {
  Q_OBJECT
 public:
  UpdateDialog(const QString& version, const QString& notes, bool downloadOnly, QWidget* parent = nullptr);

  void setError(const QString& text);

 signals:
  void acceptRequested();
  void quitRequested();

 protected:
  // Escape and the title bar's close button ask to quit; the dialog stays
  // until its owner acts.
  void reject() override;

 private:
  QLabel* errorLabel;
};

}  // namespace cvd
