#pragma once
// One reader for audio files by their content (never their name), used by the library scan, the
// output validator and the device song scan: the format sniffing, opening the matching TagLib file
// class over a stream, and the readings those callers share.
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <stdexcept>

namespace TagLib {
class File;
class FileStream;
class IOStream;
class PropertyMap;
class String;
}  // namespace TagLib

namespace corvalen::providers {

enum class AudioFormat { FLAC, MP4, WAV, OGG_VORBIS, OGG_OPUS, MPEG };

// "FLAC", "MP4", "WAV", "Ogg Vorbis", "Ogg Opus", "MPEG".
const char* format_name(AudioFormat format);

// The format the content shows, or absent for content of no known format. The stricter signatures
// are tried first: MPEG is recognised by a frame sync anywhere near the start, which other
// containers may hold by chance, so it comes last; an ID3v2 tag in front of FLAC leaves it FLAC.
// Leaves the stream at its start.
std::optional<AudioFormat> sniff_format(TagLib::IOStream& stream);
// The same for a file; absent also when the file cannot be opened.
std::optional<AudioFormat> sniff_file(const QString& path);

// The file cannot be opened (for writing, when asked).
class AudioOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file opened by its content. The file object reads through the stream, so both go together
// (the file is destroyed first).
struct OpenedAudio {
  std::unique_ptr<TagLib::IOStream> stream;
  std::unique_ptr<TagLib::File> file;
  AudioFormat format = AudioFormat::MPEG;

  OpenedAudio();
  ~OpenedAudio();
  OpenedAudio(OpenedAudio&&) noexcept;
  OpenedAudio& operator=(OpenedAudio&&) noexcept;
};

// Opens `path` as the format its content shows; absent for content of no known format. Throws
// AudioOpenError ("cannot open the file", "cannot open the file for writing") and
// std::runtime_error ("not a readable <format> file") when the format is recognised but the file
// is damaged, std::filesystem::filesystem_error when reading it failed. Readies TagLib first (see
// prepare_taglib). Read-only, the file is read through a ContentStream; writable, through TagLib's
// own file stream, which can save.
std::optional<OpenedAudio> open_by_content(const QString& path, bool writable = false);
// The same over a stream the caller made (a ContentStream over bytes it has already read).
std::optional<OpenedAudio> open_by_content(std::unique_ptr<TagLib::IOStream> stream);

// Readies TagLib once per process: installs a listener that drops its messages about damaged
// files (the callers report those through their own log lines), and fills the lookup tables
// TagLib would otherwise build lazily and unguarded, so that threads may use it side by side.
void prepare_taglib();

QString to_qstring(const TagLib::String& s);
TagLib::String to_tstring(const QString& s);

// The values of one property, in order; empty when the property is missing.
QStringList property_values(const TagLib::PropertyMap& map, const char* key);

// The stream length in seconds: exact from the sample count where the format knows it (WAV,
// FLAC), otherwise the reader's milliseconds; 0 without stream information.
double length_seconds(const TagLib::File& file);

}  // namespace corvalen::providers
