#include "cli/diagnostic_commands.h"

#include "contracts/build_channel.h"
#include "base/logging_setup.h"
#include "base/version.h"
#include "util/fs.h"

#include <algorithm>
#include <limits>

namespace corvalen::cli {

int cmd_version(const Args&) {
  print(QStringLiteral("corvalen ") + QString::fromUtf8(version));
  print(QStringLiteral("build_id ") + build_id());
  print(QStringLiteral("build_channel ") + contracts::build_channel_value(contracts::resolve_build_channel()));
  print(QStringLiteral("platform ") + platform_tag());
  print(QStringLiteral("frozen ") + (is_frozen() ? QStringLiteral("yes") : QStringLiteral("no")));
  return EXIT_OK;
}

int cmd_logs(const Args& args) {
  const int n =
      static_cast<int>(std::clamp<int64_t>(args.n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  const QStringList lines = recent_lines(std::nullopt, n, args.level);
  const QString file = fs::from_path(default_log_dir() / LOG_FILE_NAME);
  print(QStringLiteral("# %1 (%2 行 %3+)").arg(file, QString::number(lines.size()), args.level));
  print(lines.join('\n'));
  return EXIT_OK;
}

void register_diagnostic_commands(Parser& parser) {
  parser.add_command(Rank::VERSION, "version", "打印版本与构建号",
                     [](Parser& p, CLI::App& cmd) { p.set_function(cmd, &cmd_version); });
  parser.add_command(Rank::LOGS, "logs", "打印最近日志", [](Parser& p, CLI::App& cmd) {
    p.add_int(cmd, "-n", &Args::n, {}, 50);
    p.add_text(cmd, "--level", &Args::level, {}, QStringLiteral("ERROR"));
    p.set_function(cmd, &cmd_logs);
  });
}

}  // namespace corvalen::cli
