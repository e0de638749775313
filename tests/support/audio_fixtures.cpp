/*
 * Builds small audio files in five formats, byte by byte, and tags them with TagLib. Each
 * generator writes the headers from which a reader takes format and duration, and fills the rest
 * mostly with zeros. write_audio puts the bytes on disk first and tag_audio then opens that file
 * again, since the tags are edited into an existing file.
 */
#include "support/audio_fixtures.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>

#include <taglib/flacfile.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

namespace corvalen::test {

namespace {

// Lowest byte first: 8000 (0x1F40) in 4 bytes becomes 40 1F 00 00, where put_be gives 00 00 1F 40.
// Bits above the given width are dropped.
void put_le(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
void put_be(std::string& s, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

std::string wav(double seconds) {
  const uint32_t rate = 8000;
  uint32_t frames = uint32_t(seconds * rate);
  uint32_t data = frames * 2;
  std::string s = "RIFF";
  // 36 is what lies between this field and the samples: 4 for WAVE, 24 for the fmt chunk and 8 for
  // the data header. One second has 8000 frames, 16000 data bytes and so 16036 here.
  put_le(s, 36 + data, 4);
  s += "WAVEfmt ";
  put_le(s, 16, 4);
  put_le(s, 1, 2);  // PCM
  put_le(s, 1, 2);  // mono
  put_le(s, rate, 4);
  put_le(s, rate * 2, 4);  // bytes per second
  // Bytes per frame, then bits per sample; both have to agree with the 2 bytes per frame behind
  // the data size.
  put_le(s, 2, 2);
  put_le(s, 16, 2);
  s += "data";
  put_le(s, data, 4);
  s.append(data, '\0');
  return s;
}

std::string flac(double seconds) {
  const uint64_t rate = 8000;
  uint64_t samples = uint64_t(seconds * double(rate));
  std::string s = "fLaC";
  s.push_back(char(0x80));  // last block, STREAMINFO
  // Length of the block: 2+2+3+3 for the block and frame sizes, 8 for the packed fields and 16 for
  // the MD5.
  put_be(s, 34, 3);
  put_be(s, 4096, 2);
  put_be(s, 4096, 2);
  put_be(s, 0, 3);
  put_be(s, 0, 3);
  // From the top: 20 bits of sample rate, 3 of channels minus one, 5 of sample size minus one, 36
  // of sample count. The count must stay below 2^36 or it would run into the sample size.
  uint64_t packed = (rate << 44) | (uint64_t(1 - 1) << 41) | (uint64_t(16 - 1) << 36) | samples;
  put_be(s, packed, 8);
  s.append(16, '\0');  // MD5 of the audio: unknown
  // One frame's worth of bytes so that the stream is not empty.
  s += std::string("\xFF\xF8\x69\x08\x00\x00\x00", 7);
  s.append(32, '\0');
  return s;
}

// One second gives 38 frames (38.28 cut down), slightly less than asked for; very short lengths
// still get two frames.
std::string mp3(double seconds) {
  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, mono, no padding: 417-byte frames of 1152 samples.
  int frames = std::max(2, int(seconds * 44100.0 / 1152.0));
  std::string s;
  for (int i = 0; i < frames; ++i) {
    s += std::string("\xFF\xFB\x90\xC4", 4);
    s.append(417 - 4, '\0');
  }
  return s;
}

// The Ogg checksum works from the top bit down, starts at 0 and has no final inversion, so the
// common reflected CRC-32 would not match. The table is filled on the first call and kept.
uint32_t ogg_crc(const std::string& data) {
  static uint32_t table[256];
  static bool init = false;
  if (!init) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int j = 0; j < 8; ++j) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
      table[i] = r;
    }
    init = true;
  }
  uint32_t crc = 0;
  for (unsigned char c : data) crc = (crc << 8) ^ table[((crc >> 24) & 0xFF) ^ c];
  return crc;
}

// Each packet has to end within this page, and the lacing values may number 255 at most, since one
// byte holds their count.
std::string ogg_page(const std::vector<std::string>& packets, int flags, uint64_t granule, uint32_t seq) {
  std::string lacing;
  std::string body;
  for (const auto& p : packets) {
    size_t n = p.size();
    // A value below 255 ends a packet, so 300 bytes become 255 and 45, and exactly 255 bytes
    // become 255 and 0.
    while (n >= 255) {
      lacing.push_back(char(255));
      n -= 255;
    }
    lacing.push_back(char(n));
    body += p;
  }
  std::string s = "OggS";
  s.push_back('\0');
  s.push_back(char(flags));
  put_le(s, granule, 8);
  put_le(s, 0x4356524C, 4);  // stream serial
  put_le(s, seq, 4);
  put_le(s, 0, 4);  // CRC, filled below
  s.push_back(char(lacing.size()));
  s += lacing;
  s += body;
  // The checksum covers the whole page with its own field at zero, so it is computed last and then
  // written over bytes 22 to 25, behind the 4+1+1+8+4+4 bytes that precede it.
  uint32_t crc = ogg_crc(s);
  for (int i = 0; i < 4; ++i) s[22 + i] = char((crc >> (8 * i)) & 0xFF);
  return s;
}

std::string ogg(double seconds) {
  const uint32_t rate = 8000;
  std::string id = "\x01vorbis";
  put_le(id, 0, 4);  // version
  id.push_back(1);   // channels
  put_le(id, rate, 4);
  put_le(id, 0, 4);
  put_le(id, 64000, 4);
  put_le(id, 0, 4);
  id.push_back(char(0xB8));  // block sizes 256 / 2048
  id.push_back(1);           // framing
  std::string comment = "\x03vorbis";
  std::string vendor = "corvalen test";
  put_le(comment, vendor.size(), 4);
  comment += vendor;
  put_le(comment, 0, 4);
  comment.push_back(1);
  std::string setup = "\x05vorbis";
  // The setup header holds no codebooks, only zeros: the stream can carry tags but cannot be
  // decoded.
  setup.append(8, '\0');
  // Flag 0x02 marks the first page of the stream and 0x04 the last. The duration follows from the
  // last granule: 1.5 seconds give 12000 at 8000 Hz.
  std::string s = ogg_page({id}, 0x02, 0, 0);
  s += ogg_page({comment, setup}, 0x00, 0, 1);
  s += ogg_page({std::string(16, '\0')}, 0x04, uint64_t(seconds * rate), 2);
  return s;
}

// The size includes the 8 header bytes, so a body of 64 gives 72. type has to have four
// characters.
std::string atom(const char* type, const std::string& body) {
  std::string s;
  put_be(s, 8 + body.size(), 4);
  s += std::string(type, 4);
  s += body;
  return s;
}

std::string m4a(double seconds) {
  const uint32_t scale = 44100;
  uint32_t duration = uint32_t(seconds * scale);
  std::string ftyp = "M4A ";
  put_be(ftyp, 0, 4);
  ftyp += "M4A mp42isom";
  std::string mvhd;
  put_be(mvhd, 0, 4);  // version, flags
  put_be(mvhd, 0, 4);
  put_be(mvhd, 0, 4);
  // The movie header counts milliseconds and mdhd counts samples: 2 seconds are 2000 here and
  // 88200 there.
  put_be(mvhd, 1000, 4);
  put_be(mvhd, uint64_t(seconds * 1000), 4);
  put_be(mvhd, 0x00010000, 4);
  put_be(mvhd, 0x0100, 2);
  mvhd.append(10, '\0');
  // The identity matrix: 0x00010000 is 1.0 in 16.16 fixed point and 0x40000000 is 1.0 in 2.30.
  for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) put_be(mvhd, v, 4);
  mvhd.append(24, '\0');
  put_be(mvhd, 2, 4);
  std::string mdhd;
  put_be(mdhd, 0, 4);
  put_be(mdhd, 0, 4);
  put_be(mdhd, 0, 4);
  put_be(mdhd, scale, 4);
  put_be(mdhd, duration, 4);
  put_be(mdhd, 0x55C4, 2);  // language "und"
  put_be(mdhd, 0, 2);
  std::string hdlr;
  put_be(hdlr, 0, 4);
  put_be(hdlr, 0, 4);
  hdlr += "soun";
  hdlr.append(12, '\0');
  hdlr.push_back('\0');
  std::string stsd;
  put_be(stsd, 0, 4);
  put_be(stsd, 1, 4);
  std::string mp4a;
  mp4a.append(6, '\0');
  put_be(mp4a, 1, 2);  // data reference index
  mp4a.append(8, '\0');
  put_be(mp4a, 1, 2);   // channels
  put_be(mp4a, 16, 2);  // sample size
  put_be(mp4a, 0, 4);
  put_be(mp4a, uint64_t(scale) << 16, 4);
  stsd += atom("mp4a", mp4a);
  // Version and flags, then a count of zero. stts, stsc and stco share this form, while stsz has a
  // sample size field before its count.
  std::string empty_table;
  put_be(empty_table, 0, 4);
  put_be(empty_table, 0, 4);
  std::string stsz;
  put_be(stsz, 0, 4);
  put_be(stsz, 0, 4);
  put_be(stsz, 0, 4);
  std::string stbl = atom("stsd", stsd) + atom("stts", empty_table) + atom("stsc", empty_table) + atom("stsz", stsz) +
                     atom("stco", empty_table);
  std::string smhd;
  put_be(smhd, 0, 8);
  std::string minf = atom("smhd", smhd) + atom("stbl", stbl);
  std::string mdia = atom("mdhd", mdhd) + atom("hdlr", hdlr) + atom("minf", minf);
  std::string tkhd;
  put_be(tkhd, 7, 4);
  tkhd.append(80, '\0');
  std::string trak = atom("tkhd", tkhd) + atom("mdia", mdia);
  std::string moov = atom("mvhd", mvhd) + atom("trak", trak);
  return atom("ftyp", ftyp) + atom("moov", moov) + atom("mdat", std::string(64, '\0'));
}

TagLib::PropertyMap to_map(const AudioTags& tags) {
  TagLib::PropertyMap m;
  for (const auto& [key, values] : tags) {
    TagLib::StringList list;
    // Without the explicit UTF8, TagLib would take the bytes as Latin-1 and garble Chinese text.
    for (const auto& v : values) list.append(TagLib::String(v, TagLib::String::UTF8));
    m.insert(TagLib::String(key, TagLib::String::UTF8), list);
  }
  return m;
}

// Throws when TagLib cannot read or save the file, so a test stops at its fixture and not at a
// later comparison.
template <class F>
void save(F& file, const AudioTags& tags, const std::filesystem::path& path) {
  if (!file.isValid()) throw std::runtime_error("fixture not readable: " + path.string());
  file.setProperties(to_map(tags));
  if (!file.save()) throw std::runtime_error("fixture not saved: " + path.string());
}

}  // namespace

std::string audio_bytes(AudioKind kind, double seconds) {
  switch (kind) {
    case AudioKind::WAV: return wav(seconds);
    case AudioKind::FLAC: return flac(seconds);
    case AudioKind::MP3: return mp3(seconds);
    case AudioKind::OGG: return ogg(seconds);
    case AudioKind::M4A: return m4a(seconds);
  }
  // Reached only with a value outside the enumerators above.
  return {};
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void tag_audio(const std::filesystem::path& path, AudioKind kind, const AudioTags& tags) {
  // The false turns read-only off, because save writes through this stream. It is declared ahead
  // of the File objects, which borrow it, and so outlives each of them.
  TagLib::FileStream stream(path.c_str(), false);
  switch (kind) {
    case AudioKind::WAV: {
      TagLib::RIFF::WAV::File f(&stream);
      save(f, tags, path);
      break;
    }
    case AudioKind::FLAC: {
      TagLib::FLAC::File f(&stream, TagLib::ID3v2::FrameFactory::instance());
      save(f, tags, path);
      break;
    }
    case AudioKind::MP3: {
      TagLib::MPEG::File f(&stream, TagLib::ID3v2::FrameFactory::instance());
      save(f, tags, path);
      break;
    }
    case AudioKind::OGG: {
      TagLib::Ogg::Vorbis::File f(&stream);
      save(f, tags, path);
      break;
    }
    case AudioKind::M4A: {
      TagLib::MP4::File f(&stream);
      save(f, tags, path);
      break;
    }
  }
}

void write_audio(const std::filesystem::path& path, AudioKind kind, const AudioTags& tags, double seconds) {
  write_bytes(path, audio_bytes(kind, seconds));
  // Without tags TagLib never opens the file, which then holds just what audio_bytes returned.
  if (!tags.empty()) tag_audio(path, kind, tags);
}

}  // namespace corvalen::test
