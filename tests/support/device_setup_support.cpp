/*
 * Writes a FLAC header by hand, with a marker and one stream information block, then reopens the
 * file through TagLib to add the tags. A failed write, read or save throws, so a test does not go
 * on with a broken fixture.
 */
#include "support/device_setup_support.h"

#include "util/fs.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>

#include <taglib/flacfile.h>
#include <taglib/tpropertymap.h>

namespace corvalen::test {

void device_touch(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void device_write_flac(const std::filesystem::path& path, const QString& title, const QStringList& artists,
                       const QString& album, double seconds) {
  const uint32_t rate = 44100;
  // Rounded to the nearest sample: 0.5 s gives 22050.
  const auto samples = static_cast<uint64_t>(std::llround(seconds * rate));
  std::string b = "fLaC";
  b += '\x80';  // last metadata block, type 0 (stream information)
  // The block's length, 24 bits, highest byte first: 0x22 is 34, the 4 + 6 + 8 + 16 bytes appended
  // below.
  b += std::string("\x00\x00\x22", 3);
  b += std::string("\x10\x00\x10\x00", 4);  // block sizes 4096
  b += std::string(6, '\0');                // frame sizes unknown
  // 20 bits rate, 3 bits channels - 1 (mono: 0), 5 bits bits-per-sample - 1 (15), 36 bits samples.
  const uint64_t packed =
      (uint64_t(rate) << 44) | (uint64_t(0) << 41) | (uint64_t(15) << 36) | (samples & 0xFFFFFFFFFULL);
  // Highest byte first, as FLAC stores numbers; at 44100 Hz the first byte is 0x0A.
  for (int shift = 56; shift >= 0; shift -= 8) b += static_cast<char>((packed >> shift) & 0xFF);
  b += std::string(16, '\0');  // MD5 of the audio: unknown
  // The bytes must be on disk before TagLib opens the file by its path.
  device_touch(path, b);

  TagLib::FLAC::File file(path.c_str());
  if (!file.isValid()) throw std::runtime_error("fixture FLAC not readable: " + path.string());
  TagLib::PropertyMap props;
  // Without the UTF8 argument TagLib would take the bytes as Latin-1 and garble other scripts.
  const auto tl = [](const QString& s) { return TagLib::String(s.toStdString(), TagLib::String::UTF8); };
  if (!title.isEmpty()) props.insert("TITLE", TagLib::StringList(tl(title)));
  if (!artists.isEmpty()) {
    TagLib::StringList values;
    for (const QString& a : artists) values.append(tl(a));
    props.insert("ARTIST", values);
  }
  if (!album.isEmpty()) props.insert("ALBUM", TagLib::StringList(tl(album)));
  file.setProperties(props);
  if (!file.save()) throw std::runtime_error("fixture FLAC not saved: " + path.string());
}

}  // namespace corvalen::test
