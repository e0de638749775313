/*
 * Runs the "device" subcommands: it lists, adds and removes devices, and shows, plans or migrates
 * the data layout of one. The parser binds one function to all the leaves, so the branch is chosen
 * from the names left in Args, first device_cmd and then layout_cmd. The layout branch checks the
 * typed folder, matches it against a fresh discovery or builds a device for it, resolves the
 * layout and hands that to one of three handlers. Handlers print their own outcome and return the
 * exit code; exceptions they do not catch go up to the caller.
 */
#include "cli/device_commands.h"

#include "devices/custom.h"
#include "devices/drives.h"
#include "devices/test_system_root.h"
#include "base/logging_setup.h"
#include "util/fs.h"
#include "util/json.h"

#include "application/device/device_layout_migrate.h"

#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace corvalen::cli {
namespace {

namespace stdfs = std::filesystem;
using devices::DiscoveredDevice;

void print_json(const Json& doc) { print(QString::fromStdString(dump_json(doc))); }

QString text_of(const std::exception& e) { return QString::fromUtf8(e.what()); }

// Finding nothing counts as a failure, so a script can tell "no device" (1) from a listing (0)
// without reading the text.
int cmd_device_list() {
  const std::vector<DiscoveredDevice> found = devices::discover(cli_discover_options());
  if (found.empty()) {
    print(QStringLiteral("未发现设备（检查连接，或用 device add 添加自定义路径）"));
    return EXIT_FAILED;
  }
  for (const DiscoveredDevice& d : found) print(detail::device_line(d));
  return EXIT_OK;
}

int cmd_device_add(const Args& args) {
  const std::optional<QString> folder = typed_folder(args, args.path, QStringLiteral("失败: "));
  // typed_folder has already printed the refusal with the same prefix as the catch below, so a
  // second message here would repeat it.
  if (!folder) return EXIT_FAILED;
  try {
    const stdfs::path added = devices::add_custom_path(*folder);
    print(QStringLiteral("已添加自定义设备: ") + fs::from_path(added));
  } catch (const std::invalid_argument& e) {
    // Only invalid_argument is treated as a refusal to explain to the user; any other exception
    // leaves this function.
    print(QStringLiteral("失败: ") + text_of(e));
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

int cmd_device_rm(const Args& args) {
  try {
    // The path reported is the one remove_custom_path returns, not the typed text.
    const stdfs::path removed = devices::remove_custom_path(args.path);
    print(QStringLiteral("已移除自定义设备: ") + fs::from_path(removed) + QStringLiteral("（磁盘文件未动）"));
  } catch (const std::invalid_argument& e) {
    print(QStringLiteral("失败: ") + text_of(e));
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

// Returns 0 whatever the layout says, even when it is unsupported or needs migration. The volume
// root, supported and needs_migration appear only in the JSON form.
int layout_show(const devices::DeviceLayout& layout, bool json) {
  if (json) {
    // Starts as an array so that a device without old roots gives [] and not null.
    Json legacy = Json::array();
    for (const devices::LegacyRoot& l : layout.legacy) {
      legacy.push_back(Json{{"path", l.path.toStdString()},
                            {"playlists", l.playlists},
                            {"manifest_files", l.manifest_files},
                            {"covers", l.covers}});
    }
    Json doc = Json::object();
    doc["volume_root"] = layout.volume_root.toStdString();
    doc["data_root"] = layout.data_root.toStdString();
    doc["music_root"] = layout.music_root.toStdString();
    doc["schema"] = layout.schema;
    doc["anchor"] = layout.anchor.toStdString();
    doc["music_source"] = layout.music_source.toStdString();
    doc["source"] = layout.source.toStdString();
    doc["supported"] = layout.supported;
    doc["needs_migration"] = layout.needs_migration;
    doc["legacy"] = legacy;
    print_json(doc);
    return EXIT_OK;
  }
  print(QStringLiteral("数据根: ") + layout.data_root);
  print(QStringLiteral("音乐根: ") + layout.music_root + QStringLiteral("（") + layout.music_source +
        QStringLiteral("）"));
  print(QStringLiteral("布局: schema=%1 source=%2 anchor=%3")
            .arg(QString::number(layout.schema), layout.source, layout.anchor));
  if (layout.legacy.empty()) {
    print(QStringLiteral("旧根: 无"));
  } else {
    print(QStringLiteral("旧根:"));
    for (const devices::LegacyRoot& l : layout.legacy) {
      // The multi-argument arg() fills all places in one pass, so a folder named "a%2b" is printed
      // as it is; chained arg() calls would put the playlist count into its name. It takes strings
      // only, hence the QString::number calls.
      print(
          QStringLiteral("  - %1 歌单=%2 manifest=%3 封面=%4")
              .arg(l.path, QString::number(l.playlists), QString::number(l.manifest_files), QString::number(l.covers)));
    }
  }
  return EXIT_OK;
}

Json texts(const QStringList& list) {
  Json out = Json::array();
  for (const QString& s : list) out.push_back(s.toStdString());
  return out;
}

// Throws when the key is absent or its value is not a string, so entries passed here must carry
// the key as text.
QString member_text(const Json& obj, const char* key) { return QString::fromStdString(obj.at(key).get<std::string>()); }

// Conflicts and duplicates are findings, not failures: the exit code is 0 with or without them.
int layout_plan(const devices::DeviceLayout& layout, bool json) {
  const application::MigrationPlan plan = application::plan_migration(layout);
  if (json) {
    QStringList legacy;
    for (const devices::LegacyRoot& l : plan.legacy) legacy.push_back(l.path);
    Json dups = Json::array();
    // Copies four members by name, so anything else an entry holds stays out of the output; at()
    // throws if one of the four is missing.
    for (const Json& d : plan.duplicate_audio) {
      dups.push_back(Json{
          {"name", d.at("name")}, {"size", d.at("size")}, {"duplicate", d.at("duplicate")}, {"kept", d.at("kept")}});
    }
    Json doc = Json::object();
    doc["canonical"] = plan.canonical.toStdString();
    doc["legacy"] = texts(legacy);
    doc["playlists"] = texts(plan.playlist_ids);
    doc["conflicts"] = texts(plan.conflicts);
    doc["duplicate_audio"] = dups;
    print_json(doc);
    return EXIT_OK;
  }
  print(plan.summary());
  for (const devices::LegacyRoot& l : plan.legacy) print(QStringLiteral("  旧根: ") + l.path);
  for (const Json& d : plan.duplicate_audio)
    print(QStringLiteral("  重复音频: ") + member_text(d, "duplicate") + QStringLiteral(" -> 保留 ") +
          member_text(d, "kept"));
  return EXIT_OK;
}

// Hands the flags on as given; dedupe_audio and confirm_audio stay two separate options and are
// not combined here.
int layout_migrate(const devices::DeviceLayout& layout, const Args& args) {
  application::MigrateOptions options;
  options.dry_run = args.dry_run;
  options.keep_legacy = args.keep_legacy;
  options.dedupe_audio = args.dedupe_audio;
  options.confirm_audio = args.confirm_audio;
  // A wait for another run's device says so, and Ctrl-C ends it at once (as for a sync).
  options.lock_wait = devices::bounded_wait(interrupt_hook(), [](const QString& line) { print(line); });
  const application::MigrationReport report = application::migrate(layout, options);
  // Taken from the report before the output form is chosen, so --json and plain text end with the
  // same code.
  const int code = report.ok ? EXIT_OK : EXIT_FAILED;
  if (args.json) {
    print_json(report.to_dict());
    return code;
  }
  // The error text is added only on failure; the counts below are printed in both cases.
  const QString status = report.ok ? QStringLiteral("OK") : QStringLiteral("FAILED: ") + report.error;
  print(QStringLiteral("迁移 ") + status + QStringLiteral("  canonical=") + report.canonical);
  print(QStringLiteral("歌单=%1 曲目=%2 manifest=%3 封面=%4")
            .arg(QString::number(report.merged_playlists), QString::number(report.merged_tracks),
                 QString::number(report.manifest_files), QString::number(report.covers)));
  print(QStringLiteral("冲突=%1 改名=%2")
            .arg(QString::number(report.conflicts.size()), QString::number(report.renamed.size())));
  if (!report.report_path.isEmpty()) print(QStringLiteral("报告: ") + report.report_path);
  return code;
}

}  // namespace

// Both "device list" and the layout subcommands take their options from here, so they search the
// same drives.
devices::DiscoverOptions cli_discover_options() {
  devices::DiscoverOptions options;
  options.drives = devices::test_system_drive_source();
  return options;
}

namespace detail {

// Uses decimal gigabytes with one decimal: 8,589,934,592 bytes (8 GiB) gives "8.6GB". A small size
// that is not zero, such as 40,000,000, gives "0.0GB" and not "?".
QString size_text(int64_t total_bytes) {
  if (total_bytes == 0) return QStringLiteral("?");
  return QString::number(static_cast<double>(total_bytes) / 1e9, 'f', 1) + QStringLiteral("GB");
}

// With key "k1", mount path "/media/A", label "A" and the other values empty or zero, a writable
// discovered device gives "[自动] ok k1  /media/A  label=A fs=? ? 音乐目录=(根)". The custom tag depends
// on the exact note text, so a change to that note must be made here too.
QString device_line(const DiscoveredDevice& d) {
  const QString source =
      d.notes.contains(QStringLiteral("自定义设备")) ? QStringLiteral("自定义") : QStringLiteral("自动");
  // Writable wins over full: "full" shows only for a device that is not writable, and "ro" for one
  // that is neither.
  const QString access = d.writable ? QStringLiteral("ok") : d.full ? QStringLiteral("full") : QStringLiteral("ro");
  return QStringLiteral("[") + source + QStringLiteral("] ") + access + ' ' + d.device_key + QStringLiteral("  ") +
         d.mount_path + QStringLiteral("  label=") + d.label + QStringLiteral(" fs=") +
         (d.filesystem.isEmpty() ? QStringLiteral("?") : d.filesystem) + ' ' + size_text(d.total_bytes) +
         QStringLiteral(" 音乐目录=") + (d.music_dir.isEmpty() ? QStringLiteral("(根)") : d.music_dir);
}

DiscoveredDevice layout_device(const QString& typed, const std::vector<DiscoveredDevice>& found) {
  // Compared natively: on Linux two folders that differ only in letter case are two folders.
  const QString wanted = devices::detail::resolve_path_text(typed).value_or(typed);
  // Both sides go through the same resolving step, and each falls back to its own text when that
  // yields nothing, so an unresolvable path can still match by its spelling.
  for (const DiscoveredDevice& d : found) {
    if (devices::detail::resolve_path_text(d.mount_path).value_or(d.mount_path) == wanted) return d;
  }
  DiscoveredDevice d;
  d.mount_path = devices::detail::clean_path_text(typed);
  const QString& clean = d.mount_path;
  // The label is the last part of the path: "/media/usb/MUSIC" gives "MUSIC". Without a slash
  // lastIndexOf returns -1, so mid(0) keeps the whole text. "." and "/" have no folder name to
  // show and leave the label unset.
  if (clean != QLatin1String(".") && clean != QLatin1String("/"))
    d.label = clean.mid(clean.lastIndexOf(QLatin1Char('/')) + 1);
  // Asks the system about write permission without writing anything to the device; a read-only
  // file system also answers no.
  d.writable = ::access(fs::to_path(typed).c_str(), W_OK) == 0;
  d.device_key = QStringLiteral("cli");
  d.music_dir = devices::detect_music_dir(fs::to_path(typed), true);
  return d;
}

}  // namespace detail

int cmd_device_layout(const Args& args) {
  // Refused before typed_folder, so empty text never reaches the step that makes paths absolute
  // against the current folder.
  if (args.path.isEmpty()) {
    print(QStringLiteral("路径不存在: "));
    return EXIT_USAGE;
  }
  const std::optional<QString> folder = typed_folder(args, args.path);
  if (!folder) return EXIT_USAGE;
  const stdfs::path path = fs::to_path(*folder);
  // With an error code these checks do not throw; a path that cannot be examined, for example for
  // lack of permission, counts as not existing.
  std::error_code ec;
  if (!stdfs::exists(path, ec)) {
    print(QStringLiteral("路径不存在: ") + devices::detail::clean_path_text(*folder));
    return EXIT_USAGE;
  }
  // A file is no device: its data folder would be a path inside the file.
  if (!stdfs::is_directory(path, ec)) {
    print(QStringLiteral("路径不存在或不是目录: ") + devices::detail::clean_path_text(*folder));
    return EXIT_USAGE;
  }
  const DiscoveredDevice device = detail::layout_device(*folder, devices::discover(cli_discover_options()));
  const devices::DeviceLayout layout = devices::resolve_layout(device);
  // The last return is reached only for "migrate", because the parser requires one of three
  // subcommands. A new layout subcommand needs its own branch above it, or it would start a
  // migration.
  if (args.layout_cmd == QLatin1String("show")) return layout_show(layout, args.json);
  if (args.layout_cmd == QLatin1String("plan")) return layout_plan(layout, args.json);
  return layout_migrate(layout, args);
}

// As in the layout branch, the last return stands for the one name left, "rm". A new subcommand
// without its own line here would have its path removed from the custom devices.
int cmd_device(const Args& args) {
  setup_logging();
  if (args.device_cmd == QLatin1String("layout")) return cmd_device_layout(args);
  if (args.device_cmd == QLatin1String("list")) return cmd_device_list();
  if (args.device_cmd == QLatin1String("add")) return cmd_device_add(args);
  return cmd_device_rm(args);
}

void register_device_commands(Parser& parser) {
  parser.add_command(Rank::DEVICE, "device", "设备管理（自动发现 + 自定义路径）", [](Parser& p, CLI::App& device) {
    // Makes a bare "device" a usage error, so device_cmd is filled whenever cmd_device runs.
    Parser::require_subcommand(device);
    p.set_function(p.add_subcommand(device, "list", "列出设备（含音乐目录识别）", &Args::device_cmd), &cmd_device);
    CLI::App& add = p.add_subcommand(device, "add", "添加自定义设备路径（自动发现失效时）", &Args::device_cmd);
    p.add_text(add, "path", &Args::path, DEVICE_FOLDER_HELP);
    p.set_function(add, &cmd_device);
    CLI::App& rm = p.add_subcommand(device, "rm", "移除自定义设备路径", &Args::device_cmd);
    p.add_text(rm, "path", &Args::path, "添加时的设备文件夹");
    p.set_function(rm, &cmd_device);

    CLI::App& layout =
        p.add_subcommand(device, "layout", "设备上的数据文件夹 .corvalen：查看/盘点/迁移", &Args::device_cmd);
    Parser::require_subcommand(layout);
    // These names are stored in layout_cmd and compared as text in cmd_device_layout, so both
    // places must change together.
    const std::pair<const char*, const char*> readers[] = {
        {"show", "查看数据文件夹、音乐文件夹与旧数据文件夹（不改动设备）"},
        {"plan", "盘点迁移会合并哪些歌单、冲突与重复音频（不改动设备）"},
    };
    for (const auto& [name, help] : readers) {
      CLI::App& leaf = p.add_subcommand(layout, name, help, &Args::layout_cmd);
      p.add_text(leaf, "path", &Args::path, DEVICE_FOLDER_HELP);
      p.add_flag(leaf, "--json", &Args::json, JSON_HELP);
      p.set_function(leaf, &cmd_device);
    }
    CLI::App& migrate = p.add_subcommand(layout, "migrate", "把旧 corvalen 合并进 .corvalen", &Args::layout_cmd);
    // Flags left out stay false, so a plain "migrate" is a real run.
    p.add_text(migrate, "path", &Args::path, DEVICE_FOLDER_HELP);
    p.add_flag(migrate, "--dry-run", &Args::dry_run, "只算出会合并什么，不改动设备");
    p.add_flag(migrate, "--keep-legacy", &Args::keep_legacy, "合并后旧文件夹留在原处（默认改名为 .legacy-时间）");
    p.add_flag(migrate, "--dedupe-audio", &Args::dedupe_audio,
               "删除与音乐文件夹重复的音频（须同时加 --confirm-audio）");
    p.add_flag(migrate, "--confirm-audio", &Args::confirm_audio, "确认删除重复音频");
    p.add_flag(migrate, "--json", &Args::json, JSON_HELP);
    p.set_function(migrate, &cmd_device);
  });
}

}  // namespace corvalen::cli
