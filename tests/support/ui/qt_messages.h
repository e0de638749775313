#pragma once
// Qt's own warnings in window tests. A style sheet that Qt cannot read only warns ("Could not
// parse application stylesheet", "Could not parse stylesheet of object ...") and then styles
// nothing; these helpers turn such a warning into a failure.
#include <QString>
#include <QStringList>
#include <functional>

namespace corvalen::test {

// True for the warnings Qt gives for a style sheet it cannot read.
bool is_style_sheet_warning(const QString& message);

// Installs a process-wide Qt message handler that passes every message on to the previous handler
// and calls `on_sheet_warning` for each style-sheet warning. test_ui installs it with a gtest
// failure; the screenshot gallery with a failure of its own.
void install_style_sheet_guard(std::function<void(const QString& message)> on_sheet_warning);

// Collects every Qt message (of any type) while it lives, on top of the installed handler.
class QtMessageCapture {
 public:
  QtMessageCapture();
  ~QtMessageCapture();
  QtMessageCapture(const QtMessageCapture&) = delete;
  QtMessageCapture& operator=(const QtMessageCapture&) = delete;
  QStringList messages() const;
};

}  // namespace corvalen::test
