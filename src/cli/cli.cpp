#include "cli/cli.h"

#include "cli/device_commands.h"
#include "cli/diagnostic_commands.h"
#include "cli/doctor_command.h"
#include "cli/library_commands.h"
#include "cli/sync_commands.h"
#include "base/logging_setup.h"
#include "base/paths.h"
#include "devices/discovery.h"
#include "providers/platform/redact.h"
#include "util/errors.h"
#include "util/process.h"
#include "util/text.h"

#include <QByteArray>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>

namespace corvalen::cli {
namespace {

// Every command module, one line each; the ranks, not this order, place the commands.
constexpr void (*COMMAND_GROUPS[])(Parser&) = {
    &register_diagnostic_commands, &register_device_commands, &register_doctor_commands,
    &register_library_commands,    &register_sync_commands,
};

void write_text(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void write_line(std::FILE* stream, const QString& line) {
  const QByteArray b = (line + '\n').toUtf8();
  std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), stream);
  std::fflush(stream);
}

// Whole numbers as people type them: blanks around, an optional sign, decimal digits of any
// script, single "_" between digits. A leading 0 is no octal mark and "0x" no hex one.
std::optional<int64_t> parse_whole_number(const std::string& raw) {
  const QString s = text::strip(QString::fromUtf8(raw));
  const QList<uint> cps = s.toUcs4();
  qsizetype i = 0;
  bool negative = false;
  if (i < cps.size() && (cps[i] == '+' || cps[i] == '-')) negative = cps[i++] == '-';
  if (i >= cps.size()) return std::nullopt;
  __int128 value = 0;
  bool last_digit = false;
  for (; i < cps.size(); ++i) {
    const char32_t c = static_cast<char32_t>(cps[i]);
    if (c == '_') {
      if (!last_digit) return std::nullopt;
      last_digit = false;
      continue;
    }
    const int d = QChar::digitValue(c);
    if (d < 0 || QChar::category(c) != QChar::Number_DecimalDigit) return std::nullopt;
    value = value * 10 + d;
    if (value > static_cast<__int128>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    last_digit = true;
  }
  if (!last_digit) return std::nullopt;
  if (negative) value = -value;
  if (value > std::numeric_limits<int64_t>::max() || value < std::numeric_limits<int64_t>::min()) return std::nullopt;
  return static_cast<int64_t>(value);
}

void note_non_utf8(const std::string& raw, QStringList& non_utf8) {
  if (!text::is_valid_utf8(raw)) non_utf8.push_back(text::escape_invalid_utf8(raw));
}

// The bytes of the current folder's path: the shell's $PWD when it names the same folder (it
// keeps the links the user went through), else the kernel's answer.
std::string current_folder() {
  struct stat here {
  }, pwd_st{};
  const char* pwd = std::getenv("PWD");
  if (pwd && pwd[0] == '/' && ::stat(".", &here) == 0 && ::stat(pwd, &pwd_st) == 0 && here.st_dev == pwd_st.st_dev &&
      here.st_ino == pwd_st.st_ino) {
    return pwd;
  }
  std::error_code ec;
  return std::filesystem::current_path(ec).native();
}

// The one-line reason of a usage error. A command that needs a subcommand and got none (or a
// word that is none of them) names its subcommands, so that the user sees what to type.
std::string usage_reason(const CLI::App& cmd, const CLI::ParseError& e) {
  if (cmd.get_require_subcommand_min() == 0 || !cmd.get_subcommands().empty()) return e.what();
  std::string names;
  for (const CLI::App* sub : cmd.get_subcommands([](const CLI::App*) { return true; }))
    names += (names.empty() ? "" : ", ") + sub->get_name();
  const std::vector<std::string> rest = cmd.remaining();
  if (!rest.empty() && rest.front().rfind('-', 0) != 0)
    return "invalid choice: '" + rest.front() + "' (choose from " + names + ")";
  return "A subcommand is required (choose from " + names + ")";
}

// The deepest command that the parse reached, and its name as typed after the program name.
const CLI::App* affected_command(const CLI::App& top, std::string& name) {
  const CLI::App* app = &top;
  name = top.get_name();
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
    name += " " + app->get_name();
  }
}

// The signals that end a command as Ctrl-C does: the terminal's interrupt, a polite kill
// (SIGTERM, as from `kill` or a service manager) and a closed terminal (SIGHUP). Each stops the
// command at its next safe point, so a sync still saves what landed.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_stop_signal{0};  // the first stop signal received, 0 for none
std::atomic<int> g_presses{0};

extern "C" void on_stop_signal(int sig) {
  if (g_presses.fetch_add(1) >= 1) {
    // A second one: the command did not stop at a safe point; end the process as the sender
    // expects. Servers we started lead their own process groups, so the terminal's signal does
    // not reach them: they go first.
    process::kill_live_children_now();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    std::raise(sig);
    return;
  }
  g_stop_signal.store(sig);
}

// The stop signals are caught only while a command runs; parsing keeps the default behaviour.
class InterruptScope {
 public:
  InterruptScope() {
    g_stop_signal.store(0);
    g_presses.store(0);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : STOP_SIGNALS) sigaddset(&sa.sa_mask, sig);  // one handler runs at a time
    sa.sa_flags = 0;  // no SA_RESTART: a blocking read returns, so the command can notice
    for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) sigaction(STOP_SIGNALS[i], &sa, &previous_[i]);
  }
  ~InterruptScope() {
    for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) sigaction(STOP_SIGNALS[i], &previous_[i], nullptr);
  }

 private:
  struct sigaction previous_[std::size(STOP_SIGNALS)]{};
};

// The exit status of a command stopped by a signal: 130 for Ctrl-C, 143 for SIGTERM, 129 for
// SIGHUP, as a shell reports a process that the signal ended.
int interrupted_exit_code() {
  const int sig = g_stop_signal.load();
  return sig == 0 ? EXIT_INTERRUPTED : 128 + sig;
}

bool is_cancelled_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const CancelledError&) {
    return true;
  } catch (...) {
    return false;
  }
}

QString message_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return error_message(ex);
  } catch (...) {
    return {};
  }
}

}  // namespace

Parser::Parser() : app_("Corvalen | 把歌单送进游泳耳机 CLI", "corvalen") {
  app_.set_help_flag("-h,--help", "显示帮助并退出");
  app_.require_subcommand(1);
}

void Parser::add_command(Rank rank, const std::string& name, const std::string& help, Define define) {
  pending_.push_back({rank, name, help, std::move(define)});
}

CLI::App& Parser::add_subcommand(CLI::App& parent, const std::string& name, const std::string& help,
                                 QString Args::*choice) {
  CLI::App* sub = parent.add_subcommand(name, help);
  sub->set_help_flag("-h,--help", "显示帮助并退出");
  if (choice) choices_[&parent] = choice;
  return *sub;
}

void Parser::set_function(CLI::App& leaf, CommandFn fn) { functions_[&leaf] = std::move(fn); }

CLI::Option* Parser::add_text(CLI::App& cmd, const std::string& name, QString Args::*field, const std::string& help,
                              const QString& def) {
  QString* target = &(args_.*field);
  QStringList* non_utf8 = &args_.non_utf8;
  auto* opt = cmd.add_option_function<std::string>(
      name,
      [target, non_utf8](const std::string& v) {
        note_non_utf8(v, *non_utf8);
        *target = QString::fromUtf8(v);
      },
      help);
  if (name.rfind('-', 0) == 0) {
    if (!def.isEmpty()) opt->default_str(def.toStdString());
    defaults_.push_back({&cmd, opt, [target, def] { *target = def; }});
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // a repeated option: the last one counts
  } else {
    opt->required();
  }
  return opt;
}

CLI::Option* Parser::add_texts(CLI::App& cmd, const std::string& name, QStringList Args::*field,
                               const std::string& help) {
  QStringList* target = &(args_.*field);
  QStringList* non_utf8 = &args_.non_utf8;
  auto* opt = cmd.add_option_function<std::vector<std::string>>(
      name,
      [target, non_utf8](const std::vector<std::string>& vs) {
        target->clear();
        for (const auto& v : vs) {
          note_non_utf8(v, *non_utf8);
          target->push_back(QString::fromUtf8(v));
        }
      },
      help);
  if (name.rfind('-', 0) != 0) opt->required();
  return opt;
}

CLI::Option* Parser::add_int(CLI::App& cmd, const std::string& name, int64_t Args::*field, const std::string& help,
                             int64_t def) {
  int64_t* target = &(args_.*field);
  auto* opt = cmd.add_option_function<std::string>(
      name,
      [target, name](const std::string& v) {
        auto n = parse_whole_number(v);
        if (!n) throw CLI::ValidationError("argument " + name + ": invalid int value: '" + v + "'");
        *target = *n;
      },
      help);
  opt->type_name("INT");
  if (name.rfind('-', 0) == 0) {
    opt->default_str(std::to_string(def));
    defaults_.push_back({&cmd, opt, [target, def] { *target = def; }});
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  } else {
    opt->required();
  }
  return opt;
}

CLI::Option* Parser::add_flag(CLI::App& cmd, const std::string& name, bool Args::*field, const std::string& help) {
  return cmd.add_flag(name, args_.*field, help);
}

void Parser::finish() {
  if (finished_) return;
  finished_ = true;
  std::stable_sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
    return static_cast<int>(a.rank) < static_cast<int>(b.rank);
  });
  for (auto& p : pending_) {
    CLI::App& cmd = add_subcommand(app_, p.name, p.help);
    if (p.define) p.define(*this, cmd);
  }
}

std::optional<int> Parser::parse(const std::vector<std::string>& argv) {
  finish();
  std::vector<const char*> c_argv{"corvalen"};
  for (const auto& a : argv) c_argv.push_back(a.c_str());
  try {
    app_.parse(static_cast<int>(c_argv.size()), c_argv.data());
  } catch (const CLI::CallForHelp&) {
    write_text(stdout, app_.help());
    return EXIT_OK;
  } catch (const CLI::CallForAllHelp&) {
    write_text(stdout, app_.help("", CLI::AppFormatMode::All));
    return EXIT_OK;
  } catch (const CLI::ParseError& e) {
    std::string name;
    const CLI::App* cmd = affected_command(app_, name);
    QString usage = QString::fromStdString(CLI::Formatter().make_usage(cmd, name)).trimmed();
    write_line(stderr, usage);
    write_line(stderr, QString::fromStdString(name + ": error: " + usage_reason(*cmd, e)));
    return EXIT_USAGE;
  }
  // The chain of chosen commands, from the top-level command to the leaf.
  const CLI::App* app = &app_;
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) break;
    const CLI::App* chosen = subs.front();
    if (app == &app_) args_.cmd = QString::fromStdString(chosen->get_name());
    if (auto it = choices_.find(app); it != choices_.end())
      args_.*(it->second) = QString::fromStdString(chosen->get_name());
    app = chosen;
    // Defaults belong to the command that declares them, so two commands may share a field.
    for (const auto& d : defaults_) {
      if (d.command == chosen && d.option->count() == 0) d.apply();
    }
  }
  auto it = functions_.find(app);
  if (it == functions_.end()) {
    // A command whose module has defined no function yet: a fault of the program, not of the user.
    throw std::logic_error("no function bound to the command " + app->get_name());
  }
  args_.fn = it->second;
  return std::nullopt;
}

std::unique_ptr<Parser> build_parser() {
  auto parser = std::make_unique<Parser>();
  for (auto group : COMMAND_GROUPS) group(*parser);
  parser->finish();
  return parser;
}

int run(Parser& parser, const std::vector<std::string>& argv) {
  if (auto code = parser.parse(argv)) return *code;
  const Args& args = parser.args();
  InterruptScope scope;
  try {
    const int code = args.fn(args);
    if (!interrupted()) return code;
  } catch (const Interrupted&) {
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (!(interrupted() && is_cancelled_error(failure))) {
      try {
        setup_logging();
      } catch (...) {
        // The record below still reaches standard error.
      }
      static Logger& log = get_log("cli");
      // A failure's text may carry a credential (a cookie, a token in an address); neither the
      // log file nor the terminal shows it.
      if (log.is_enabled_for(ERROR))
        log.emit_record(ERROR, pyfmt("命令失败: %s", args.cmd), providers::platform::redact(Logger::trace_of(failure)));
      print_error(QStringLiteral("ERROR: ") + providers::platform::redact(message_of(failure)));
      print_error(QStringLiteral("完整堆栈见日志（corvalen logs -n 100）"));
      return EXIT_FAILED;
    }
  }
  print(QStringLiteral("已取消"));
  return interrupted_exit_code();
}

int main(const std::vector<std::string>& argv) {
  auto parser = build_parser();
  return run(*parser, argv);
}

std::filesystem::path db_path() { return paths::data_dir_path() / paths::DB_FILE_NAME; }

std::optional<QString> typed_folder(const Args& args, const QString& as_typed, const QString& refusal_prefix) {
  const auto refuse = [&](const QString& shown) {
    print(refusal_prefix + QStringLiteral("文件名不是有效的 UTF-8: ") + shown);
    return std::nullopt;
  };
  if (!args.non_utf8.isEmpty()) return refuse(args.non_utf8.front());
  // "~" typed in quotes, where the shell did not replace it.
  QString typed = as_typed;
  if (typed.startsWith(QLatin1Char('~'))) {
    try {
      typed = devices::detail::expand_user(typed);
    } catch (const std::runtime_error&) {
      // No home folder to put there: the text is a name like any other.
    }
  }
  if (typed.startsWith(QLatin1Char('/'))) return typed;
  const std::string cwd = current_folder();
  if (!text::is_valid_utf8(cwd)) return refuse(text::escape_invalid_utf8(cwd) + QLatin1Char('/') + typed);
  return text::from_utf8(cwd) + QLatin1Char('/') + typed;
}

void print(const QString& line) { write_line(stdout, line); }
void print_error(const QString& line) { write_line(stderr, line); }

bool interrupted() { return g_stop_signal.load() != 0; }

void check_interrupted() {
  if (interrupted()) throw Interrupted{};
}

std::function<void()> interrupt_hook() {
  return [] {
    if (interrupted()) throw CancelledError();
  };
}

}  // namespace corvalen::cli
