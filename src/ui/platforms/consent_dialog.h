#pragma once
// Asks, after a platform login and before the first playlist read, whether the program may read
// that account's playlist data. The dialog stores nothing: it reports the answer by signals and
// its caller records it. Every consent wording comes from the consent texts, so the record's text
// hash covers exactly what was shown.
#include <QDialog>
#include <QString>

class QCheckBox;
class QCloseEvent;
class QPushButton;

namespace corvalen::ui {

inline constexpr int BUTTON_WIDTH = 140;

class ConsentDialog : public QDialog {
  Q_OBJECT

 public:
  ConsentDialog(const QString& platform, const QString& platform_label, QWidget* parent = nullptr,
                const QString& text_version = {});

  // The links line: the two page links (https addresses only, values escaped) and the hint.
  static QString links_html();

 Q_SIGNALS:
  void accepted_consent();
  void declined_consent();
  void rejected_explicitly();

 public Q_SLOTS:
  // Escape and the base close handling both end here.
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _sync_accept_enabled();
  void _on_accept();
  void _on_reject();
  // Marks the dialog answered; false when it already was.
  bool _end();

  QString _platform;
  QString _platform_label;
  QString _text_version;
  QCheckBox* _agree = nullptr;
  QPushButton* _btn_accept = nullptr;
  QPushButton* _btn_reject = nullptr;
  bool _ended = false;
};

}  // namespace corvalen::ui
