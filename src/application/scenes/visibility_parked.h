#pragma once
// The parking log of a device ("parked.json" in its data folder): which files are parked under
// "<name>.off" and for which scene, and the transaction state of a visibility change. Read
// tolerantly (a missing or damaged file is the empty stable log), written whole and atomically.
// Also the small name rules of parked files and the stored-value cleaning shared with the scene
// panel memory. Logs through "corvalen.application.visibility".
#include "application/scenes/visibility.h"
#include "util/beneath.h"
#include "util/json.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::application {

// Where the log lies: the device data folder joined with "parked.json".
std::filesystem::path parked_path(const std::filesystem::path& data_root);

// Never fails for a missing, unreadable or damaged file (the empty log, with one WARNING for a
// damaged one). A failure to test whether the file exists, other than absence, is thrown.
ParkedLog load_parked(const std::filesystem::path& data_root);
// The same for a decision a damaged log must not be guessed into: absent, with one WARNING, when
// the file is there and cannot be read.
std::optional<ParkedLog> load_parked_if_whole(const std::filesystem::path& data_root);
// The same for a step that changes the device by the log: a file that is there and cannot be
// read is SceneRecordError "停放记录 parked.json 损坏（<why>）：<refused>".
ParkedLog load_parked_whole(const std::filesystem::path& data_root, const QString& refused);

// Stamps data.updated_at, then writes the log whole and atomically through the device handle
// (creating the data folder when it is missing), unless the device holds the same log already but
// for its stamp (detail::write_device_record, which also writes a full device's log in place where
// it fits). Throws std::filesystem::filesystem_error; the old file then stays as it was.
// `room`: the size in bytes the file takes at least (blanks after the record), so that the later
// versions of an unfinished change fit in the space it holds.
void save_parked(const fs::Beneath& device, const std::filesystem::path& data_root, ParkedLog& data, int64_t room = 0);

// Local time now with its UTC offset, to whole seconds: "2026-12-19T14:05:09+08:00". An offset
// of zero is "+00:00", never "Z".
QString now_iso();

// A stored value as an integer: integers as they are, booleans 1/0, fractions truncated toward
// zero, texts of an optional sign and digits (white space around allowed); anything else 0.
long long as_int(const Json& value);
// A stored list as scene ids: the text form of every element, empty ones left out, repeats kept;
// anything that is not a list gives absent (no recorded intent).
std::optional<QStringList> as_id_list(const Json& value);

// The name without one trailing ".off" (case-sensitive); other names unchanged.
QString strip_off(const QString& name);
// True when `rel` ends with exactly ".off" and the name before it has an audio extension
// (case-insensitive), taken from the last component ("/" or "\" separate folders).
bool is_audio_off(const QString& rel);

// A relative name read from a device or a stored file that may be joined onto the device root:
// the shared validator (not empty, not absolute, no "." or ".." or empty component, no drive).
bool safe_name(const QString& name);

// A parked file found on the disk: its path relative to the device root with "/" separators,
// and its full path.
struct OffFile {
  QString rel;
  std::filesystem::path path;
  bool operator==(const OffFile&) const = default;
};

// Every regular file below `root` whose name ends with exactly ".off" and does not begin with
// ".": a folder's files in code-point order of their names, then its subfolders in that order,
// depth first. Hidden folders, the system and data folders devices carry, and symlinked folders
// are never entered; folders that cannot be listed (a missing root included) are passed over,
// and those that are there but could not be read are named in `unlisted` (DeviceFileWalk).
std::vector<OffFile> iter_off_files(const std::filesystem::path& root, QStringList* unlisted = nullptr);

namespace detail {
// True when the last component of `rel` has an audio extension ("a.MP3" yes, "a.txt" and ".mp3"
// no): the part from its last dot, a dot that is neither its first nor its last character.
bool has_audio_extension(const QString& rel);
// The music extensions (lower case, with the dot) and the folder names a device walk never
// enters (compared exactly); the local library's lists, kept here until that module offers them.
// A stored value is empty when it is null, false, zero, "", [] or {}.
bool is_empty_value(const Json& v);
// The text form of a value: texts as they are, integers in decimal, other values a non-empty
// text that is never one of the log states.
QString text_form(const Json& v);
// The text form of a member, or "" when the member is absent or empty.
QString member_text(const Json& obj, const char* key);
// The truth of a member (absent and empty values are false).
bool member_truth(const Json& obj, const char* key);
// The ISO form of a time with its own offset ("+00:00" for UTC).
QString iso_with_offset(const QDateTime& t);
// The clock of now_iso: local time now unless a test installed another. Returns the previous one.
using Clock = std::function<QDateTime()>;
Clock set_clock(Clock clock);
// Device JSON files are read up to this size; larger ones count as damaged.
std::optional<std::string> read_device_file(const std::filesystem::path& p);
// Whether something (a file, a folder, a dangling link) is at `p`; absence errors are "no",
// any other failure to look is thrown as std::filesystem::filesystem_error.
bool lexists(const std::filesystem::path& p);
// The type of `p` without following a final link; not_found when absent; other failures thrown.
std::filesystem::file_type file_type_of(const std::filesystem::path& p, bool follow = true);
// A test seam: asked with each path file_type_of looks at; a non-zero errno fails that look as the
// system would (a folder whose entries cannot be examined). Returns the previous one.
using LookFault = std::function<int(const std::filesystem::path& p)>;
LookFault set_look_fault(LookFault fault);
// The log as save_parked writes it (without room).
std::string render_parked(const ParkedLog& data);
// A little more than the bytes one entry adds to the log.
int64_t entry_bytes(const QString& key, const ParkedEntry& entry);
// Writes a record of the data folder atomically; a `stamped` one (indent 1, CR LF, a top-level
// "updated_at") not when the file holds the same already but for its time stamp
// (storage::write_if_changed). On a device without room for the atomic copy, a record that fits
// in the space of the one it replaces is written over it, blanks filling the rest. A failure
// otherwise is thrown and the old file stays.
void write_device_record(const fs::Beneath& device, const std::filesystem::path& file, const std::string& bytes,
                         bool stamped = true);
// The message of a failure for user texts and log lines (the errno text for system errors).
QString failure_message(const std::exception& e);
}  // namespace detail

}  // namespace corvalen::application
