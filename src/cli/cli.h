#pragma once
// The command line: the parser for the command tree, the dispatcher and what every command
// shares (the parsed arguments, output, the database path, Ctrl-C).
//
// Each group of commands lives in its own module (cli_<group>.h/.cpp) with one registration
// function that adds its commands to a Parser; COMMAND_GROUPS in cli.cpp lists those functions.
// A command is added with its Rank, which fixes its place in the listing whatever the order of
// the modules:
//   void register_diagnostic_commands(Parser& p) {
//     p.add_command(Rank::VERSION, "version", "打印版本与构建号", [](Parser& p, CLI::App& cmd) {
//       p.set_function(cmd, &cmd_version);
//     });
//   }
#include <QString>
#include <QStringList>

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvalen::cli {

struct Args;
// A command function: takes the parsed arguments, returns the exit code.
using CommandFn = std::function<int(const Args&)>;

// The parsed arguments of one run. An option's field is its long name without the dashes, "-"
// turned into "_". Only the chosen command's fields carry values; the others keep their defaults.
struct Args {
  QString cmd;         // the top-level command, such as "device" for "device add"
  QString device_cmd;  // the chosen subcommand of "device"
  QString layout_cmd;  // the chosen subcommand of "device layout"
  QString pl_cmd;      // the chosen subcommand of "playlist"
  CommandFn fn;        // the function bound to the chosen command

  QString out;
  QString path;
  QString dir;
  bool no_dedupe = false;
  bool json = false;
  bool dry_run = false;
  bool keep_legacy = false;
  bool dedupe_audio = false;
  bool confirm_audio = false;
  bool allow_delete = false;
  bool yes = false;
  QString name;
  int64_t playlist = 0;
  QStringList tracks;
  QString track;
  QString device;
  QString subdir;
  int64_t n = 0;
  QString level;
  // Every text argument that was not valid UTF-8, its bad bytes written as \xNN, in the order
  // typed. Such a name cannot be used as typed (texts are Unicode), so commands refuse it.
  QStringList non_utf8;
};

// The places of the top-level commands in the tree's listing.
enum class Rank : int {
  DOCTOR = 10,
  SERVICE_CHECK = 20,
  VERSION = 30,
  DEVICE = 40,
  SCAN = 50,
  LIST = 60,
  CONVERT = 70,
  PLAYLIST = 80,
  PREVIEW = 90,
  SYNC = 100,
  LOGS = 110,
};

// Descriptions that several commands share.
inline constexpr const char JSON_HELP[] = "输出机器可读结果";
inline constexpr const char PLAYLIST_ID_HELP[] = "歌单 ID";
inline constexpr const char DEVICE_FOLDER_HELP[] = "设备文件夹（可用相对路径）";

// Exit codes of the command line.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_INTERRUPTED = 130;

class Parser {
 public:
  // Fills in a command's subcommands, options and function.
  using Define = std::function<void(Parser&, CLI::App&)>;

  Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // A top-level command with its one-line description, defined by `define` when the
  // tree is built, at the place `rank` gives.
  void add_command(Rank rank, const std::string& name, const std::string& help, Define define);
  // A subcommand of `parent`; the chosen one's name goes into `choice` (such as &Args::device_cmd).
  CLI::App& add_subcommand(CLI::App& parent, const std::string& name, const std::string& help,
                           QString Args::*choice = nullptr);
  // A subcommand must be chosen under `parent` (else a usage error).
  static void require_subcommand(CLI::App& parent) { parent.require_subcommand(1); }
  // Binds the function of a leaf command.
  void set_function(CLI::App& leaf, CommandFn fn);

  // Options and positional arguments bound to fields of Args. A positional has a name without
  // dashes; an option "-n", "--out". `def` is the value when the option is not given.
  CLI::Option* add_text(CLI::App& cmd, const std::string& name, QString Args::*field, const std::string& help = {},
                        const QString& def = {});
  CLI::Option* add_texts(CLI::App& cmd, const std::string& name, QStringList Args::*field,
                         const std::string& help = {});
  // Whole numbers in decimal (surrounding blanks, a sign and "_" between digits allowed); any
  // other text is a usage error.
  CLI::Option* add_int(CLI::App& cmd, const std::string& name, int64_t Args::*field, const std::string& help = {},
                       int64_t def = 0);
  CLI::Option* add_flag(CLI::App& cmd, const std::string& name, bool Args::*field, const std::string& help = {});

  // Creates the commands added so far, in the order of their ranks. Called once.
  void finish();
  // Parses the arguments after the program name. Returns the exit code when the run ends here:
  // 0 after -h/--help, `help [command…]` or --version (the text on standard output), 2 after a
  // usage error (the affected command's usage and a one-line reason on standard error); absent
  // when the command is to run.
  std::optional<int> parse(const std::vector<std::string>& argv);

  CLI::App& app() { return app_; }
  const Args& args() const { return args_; }

 private:
  struct Pending {
    Rank rank;
    std::string name;
    std::string help;
    Define define;
  };
  CLI::App app_;
  Args args_;
  std::vector<Pending> pending_;
  std::map<const CLI::App*, CommandFn> functions_;
  std::map<const CLI::App*, QString Args::*> choices_;
  struct Default {
    const CLI::App* command;
    const CLI::Option* option;
    std::function<void()> apply;
  };
  std::vector<Default> defaults_;
  std::shared_ptr<CLI::Formatter> nested_formatter_;  // the help layout below the program itself
  CLI::App* help_command_ = nullptr;                  // `help`, which the parser answers itself
  std::vector<std::string> help_words_;               // the command `help` was asked about
  bool finished_ = false;

  // Writes the help of the command that `words` name; 2 for a word that names none.
  int help_for(const std::vector<std::string>& words);
};

// The parser for the whole command tree.
std::unique_ptr<Parser> build_parser();

// Parses `argv` (the arguments after the program name) and runs the chosen command:
// its exit code; 2 for a usage error; 130 with "已取消" when the user pressed Ctrl-C;
// 1 for any other failure, which is logged on corvalen.cli with its trace.
int main(const std::vector<std::string>& argv);
// The same with a parser of the caller's (tests add commands of their own).
int run(Parser& parser, const std::vector<std::string>& argv);

// The path of the library database, "<APPDATA rule>/corvalen/corvalen.db"; creates nothing.
std::filesystem::path db_path();

// A folder typed on the command line, made absolute against the current folder (the shell's
// one when it names the same folder, so links on the way stay as the user sees them) and not
// resolved further. Absent, after printing `refusal_prefix` + "文件名不是有效的 UTF-8: " + the
// name, when the typed text or the current folder's name is not valid UTF-8.
std::optional<QString> typed_folder(const Args& args, const QString& typed, const QString& refusal_prefix = {});

// One line of output, UTF-8, flushed at once.
void print(const QString& line = {});
void print_error(const QString& line);

// Ctrl-C (or SIGTERM, SIGHUP) while a command runs. The first signal sets a flag that commands
// see through interrupted() / check_interrupted() and that use cases see through
// interrupt_hook(); the run then ends with "已取消" and 128 + the signal's number (130 for
// Ctrl-C). A second signal ends the process at once.
struct Interrupted {};  // not a std::exception: ordinary failure handlers let it pass
bool interrupted();
// Throws Interrupted once a stop signal arrived.
void check_interrupted();
// The command's work is done and its outcome is about to be told: throws Interrupted when a stop
// signal came first; one that comes after this no longer turns the finished command into a
// cancelled one, so that the outcome is told once, as what it was.
void finish_uninterrupted();
// A cancellation hook for use cases: throws CancelledError once a stop signal arrived.
std::function<void()> interrupt_hook();

}  // namespace corvalen::cli
