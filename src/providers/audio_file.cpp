#include "providers/audio_file.h"

#include "providers/content_stream.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/text.h"

#include <algorithm>
#include <mutex>

#include <taglib/flacfile.h>
#include <taglib/flacproperties.h>
#include <taglib/id3v2tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tdebuglistener.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavproperties.h>

namespace corvalen::providers {

namespace {

class QuietListener : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

std::unique_ptr<TagLib::File> open_as(AudioFormat format, TagLib::IOStream* s) {
  switch (format) {
    case AudioFormat::FLAC: return std::make_unique<TagLib::FLAC::File>(s, TagLib::ID3v2::FrameFactory::instance());
    case AudioFormat::MP4: return std::make_unique<TagLib::MP4::File>(s);
    case AudioFormat::WAV: return std::make_unique<TagLib::RIFF::WAV::File>(s);
    case AudioFormat::OGG_VORBIS: return std::make_unique<TagLib::Ogg::Vorbis::File>(s);
    case AudioFormat::OGG_OPUS: return std::make_unique<TagLib::Ogg::Opus::File>(s);
    case AudioFormat::MPEG: return std::make_unique<TagLib::MPEG::File>(s, TagLib::ID3v2::FrameFactory::instance());
  }
  return nullptr;
}

// Whether TagLib's FLAC test could find its mark. It looks for "fLaC" anywhere in the first KiB
// after an ID3v2 tag, with a byte-by-byte search and a copy of that KiB, which is a visible share
// of reading a small file. With that KiB held in memory and no tag in front, one search there
// gives the same answer; otherwise TagLib is asked.
bool may_be_flac(TagLib::IOStream& stream) {
  auto* content = dynamic_cast<ContentStream*>(&stream);
  if (!content) return true;
  constexpr size_t FLAC_LOOK = 1024;  // TagLib's buffer size
  const std::string& head = content->head();
  const size_t span = std::min(FLAC_LOOK, size_t(content->length()));
  if (head.size() < span || std::string_view(head).substr(0, 3) == "ID3") return true;
  return std::string_view(head.data(), span).find("fLaC") != std::string_view::npos;
}

}  // namespace

const char* format_name(AudioFormat format) {
  switch (format) {
    case AudioFormat::FLAC: return "FLAC";
    case AudioFormat::MP4: return "MP4";
    case AudioFormat::WAV: return "WAV";
    case AudioFormat::OGG_VORBIS: return "Ogg Vorbis";
    case AudioFormat::OGG_OPUS: return "Ogg Opus";
    case AudioFormat::MPEG: return "MPEG";
  }
  return "?";
}

std::optional<AudioFormat> sniff_format(TagLib::IOStream& stream) {
  TagLib::IOStream* s = &stream;
  const auto is = [s](bool supported) {
    s->clear();
    s->seek(0);
    return supported;
  };
  s->seek(0);
  if (may_be_flac(stream) && is(TagLib::FLAC::File::isSupported(s))) return AudioFormat::FLAC;
  if (is(TagLib::MP4::File::isSupported(s))) return AudioFormat::MP4;
  if (is(TagLib::RIFF::WAV::File::isSupported(s))) return AudioFormat::WAV;
  if (is(TagLib::Ogg::Vorbis::File::isSupported(s))) return AudioFormat::OGG_VORBIS;
  if (is(TagLib::Ogg::Opus::File::isSupported(s))) return AudioFormat::OGG_OPUS;
  if (is(TagLib::MPEG::File::isSupported(s))) return AudioFormat::MPEG;
  return std::nullopt;
}

std::optional<AudioFormat> sniff_file(const QString& path) {
  prepare_taglib();
  std::unique_ptr<ContentStream> stream;
  try {
    stream = ContentStream::open(fs::to_path(path));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return sniff_format(*stream);
}

OpenedAudio::OpenedAudio() = default;
OpenedAudio::~OpenedAudio() = default;
OpenedAudio::OpenedAudio(OpenedAudio&&) noexcept = default;
OpenedAudio& OpenedAudio::operator=(OpenedAudio&&) noexcept = default;

std::optional<OpenedAudio> open_by_content(const QString& path, bool writable) {
  prepare_taglib();
  if (!writable) {
    std::unique_ptr<ContentStream> stream;
    try {
      stream = ContentStream::open(fs::to_path(path));
    } catch (const std::system_error&) {
      throw AudioOpenError(fs::regular_file_exists(path) ? "cannot open the file" : "not a regular file");
    }
    return open_by_content(std::move(stream));
  }
  // The stream opens without looking: a FIFO or a device in a track's place would hang it.
  if (!fs::regular_file_exists(path)) throw AudioOpenError("not a regular file");
  auto stream = std::make_unique<TagLib::FileStream>(fs::to_path(path).c_str(), false);
  if (!stream->isOpen()) throw AudioOpenError("cannot open the file");
  if (stream->readOnly()) throw AudioOpenError("cannot open the file for writing");
  return open_by_content(std::move(stream));
}

std::optional<OpenedAudio> open_by_content(std::unique_ptr<TagLib::IOStream> stream) {
  prepare_taglib();
  // A failed read looks like the end of the file to TagLib: a file that could not be read whole
  // is that failure, not a damaged file or content of no known format.
  const auto* content = dynamic_cast<const ContentStream*>(stream.get());
  const auto read_failed = [&] {
    if (content && content->read_error()) throw_fs_error("read", content->name(), content->read_error());
  };
  OpenedAudio o;
  o.stream = std::move(stream);
  std::optional<AudioFormat> format = sniff_format(*o.stream);
  read_failed();
  if (!format) return std::nullopt;
  o.format = *format;
  o.file = open_as(*format, o.stream.get());
  read_failed();
  if (!o.file->isValid()) throw std::runtime_error(std::string("not a readable ") + format_name(*format) + " file");
  return o;
}

void prepare_taglib() {
  static QuietListener listener;
  static std::once_flag once;
  std::call_once(once, [] {
    TagLib::setDebugListener(&listener);
    // TagLib fills its ID3v2 frame and TXXX key tables on first use, without a lock: threads
    // that read or write tags for the first time at once race on them (an entry is lost and
    // leaked). Filling them here, before any file is opened, leaves later use read-only.
    // Setting and reading a text frame and a TXXX frame goes through all of them.
    TagLib::ID3v2::Tag tag;
    TagLib::PropertyMap fill;
    fill.insert("TITLE", TagLib::StringList("-"));
    fill.insert("MUSICBRAINZ_ALBUMID", TagLib::StringList("-"));
    tag.setProperties(fill);
    (void)tag.properties();
  });
}

QString to_qstring(const TagLib::String& s) { return text::from_utf8(s.to8Bit(true)); }

TagLib::String to_tstring(const QString& s) { return TagLib::String(text::to_utf8(s), TagLib::String::UTF8); }

QStringList property_values(const TagLib::PropertyMap& map, const char* key) {
  QStringList out;
  // Finding a key makes an upper-case copy of it: an untagged file's empty map is not asked.
  if (map.isEmpty()) return out;
  auto it = map.find(key);
  if (it == map.end()) return out;
  for (const TagLib::String& v : it->second) out.push_back(to_qstring(v));
  return out;
}

double length_seconds(const TagLib::File& file) {
  const TagLib::AudioProperties* p = file.audioProperties();
  if (!p) return 0.0;
  if (auto* w = dynamic_cast<const TagLib::RIFF::WAV::Properties*>(p);
      w && w->sampleFrames() > 0 && w->sampleRate() > 0)
    return double(w->sampleFrames()) / double(w->sampleRate());
  if (auto* f = dynamic_cast<const TagLib::FLAC::Properties*>(p); f && f->sampleFrames() > 0 && f->sampleRate() > 0)
    return double(f->sampleFrames()) / double(f->sampleRate());
  return std::max(0, p->lengthInMilliseconds()) / 1000.0;
}

}  // namespace corvalen::providers
