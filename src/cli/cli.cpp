#include "cli/cli.h"

#include "cli/device_commands.h"
#include "cli/diagnostic_commands.h"
#include "cli/doctor_command.h"
#include "cli/library_commands.h"
#include "cli/sync_commands.h"
#include "base/logging_setup.h"
#include "base/paths.h"
#include "base/version.h"
#include "devices/discovery.h"
#include "providers/platform/redact.h"
#include "util/errors.h"
#include "util/process.h"
#include "util/text.h"

#include <QByteArray>

#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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

// The help layout in the program's language. Names and descriptions line up by display columns,
// so that a label such as "整数" in the name column (three bytes, two columns a character) does
// not push its description out of line.
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(bool nested) {
    label("Usage", "用法");
    label("OPTIONS", "选项");
    label("SUBCOMMAND", nested ? "子命令" : "命令");
    label("SUBCOMMANDS", nested ? "子命令" : "命令");
    label("Positionals", "参数");
    label("REQUIRED", "必填");
    label("TEXT", "文本");
    label("INT", "整数");
  }

  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    return line(make_option_name(opt, is_positional) + make_option_opts(opt), make_option_desc(opt));
  }
  std::string make_subcommand(const CLI::App* sub) const override {
    return line(sub->get_name(), sub->get_description());
  }

 private:
  static size_t columns(const std::string& text) {
    size_t n = 0;
    for (const uint c : QString::fromStdString(text).toUcs4()) {
      const int width = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
      n += width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
    }
    return n;
  }

  std::string line(const std::string& name, const std::string& description) const {
    std::string out = "  " + name;
    const size_t used = columns(out);
    if (used >= column_width_)
      out += "\n" + std::string(column_width_, ' ');
    else
      out += std::string(column_width_ - used, ' ');
    return out + description + "\n";
  }
};

// The command as typed after the program name: "corvalen", "corvalen device layout".
std::string path_of(const CLI::App& cmd) {
  std::string path = cmd.get_name();
  for (const CLI::App* up = cmd.get_parent(); up; up = up->get_parent()) path = up->get_name() + " " + path;
  return path;
}

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Edits between two names, a swap of neighbours counting as one ("scna" for "scan"), letter case
// aside.
size_t typing_distance(const std::string& typed, const std::string& name) {
  const std::string a = lower_ascii(typed), b = lower_ascii(name);
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The name the user most likely meant: the same one in other letter case, one slip in a name of
// up to five letters or two in a longer one, or the first three letters or more of a name.
// Dashes of option names do not count. The earliest of equally near names wins.
std::optional<std::string> nearest(const std::string& typed, const std::vector<std::string>& names) {
  const auto core = [](const std::string& s) { return s.substr(std::min(s.find_first_not_of('-'), s.size())); };
  const std::string word = core(typed);
  const size_t allowed = word.size() <= 2 ? 0 : word.size() <= 5 ? 1 : 2;
  std::optional<std::string> best;
  size_t best_distance = allowed + 1;
  for (const std::string& name : names) {
    const std::string candidate = core(name);
    size_t distance = typing_distance(word, candidate);
    if (word.size() >= 3 && lower_ascii(candidate).rfind(lower_ascii(word), 0) == 0)
      distance = std::min<size_t>(distance, 1);
    if (distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

std::string quoted(const std::string& text) { return "「" + text + "」"; }

std::vector<std::string> subcommand_names(const CLI::App& cmd) {
  std::vector<std::string> names;
  for (const CLI::App* sub : cmd.get_subcommands([](const CLI::App*) { return true; }))
    names.push_back(sub->get_name());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : "、") + name;
  return out;
}

// "；是不是想用「scan」？" when a name is near the typed word.
std::string suggestion(const std::string& typed, const std::vector<std::string>& names) {
  const std::optional<std::string> near = nearest(typed, names);
  return near ? "；是不是想用" + quoted(*near) + "？" : "；";
}

std::string help_pointer(const CLI::App& cmd, const char* what) {
  return "运行 " + path_of(cmd) + " --help 查看" + what;
}

// A word that names no command of `parent`.
std::string unknown_command(const CLI::App& parent, const std::string& word) {
  const std::vector<std::string> names = subcommand_names(parent);
  if (!parent.get_parent())
    return "未知命令" + quoted(word) + suggestion(word, names) + help_pointer(parent, "全部命令");
  return "未知子命令" + quoted(word) + suggestion(word, names) + "可选：" + joined(names);
}

std::string missing_command(const CLI::App& parent) {
  if (!parent.get_parent()) return "缺少命令；" + help_pointer(parent, "全部命令");
  return "缺少子命令；可选：" + joined(subcommand_names(parent));
}

std::string unknown_option(const CLI::App& cmd, const std::string& word) {
  const std::string name = word.substr(0, word.find('='));
  std::vector<std::string> names;
  for (const CLI::Option* opt : cmd.get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
    for (const std::string& l : opt->get_lnames()) names.push_back("--" + l);
    for (const std::string& s : opt->get_snames()) names.push_back("-" + s);
  }
  // At the top, "--scan" was most likely the command.
  if (!cmd.get_parent())
    for (const std::string& command : subcommand_names(cmd)) names.push_back(command);
  return "未知选项" + quoted(name) + suggestion(name, names) +
         help_pointer(cmd, cmd.get_parent() ? "全部选项" : "全部命令");
}

// The option of `cmd` or a command above it whose name starts CLI11's message `what`.
const CLI::Option* option_named_in(const CLI::App& cmd, const std::string& what) {
  for (const CLI::App* app = &cmd; app; app = app->get_parent()) {
    for (const CLI::Option* opt : app->get_options()) {
      const std::string name = opt->get_name();
      if (what.rfind(name + ":", 0) == 0 || what.rfind("Could not convert: " + name + " = ", 0) == 0) return opt;
    }
  }
  return nullptr;
}

std::string option_kind(const CLI::Option& opt) { return opt.get_positional() ? "参数" : "选项"; }

// The one-line reason of a usage error, in our words. A word the parse could not place explains
// the error best, whatever requirement failed first: "sync --bogus" is an unknown option, not a
// missing --playlist.
std::string usage_reason(const CLI::App& cmd, const CLI::ParseError& e) {
  for (const CLI::App* app = &cmd; app; app = app->get_parent()) {
    std::vector<std::string> rest = app->remaining();
    std::erase(rest, "--");
    if (rest.empty()) continue;
    const std::string& word = rest.front();
    if (word.size() > 1 && word[0] == '-') return unknown_option(*app, word);
    if (app->get_require_subcommand_min() > 0 && app->get_subcommands().empty()) return unknown_command(*app, word);
    return "多余的参数" + quoted(word) + "；" + help_pointer(cmd, "用法");
  }
  if (cmd.get_require_subcommand_min() > 0 && cmd.get_subcommands().empty()) return missing_command(cmd);
  const std::string what = e.what();
  if (dynamic_cast<const CLI::ValidationError*>(&e)) return what;  // ours, from the value checks
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    for (const CLI::Option* opt : cmd.get_options()) {
      if (opt->get_required() && opt->count() == 0)
        return "缺少" + option_kind(*opt) + quoted(opt->get_name()) + "；" + help_pointer(cmd, "用法");
    }
  }
  if (const CLI::Option* opt = option_named_in(cmd, what)) {
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e))
      return option_kind(*opt) + quoted(opt->get_name()) + "缺少值；" + help_pointer(cmd, "用法");
    if (dynamic_cast<const CLI::ConversionError*>(&e)) {
      const size_t eq = what.find(" = ");
      return option_kind(*opt) + quoted(opt->get_name()) + "不接受" + quoted(what.substr(eq + 3)) + "；" +
             help_pointer(cmd, "用法");
    }
  }
  return "参数有误；" + help_pointer(cmd, "用法");
}

// A usage error: the command's usage, then "<command>: <reason>", on standard error.
void write_usage_error(const CLI::App& cmd, const std::string& reason) {
  const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(cmd.get_formatter());
  write_line(stderr, QString::fromStdString(formatter->make_usage(&cmd, path_of(cmd))).trimmed());
  write_line(stderr, QString::fromStdString(path_of(cmd) + ": " + reason));
}

// The command whose words name no command where one must stand: the first word after a command
// that has commands of its own is one of them ("corvalen devcie list" is a misspelt command, not
// "list" with a stray word), with the reason; absent when every such word names one. An option
// in that place leaves the words to the parse, which answers it as before (help, version, or an
// unknown option).
std::optional<std::pair<const CLI::App*, std::string>> misplaced_command(const CLI::App& top,
                                                                         const std::vector<std::string>& argv) {
  const CLI::App* cmd = &top;
  for (const std::string& word : argv) {
    const std::vector<const CLI::App*> subs = cmd->get_subcommands([](const CLI::App*) { return true; });
    if (subs.empty() || word.starts_with('-')) return std::nullopt;
    const auto next =
        std::find_if(subs.begin(), subs.end(), [&](const CLI::App* sub) { return sub->check_name(word); });
    if (next == subs.end()) return std::pair{cmd, unknown_command(*cmd, word)};
    cmd = *next;
  }
  return std::nullopt;
}

// The deepest command that the parse reached.
const CLI::App* affected_command(const CLI::App& top) {
  const CLI::App* app = &top;
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

// The signals that end a command as Ctrl-C does: the terminal's interrupt, a polite kill
// (SIGTERM, as from `kill` or a service manager) and a closed terminal (SIGHUP). Each stops the
// command at its next safe point, so a sync still saves what landed.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The first stop signal received; 0 for none yet, FINISHED once the command finished first.
constexpr int FINISHED = -1;
std::atomic<int> g_stop_signal{0};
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
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, sig);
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
  return sig <= 0 ? EXIT_INTERRUPTED : 128 + sig;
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

Parser::Parser()
    : app_("Corvalen | 把歌单送进游泳耳机 CLI", "corvalen"), nested_formatter_(std::make_shared<HelpFormatter>(true)) {
  app_.formatter(std::make_shared<HelpFormatter>(false));
  app_.option_defaults()->group("选项");  // every command's options take it over
  app_.set_help_flag("-h,--help", "显示帮助并退出");
  app_.set_version_flag("--version", std::string("corvalen ") + version, "显示版本并退出");
  app_.require_subcommand(1);
}

void Parser::add_command(Rank rank, const std::string& name, const std::string& help, Define define) {
  pending_.push_back({rank, name, help, std::move(define)});
}

CLI::App& Parser::add_subcommand(CLI::App& parent, const std::string& name, const std::string& help,
                                 QString Args::*choice) {
  CLI::App* sub = parent.add_subcommand(name, help);
  sub->group(&parent == &app_ ? "命令" : "子命令");
  sub->formatter(nested_formatter_);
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
        if (!n) {
          throw CLI::ValidationError((name[0] == '-' ? "选项" : "参数") + quoted(name) + "要一个整数，收到" +
                                     quoted(v));
        }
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
  help_command_ = &add_subcommand(app_, "help", "显示全部命令，或一个命令的用法与选项");
  help_command_->add_option("command", help_words_, "命令名，子命令跟在后面（如 device layout）");
}

int Parser::help_for(const std::vector<std::string>& words) {
  const CLI::App* cmd = &app_;
  for (const std::string& word : words) {
    const std::vector<const CLI::App*> subs = cmd->get_subcommands([](const CLI::App*) { return true; });
    const auto next =
        std::find_if(subs.begin(), subs.end(), [&](const CLI::App* sub) { return sub->get_name() == word; });
    if (next == subs.end()) {
      if (subs.empty())
        write_usage_error(*help_command_, "多余的参数" + quoted(word) + "；" + help_pointer(*help_command_, "用法"));
      else
        write_usage_error(*cmd, unknown_command(*cmd, word));
      return EXIT_USAGE;
    }
    cmd = *next;
  }
  write_text(stdout, cmd->get_formatter()->make_help(cmd, path_of(*cmd), CLI::AppFormatMode::Normal));
  return EXIT_OK;
}

std::optional<int> Parser::parse(const std::vector<std::string>& argv) {
  finish();
  if (const auto misplaced = misplaced_command(app_, argv)) {
    write_usage_error(*misplaced->first, misplaced->second);
    return EXIT_USAGE;
  }
  std::vector<const char*> c_argv{"corvalen"};
  for (const auto& a : argv) c_argv.push_back(a.c_str());
  try {
    app_.parse(static_cast<int>(c_argv.size()), c_argv.data());
  } catch (const CLI::CallForHelp&) {
    write_text(stdout, app_.help());
    return EXIT_OK;
  } catch (const CLI::CallForVersion& e) {
    write_text(stdout, std::string(e.what()) + "\n");
    return EXIT_OK;
  } catch (const CLI::ParseError& e) {
    const CLI::App* cmd = affected_command(app_);
    write_usage_error(*cmd, usage_reason(*cmd, e));
    return EXIT_USAGE;
  }
  if (affected_command(app_) == help_command_) return help_for(help_words_);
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

bool interrupted() { return g_stop_signal.load() > 0; }

void check_interrupted() {
  if (interrupted()) throw Interrupted{};
}

void finish_uninterrupted() {
  int none = 0;
  if (!g_stop_signal.compare_exchange_strong(none, FINISHED) && none > 0) throw Interrupted{};
}

std::function<void()> interrupt_hook() {
  return [] {
    if (interrupted()) throw CancelledError();
  };
}

}  // namespace corvalen::cli
