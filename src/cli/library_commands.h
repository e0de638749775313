#pragma once
// The library and playlist commands: scan a music folder into the library, list every track and
// playlist, convert the pending NCM files, and create, fill, trim and show playlists. They work
// on this computer's library database only, never on a device.
#include "cli/cli.h"

#include <QString>
#include <cstdint>

namespace corvalen::cli {

void register_library_commands(Parser& parser);

// "扫描完成: <n> 首 -> <db>" (with the number of names passed over for not being UTF-8, if
// any); a path that is no folder is reported and registers nothing (1). A relative folder is
// stored as an absolute one.
int cmd_scan(const Args& args);
// Every track, then every playlist.
int cmd_list(const Args& args);
// "NCM 转换: 成功 <n>" or, with --json, {"ok": …, "converted": n}; 1 when a file failed.
int cmd_convert(const Args& args);
// create | add | rm | show, by args.pl_cmd; 1 when the playlist, a track or a match is missing.
int cmd_playlist(const Args& args);

namespace detail {

// The folder as typed in the platform's normal form: doubled and trailing separators and "."
// parts dropped, ".." kept, not made absolute; an empty result is ".".
QString normal_path(const QString& raw);
// A track id typed as digits only (any script's decimal digits; leading zeros ignored); absent
// for any other text. Digit characters that are no decimal digits (such as "²") throw
// std::invalid_argument.
std::optional<int64_t> track_id_of_digits(const QString& arg);
// A whole number with blanks around and an optional sign (any script's decimal digits);
// std::invalid_argument for anything else.
int64_t parse_track_id(const QString& arg);

}  // namespace detail

}  // namespace corvalen::cli
