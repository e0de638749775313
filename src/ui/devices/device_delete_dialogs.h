#pragma once
// The questions asked before a device playlist, or its song files, is deleted, and the size text
// they use. Each builds its window, runs it modally and returns the answer (true only for Yes; a
// choice text, or absent when cancelled); none reads or writes anything. Boxes run through the
// injected dialogs interface and show their texts as plain text. Interface thread only.
#include <QDialog>
#include <QString>
#include <cstdint>
#include <optional>

class QPushButton;
class QRadioButton;
class QWidget;

namespace corvalen::ui {

// 1024-based with the units B, KB, MB, GB (GB the largest); one decimal above bytes.
QString format_size(int64_t num_bytes);

// What to do with a playlist's parked songs when its record goes: keep them parked or make them
// visible again. The delete button stays disabled until one of the two is picked.
class ParkedChoiceDialog : public QDialog {
  Q_OBJECT

 public:
  static inline const QString KEEP = QStringLiteral("keep");
  static inline const QString RESTORE = QStringLiteral("restore");

  ParkedChoiceDialog(const QString& name, int64_t restorable, int64_t shared = 0, QWidget* parent = nullptr);

  std::optional<QString> choice;
  QRadioButton* keep_radio = nullptr;
  QRadioButton* restore_radio = nullptr;
  QPushButton* cancel_button = nullptr;
  QPushButton* delete_button = nullptr;

 private:
  void _sync_delete_enabled();
  void _accept_choice();
};

// "keep", "restore", or absent when the dialog was cancelled or closed.
std::optional<QString> ask_parked_choice(QWidget* parent, const QString& name, int64_t restorable, int64_t shared = 0);

// A Yes/No question with No as the default, so that Enter answers No; true only for Yes.
bool _ask(QWidget* parent, const QString& title, const QString& text);

bool confirm_delete_record(QWidget* parent, const QString& name, int64_t shared_parked = 0);
bool confirm_delete_files(QWidget* parent, const QString& name, int64_t count, const QString& size_text, int64_t shared,
                          int64_t unmanaged);
bool confirm_delete_no_files(QWidget* parent, const QString& name, int64_t shared, int64_t unmanaged);
bool confirm_blocked_record(QWidget* parent, const QString& name, const QString& reason);

}  // namespace corvalen::ui
