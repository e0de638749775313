/*
 * Prints the build's identity, shows recent log lines and test-starts the two platform services.
 * The service check takes the services one after the other: it starts one while a watcher thread
 * waits for Ctrl-C, prints the result and stops the service before the next. The result lines are
 * also collected for an optional file written at the end.
 */
#include "cli/diagnostic_commands.h"

#include "contracts/build_channel.h"
#include "base/logging_setup.h"
#include "base/version.h"
#include "providers/platform/local_service.h"
#include "providers/platform/redact.h"
#include "util/errors.h"
#include "util/fs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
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
  // Limits the 64-bit count before narrowing it: 4294967297 becomes 2147483647, where a bare cast
  // would give 1.
  const int n =
      static_cast<int>(std::clamp<int64_t>(args.n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  const QStringList lines = recent_lines(std::nullopt, n, args.level);
  const QString file = fs::from_path(default_log_dir() / LOG_FILE_NAME);
  // The count is the number of lines found, which can be lower than the number asked for.
  print(QStringLiteral("# %1 (%2 行 %3+)").arg(file, QString::number(lines.size()), args.level));
  print(lines.join('\n'));
  return EXIT_OK;
}

int cmd_service_check(const Args& args) {
  setup_logging();
  // Both managers exist before either starts; each is stopped before the next one is tried.
  providers::platform::LocalApiService netease;
  providers::platform::QQApiService qq;
  QStringList lines;
  int failures = 0;
  for (providers::platform::LocalApiService* service :
       std::initializer_list<providers::platform::LocalApiService*>{&netease, &qq}) {
    // A signal that came between two services ends the run before another server is started.
    check_interrupted();
    bool ok = false;
    QString text;
    {
      // Ctrl-C ends the wait for a starting server at once: stop() may come from any thread.
      std::atomic<bool> done{false};
      // ensure_running blocks this thread, so a second one looks for the signal every 50 ms.
      std::thread watcher([&] {
        while (!done.load()) {
          if (interrupted()) {
            service->stop();
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
      // A std::exception becomes a FAIL line and the code still reaches the join; destroying an
      // unjoined thread would end the process.
      try {
        std::tie(ok, text) = service->ensure_running(QString(), SERVICE_CHECK_TIMEOUT_S);
      } catch (const std::exception& e) {
        ok = false;
        text = error_type_name(e) + QStringLiteral(": ") + providers::platform::redact(error_message(e));
      }
      done.store(true);
      watcher.join();
    }
    // The signal may arrive after the watcher's last look, so the service is stopped here too,
    // before the throw skips the stop at the end of the loop.
    if (interrupted()) {
      service->stop();
      check_interrupted();
    }
    const QString line = QStringLiteral("[") + (ok ? QStringLiteral("OK") : QStringLiteral("FAIL")) +
                         QStringLiteral("] ") + service->label() + QStringLiteral(": ") + text;
    print(line);
    lines << line;
    if (!ok) ++failures;
    service->stop();
  }
  // A cancelled run never gets here and writes no file. A failed write is reported but leaves the
  // exit code to the services.
  if (!args.out.isEmpty()) {
    try {
      fs::write_file_atomic(fs::to_path(args.out), (lines.join('\n') + '\n').toStdString());
    } catch (const std::system_error& e) {
      print(QStringLiteral("写结果文件失败: ") + error_message(e));
    }
  }
  return failures == 0 ? EXIT_OK : EXIT_FAILED;
}

void register_diagnostic_commands(Parser& parser) {
  parser.add_command(Rank::SERVICE_CHECK, "service-check", "内置平台服务自检（启动并探活）",
                     [](Parser& p, CLI::App& cmd) {
                       p.add_text(cmd, "--out", &Args::out, "把结果同时写到文件（无控制台排查用）");
                       p.set_function(cmd, &cmd_service_check);
                     });
  parser.add_command(Rank::VERSION, "version", "打印版本与构建号",
                     [](Parser& p, CLI::App& cmd) { p.set_function(cmd, &cmd_version); });
  parser.add_command(Rank::LOGS, "logs", "打印最近日志", [](Parser& p, CLI::App& cmd) {
    // The defaults come from here; Args itself starts with 0 and an empty level.
    p.add_int(cmd, "-n", &Args::n, "最多打印的行数", 50);
    p.add_text(cmd, "--level", &Args::level, "最低级别：DEBUG、INFO、WARNING、ERROR 或 CRITICAL",
               QStringLiteral("ERROR"));
    p.set_function(cmd, &cmd_logs);
  });
}

}  // namespace corvalen::cli
