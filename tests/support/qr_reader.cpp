/*
 * Runs zbarimg on the picture and returns its trimmed raw output, taking any non-zero exit code as
 * no result.
 */
#include "support/qr_reader.h"

#include "support/run_program.h"

namespace corvalen::test {

std::optional<QString> read_qr_code(const QString& png_file) {
  RunOptions options;
  options.args = {"--raw", "-q", png_file.toStdString()};
  options.program = ZBARIMG;
  const RunResult run = run_program(options);
  if (run.exit_code != 0) return std::nullopt;
  return run.out_text().trimmed();
}

}  // namespace corvalen::test
