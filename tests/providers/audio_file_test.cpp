#include "providers/audio_file.h"

#include "support/audio_fixtures.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <taglib/tfilestream.h>

using namespace corvalen;
using namespace corvalen::providers;
using corvalen::test::AudioKind;

namespace {

std::string id3_prefixed(const std::string& bytes) {
  // An ID3v2.4 header declaring a 10-byte tag, then the tag's (empty) bytes.
  return std::string("ID3\x04\x00\x00\x00\x00\x00\x0a", 10) + std::string(10, '\0') + bytes;
}

std::string wav_holding_mpeg_frames() {
  // Sample data that happens to hold MPEG frames is still WAV: MPEG is recognised last.
  std::string b = test::audio_bytes(AudioKind::WAV);
  const std::string mp3 = test::audio_bytes(AudioKind::MP3);
  b.replace(44, 1500, mp3.substr(0, 1500));
  return b;
}

// WAV bytes with the FLAC mark written into the samples at `at`.
std::string wav_with_flac_mark(size_t at) {
  std::string b = test::audio_bytes(AudioKind::WAV);
  b.replace(at, 4, "fLaC");
  return b;
}

}  // namespace

TEST(AudioFile, SniffsByContent) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<AudioFormat> format;
  };
  const std::vector<Case> cases = {
      {"a.wav", test::audio_bytes(AudioKind::WAV), AudioFormat::WAV},
      {"a.flac", test::audio_bytes(AudioKind::FLAC), AudioFormat::FLAC},
      {"a.mp3", test::audio_bytes(AudioKind::MP3), AudioFormat::MPEG},
      {"a.ogg", test::audio_bytes(AudioKind::OGG), AudioFormat::OGG_VORBIS},
      {"a.m4a", test::audio_bytes(AudioKind::M4A), AudioFormat::MP4},
      {"disguised.mp3", test::audio_bytes(AudioKind::FLAC), AudioFormat::FLAC},
      {"prefixed.mp3", id3_prefixed(test::audio_bytes(AudioKind::FLAC)), AudioFormat::FLAC},
      {"frames.wav", wav_holding_mpeg_frames(), AudioFormat::WAV},
      // The FLAC mark counts anywhere in the first KiB, and only there.
      {"early-mark.wav", wav_with_flac_mark(600), AudioFormat::FLAC},
      {"late-mark.wav", wav_with_flac_mark(1100), AudioFormat::WAV},
      {"prefixed-late-mark.mp3", id3_prefixed(wav_with_flac_mark(1010)), AudioFormat::FLAC},
      {"notes.mp3", "just text", std::nullopt},
      {"empty.mp3", "", std::nullopt},
  };
  QTemporaryDir tmp;
  for (const Case& c : cases) {
    const QString path = tmp.path() + QLatin1Char('/') + QString::fromUtf8(c.name);
    test::write_bytes(fs::to_path(path), c.bytes);
    EXPECT_EQ(sniff_file(path), c.format) << c.name;
    TagLib::FileStream plain(fs::to_path(path).c_str(), true);
    EXPECT_EQ(sniff_format(plain), c.format) << c.name;
    // A WAV taken for FLAC is a damaged FLAC file.
    if (std::string_view(c.name).find("mark") != std::string_view::npos && c.format == AudioFormat::FLAC) {
      EXPECT_THROW(open_by_content(path), std::runtime_error) << c.name;
      continue;
    }
    std::optional<OpenedAudio> opened = open_by_content(path);
    ASSERT_EQ(opened.has_value(), c.format.has_value()) << c.name;
    if (opened) {
      EXPECT_EQ(opened->format, *c.format) << c.name;
    }
  }
}

TEST(AudioFile, OpenFailuresAreTellable) {
  QTemporaryDir tmp;
  const QString missing = tmp.path() + QStringLiteral("/missing.flac");
  EXPECT_FALSE(sniff_file(missing));
  EXPECT_THROW(open_by_content(missing), AudioOpenError);
  // A recognised but damaged file is a failure of its own, not an unopenable one.
  const QString broken = tmp.path() + QStringLiteral("/broken.flac");
  test::write_bytes(fs::to_path(broken), std::string("fLaC") + std::string(40, '\xEE'));
  try {
    open_by_content(broken);
    FAIL() << "damaged file opened";
  } catch (const AudioOpenError&) {
    FAIL() << "damaged file reported as unopenable";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "not a readable FLAC file");
  }
}
