#include "cli/library_commands.h"

#include "application/library/library_maintenance.h"
#include "conversion/ncm.h"
#include "domain/display.h"
#include "base/logging_setup.h"
#include "storage/db.h"
#include "storage/library_repo.h"
#include "storage/playlist_repo.h"
#include "util/errors.h"
#include "util/fmt.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"

#include <QChar>
#include <QFileInfo>
#include <QSet>

#include <limits>
#include <stdexcept>

namespace corvalen::cli {

namespace detail {

QString normal_path(const QString& raw) {
  const bool absolute = raw.startsWith(QLatin1Char('/'));
  QStringList parts;
  for (const QString& part : raw.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    if (part != QStringLiteral(".")) parts.push_back(part);
  }
  const QString joined = parts.join(QLatin1Char('/'));
  if (absolute) return QStringLiteral("/") + joined;
  return joined.isEmpty() ? QStringLiteral(".") : joined;
}

namespace {

[[noreturn]] void not_a_track_id(const QString& arg) {
  throw std::invalid_argument(text::to_utf8(pyfmt("曲目 ID 不是整数: %r", arg)));
}

// The decimal value of `digits` (every one a decimal digit of some script), or absent on overflow.
std::optional<int64_t> decimal_value(const QList<uint>& digits) {
  int64_t value = 0;
  for (uint c : digits) {
    const int d = QChar::digitValue(static_cast<char32_t>(c));
    if (value > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

bool is_decimal_digit(uint c) { return QChar::category(static_cast<char32_t>(c)) == QChar::Number_DecimalDigit; }

}  // namespace

std::optional<int64_t> track_id_of_digits(const QString& arg) {
  const QList<uint> cps = arg.toUcs4();
  if (cps.isEmpty()) return std::nullopt;
  for (uint c : cps) {
    if (QChar::digitValue(static_cast<char32_t>(c)) < 0) return std::nullopt;
  }
  // Digits only, but some (superscripts, circled digits) spell no number.
  for (uint c : cps) {
    if (!is_decimal_digit(c)) not_a_track_id(arg);
  }
  auto value = decimal_value(cps);
  if (!value) not_a_track_id(arg);
  return value;
}

int64_t parse_track_id(const QString& arg) {
  QList<uint> cps = text::strip(arg).toUcs4();
  bool negative = false;
  if (!cps.isEmpty() && (cps.front() == '+' || cps.front() == '-')) {
    negative = cps.front() == '-';
    cps.removeFirst();
  }
  // Single "_" between digits, as in a typed number "1_000".
  QList<uint> digits;
  bool last_digit = false;
  for (uint c : cps) {
    if (c == '_' && last_digit) {
      last_digit = false;
      continue;
    }
    if (!is_decimal_digit(c)) not_a_track_id(arg);
    digits.push_back(c);
    last_digit = true;
  }
  if (digits.isEmpty() || !last_digit) not_a_track_id(arg);
  auto value = decimal_value(digits);
  if (!value) not_a_track_id(arg);
  return negative ? -*value : *value;
}

}  // namespace detail

namespace {

QString db_text() { return fs::from_path(db_path()); }

QString track_line(const storage::Row& row) {
  const QString artist = domain::display_artist(domain::parse_artists_json(row["artists_json"].to_optional_text()),
                                                row["album_artist"].to_text());
  return QStringLiteral("  [%1] %2  %3 - %4 (%5, %6B) %7")
      .arg(QString::number(row["id"].to_int()), domain::format_duration(row["duration_ms"].to_int()), artist,
           row["title"].to_text(), row["format"].to_text(), QString::number(row["size"].to_int()),
           row["path"].to_text());
}

QString missing_playlist(int64_t id) { return QStringLiteral("歌单不存在: ") + QString::number(id); }

int playlist_create(const Args& args, storage::PlaylistRepo& playlists) {
  const int64_t id = playlists.create(args.name);
  print(QStringLiteral("创建歌单 [%1] ").arg(id) + args.name);
  return EXIT_OK;
}

int playlist_add(const Args& args, storage::Connection& conn, storage::PlaylistRepo& playlists) {
  // The library's tracks (id, lower-case title), read once when the first argument needs them,
  // however many ids and title fragments follow.
  std::optional<std::vector<std::pair<int64_t, QString>>> library;
  QSet<int64_t> known;
  const auto tracks = [&]() -> const std::vector<std::pair<int64_t, QString>>& {
    if (!library) {
      library.emplace();
      for (const storage::Row& row : storage::LibraryRepo(conn).tracks()) {
        library->emplace_back(row["id"].to_int(), text::lower(row["title"].to_text()));
        known.insert(library->back().first);
      }
    }
    return *library;
  };
  std::vector<int64_t> ids;
  for (const QString& arg : args.tracks) {
    if (auto id = detail::track_id_of_digits(arg)) {
      tracks();
      // Checked here, so that nothing is added (and no database error escapes) for an id that
      // names no track.
      if (!known.contains(*id)) {
        print(QStringLiteral("曲目不存在: ") + QString::number(*id));
        return EXIT_FAILED;
      }
      ids.push_back(*id);
      continue;
    }
    // An empty fragment would be found in every title: it selects nothing, not the whole library.
    bool matched = false;
    if (!arg.isEmpty()) {
      const QString fragment = text::lower(arg);
      for (const auto& [id, title] : tracks()) {
        if (title.contains(fragment)) {
          ids.push_back(id);
          matched = true;
        }
      }
    }
    if (!matched) {
      print(QStringLiteral("未匹配到曲目: ") + arg);
      return EXIT_FAILED;
    }
  }
  if (!playlists.get(args.playlist)) {
    print(missing_playlist(args.playlist));
    return EXIT_FAILED;
  }
  playlists.add_tracks(args.playlist, ids);
  const auto after = playlists.get(args.playlist);
  print(QStringLiteral("歌单 [%1] 现有 %2 首").arg(args.playlist).arg(after ? after->track_count : 0));
  return EXIT_OK;
}

int playlist_rm(const Args& args, storage::PlaylistRepo& playlists) {
  const int64_t track_id = detail::parse_track_id(args.track);
  if (!playlists.get(args.playlist)) {
    print(missing_playlist(args.playlist));
    return EXIT_FAILED;
  }
  bool member = false;
  for (const storage::Row& row : playlists.tracks(args.playlist)) member = member || row["id"].to_int() == track_id;
  if (!member) {
    print(QStringLiteral("歌单 [%1] 中没有曲目 ").arg(args.playlist) + args.track);
    return EXIT_FAILED;
  }
  playlists.remove_track(args.playlist, track_id);
  print(QStringLiteral("已移除曲目 ") + args.track +
        QStringLiteral("（下次同步将删除设备对应文件，需 --allow-delete）"));
  return EXIT_OK;
}

int playlist_show(const Args& args, storage::PlaylistRepo& playlists) {
  const auto playlist = playlists.get(args.playlist);
  if (!playlist) {
    print(missing_playlist(args.playlist));
    return EXIT_FAILED;
  }
  print(QStringLiteral("[%1] ").arg(playlist->id) + playlist->name +
        QStringLiteral(" (%1 首)").arg(playlist->track_count));
  for (const storage::Row& row : playlists.tracks(args.playlist)) {
    print(QStringLiteral("  %1. [%2] ").arg(row["position"].to_int(), 3).arg(row["id"].to_int()) +
          row["artist"].to_text() + QStringLiteral(" - ") + row["title"].to_text());
  }
  return EXIT_OK;
}

}  // namespace

int cmd_scan(const Args& args) {
  setup_logging();
  // Stored as an absolute path: a relative one would name another folder (and its tracks other
  // files) as soon as a later command runs elsewhere.
  const std::optional<QString> typed = typed_folder(args, args.dir);
  if (!typed) return EXIT_FAILED;
  const QString dir = detail::normal_path(*typed);
  // A folder that is not there would otherwise be registered as a music folder and scanned
  // again on every later rescan.
  if (!QFileInfo(dir).isDir()) {
    print(QStringLiteral("路径不存在或不是目录: ") + dir);
    return EXIT_FAILED;
  }
  application::ScanLibraryOptions options;
  options.dedupe = !args.no_dedupe;
  options.check_cancelled = interrupt_hook();
  int64_t not_utf8 = 0;
  options.on_name_skipped = [&not_utf8](const QString&) { ++not_utf8; };
  int64_t stored = 0;
  options.on_stored = [&stored](int64_t n) { stored += n; };
  application::ScanLibraryReport report;
  options.report = &report;
  // A cancelled scan keeps what it catalogued, and says so before "已取消".
  const auto tell_cancelled = [&] {
    print(application::scan_cancelled_text(stored) + QStringLiteral(" -> ") + db_text());
  };
  int64_t count = 0;
  try {
    count = application::scan_library(db_text(), QStringList{dir}, options);
    // A Ctrl-C after the scan's last check but before its summary still cancels it: the summary
    // and "已取消" are never both told.
    finish_uninterrupted();
  } catch (const CancelledError&) {
    if (interrupted()) tell_cancelled();
    throw;
  } catch (const Interrupted&) {
    tell_cancelled();
    throw;
  }
  QString summary = QStringLiteral("扫描完成: %1 首 -> ").arg(count) + db_text();
  if (not_utf8 > 0) summary += QStringLiteral("（%1 个文件名不是有效的 UTF-8，已跳过）").arg(not_utf8);
  if (const QString copies = application::copies_text(report); !copies.isEmpty())
    summary += QStringLiteral("（") + copies + QStringLiteral("）");
  summary += application::unread_summary(report);
  print(summary);
  for (const QString& line : application::unread_lines(report)) print(line);
  // What it could not read it was asked to read.
  return report.complete() ? EXIT_OK : EXIT_FAILED;
}

int cmd_list(const Args&) {
  std::unique_ptr<storage::Connection> conn = storage::connect(db_path());
  const std::vector<storage::Row> tracks = storage::LibraryRepo(*conn).tracks();
  print(QStringLiteral("--- 曲目 (%1) ---").arg(tracks.size()));
  for (const storage::Row& row : tracks) print(track_line(row));
  print(QStringLiteral("--- 歌单 ---"));
  for (const storage::Playlist& p : storage::PlaylistRepo(*conn).list())
    print(QStringLiteral("  [%1] ").arg(p.id) + p.name + QStringLiteral(" (%1 首)").arg(p.track_count));
  return EXIT_OK;
}

int cmd_convert(const Args& args) {
  setup_logging();
  const std::function<void()> check_cancelled = interrupt_hook();
  int64_t failed = 0;
  const application::PendingConverter converter = [&](const QString& source) {
    check_cancelled();
    conversion::ConversionResult result = conversion::convert_ncm(source);
    // A converter stopped by Ctrl-C did not fail on the file: it stays pending.
    if (!result.ok && interrupted()) throw CancelledError();
    if (!result.ok) ++failed;
    return result;
  };
  const int64_t converted = application::convert_pending_library(db_text(), {}, converter);
  if (args.json) {
    Json out = Json::object();
    out["ok"] = failed == 0;
    out["converted"] = converted;
    JsonDumpOptions layout;
    layout.indent = -1;
    print(QString::fromStdString(dump_json(out, layout)));
  } else {
    QString line = QStringLiteral("NCM 转换: 成功 %1").arg(converted);
    if (failed) line += QStringLiteral("，失败 %1").arg(failed);
    print(line);
  }
  return failed ? EXIT_FAILED : EXIT_OK;
}

int cmd_playlist(const Args& args) {
  std::unique_ptr<storage::Connection> conn = storage::connect(db_path());
  storage::PlaylistRepo playlists(*conn);
  if (args.pl_cmd == QStringLiteral("create")) return playlist_create(args, playlists);
  if (args.pl_cmd == QStringLiteral("add")) return playlist_add(args, *conn, playlists);
  if (args.pl_cmd == QStringLiteral("rm")) return playlist_rm(args, playlists);
  if (args.pl_cmd == QStringLiteral("show")) return playlist_show(args, playlists);
  throw std::logic_error("unknown playlist subcommand " + text::to_utf8(args.pl_cmd));
}

void register_library_commands(Parser& parser) {
  parser.add_command(Rank::SCAN, "scan", "扫描音乐文件夹", [](Parser& p, CLI::App& cmd) {
    p.add_text(cmd, "dir", &Args::dir, "音乐文件夹（可用相对路径）");
    p.add_flag(cmd, "--no-dedupe", &Args::no_dedupe, "不过滤 '(1)' 副本（默认自动去重）");
    p.set_function(cmd, &cmd_scan);
  });
  parser.add_command(Rank::LIST, "list", "列出曲目与歌单",
                     [](Parser& p, CLI::App& cmd) { p.set_function(cmd, &cmd_list); });
  parser.add_command(Rank::CONVERT, "convert", "转换待处理 NCM", [](Parser& p, CLI::App& cmd) {
    p.add_flag(cmd, "--json", &Args::json, JSON_HELP);
    p.set_function(cmd, &cmd_convert);
  });
  parser.add_command(Rank::PLAYLIST, "playlist", "歌单管理", [](Parser& p, CLI::App& cmd) {
    Parser::require_subcommand(cmd);
    CLI::App& create = p.add_subcommand(cmd, "create", "新建歌单", &Args::pl_cmd);
    p.add_text(create, "name", &Args::name, "歌单名");
    p.set_function(create, &cmd_playlist);
    CLI::App& add = p.add_subcommand(cmd, "add", "把曲目加进歌单", &Args::pl_cmd);
    p.add_int(add, "playlist", &Args::playlist, PLAYLIST_ID_HELP);
    p.add_texts(add, "tracks", &Args::tracks, "曲目 ID 或标题子串");
    p.set_function(add, &cmd_playlist);
    CLI::App& rm = p.add_subcommand(cmd, "rm", "从歌单移除一首曲目", &Args::pl_cmd);
    p.add_int(rm, "playlist", &Args::playlist, PLAYLIST_ID_HELP);
    p.add_text(rm, "track", &Args::track, "曲目 ID");
    p.set_function(rm, &cmd_playlist);
    CLI::App& show = p.add_subcommand(cmd, "show", "列出歌单里的曲目", &Args::pl_cmd);
    p.add_int(show, "playlist", &Args::playlist, PLAYLIST_ID_HELP);
    p.set_function(show, &cmd_playlist);
  });
}

}  // namespace corvalen::cli
