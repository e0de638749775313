// Keeps the window library non-empty while its modules are being written.
namespace corvalen::ui {
int ui_anchor() { return 0; }
}  // namespace corvalen::ui
