// The songs already on a device, 5,000 files in 50 folders: the bare listing, the listing with
// tags (the device scan; no file is hashed), and the whole import into a fresh library.
#include "application/device/device_media.h"
#include "application/device/device_songs.h"
#include "util/fs.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <taglib/flacfile.h>
#include <taglib/tpropertymap.h>

namespace {

namespace stdfs = std::filesystem;
using namespace corvalen;

// Writes one small tagged FLAC file, copies it into a folder tree, and runs three benchmarks over
// that tree, from bare listing to full import. The tree sits behind device() and is shared by
// them, so none may change it. Each benchmark compares its result with FOLDERS * PER_FOLDER, so a
// lost or extra file is reported as an error.
constexpr int FOLDERS = 50;
constexpr int PER_FOLDER = 100;

// A FLAC file with stream information (3 minutes) and three tags; no audio frames.
void write_template(const stdfs::path& path) {
  std::string b = "fLaC";
  // The top bit marks the last metadata block, and the low seven bits, 0, give its type,
  // STREAMINFO.
  b += '\x80';
  // The block length, 0x22 = 34 bytes: 4 + 6 + 8 + 16 as appended below. The explicit count 3 is
  // needed because the literal starts with a zero byte, at which a plain C string would end.
  b += std::string("\x00\x00\x22", 3);
  b += std::string("\x10\x00\x10\x00", 4);
  b += std::string(6, '\0');
  const uint64_t samples = 44100ULL * 180;
  // From the top: 20 bits of sample rate, 3 of channels minus one (1 is stereo), 5 of bits per
  // sample minus one (15 is 16 bits), 36 of sample count. 44100 * 180 = 7,938,000 samples give the
  // 180000 ms that BM_ScanDeviceAudio expects.
  const uint64_t packed = (uint64_t(44100) << 44) | (uint64_t(1) << 41) | (uint64_t(15) << 36) | samples;
  // FLAC stores the field big-endian, so the highest byte goes first.
  for (int shift = 56; shift >= 0; shift -= 8) b += static_cast<char>((packed >> shift) & 0xFF);
  b += std::string(16, '\0');
  // The unnamed stream is closed at the end of this statement, so the bytes are in the file before
  // TagLib opens it.
  std::ofstream(path, std::ios::binary) << b;
  TagLib::FLAC::File file(path.c_str());
  TagLib::PropertyMap props;
  props.insert("TITLE", TagLib::StringList(TagLib::String("Song title", TagLib::String::UTF8)));
  props.insert("ARTIST", TagLib::StringList(TagLib::String("Some artist", TagLib::String::UTF8)));
  props.insert("ALBUM", TagLib::StringList(TagLib::String("An album", TagLib::String::UTF8)));
  file.setProperties(props);
  file.save();
}

struct Device {
  QTemporaryDir dir;
  stdfs::path root;
  Device() {
    root = fs::to_path(dir.path()) / "Music";
    stdfs::create_directories(root);
    const stdfs::path tmpl = root / "template.flac.bak";
    write_template(tmpl);
    for (int f = 0; f < FOLDERS; ++f) {
      const stdfs::path folder = root / ("Artist " + std::to_string(f));
      stdfs::create_directories(folder);
      for (int i = 0; i < PER_FOLDER; ++i) stdfs::copy_file(tmpl, folder / ("Track " + std::to_string(i) + ".flac"));
      // A file that is not audio in every folder: a listing that took it in would fail the count
      // check.
      std::ofstream(folder / "cover.jpg") << "x";
    }
    // The template lies inside the scanned root, so it goes once the copies exist.
    stdfs::remove(tmpl);
  }
};

// Built on the first call and kept until exit, because the framework may enter a benchmark
// function several times while it settles the iteration count.
Device& device() {
  static Device d;
  return d;
}

void BM_ListDeviceAudio(benchmark::State& state) {
  const stdfs::path root = device().root;
  for (auto _ : state) {
    int n = 0;
    for (const auto& e : application::iter_audio_files(root)) {
      benchmark::DoNotOptimize(e);
      ++n;
    }
    if (n != FOLDERS * PER_FOLDER) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * FOLDERS * PER_FOLDER);
}
BENCHMARK(BM_ListDeviceAudio)->Unit(benchmark::kMillisecond);

void BM_ScanDeviceAudio(benchmark::State& state) {
  const QString root = fs::from_path(device().root);
  for (auto _ : state) {
    auto files = application::scan_device_audio(root);
    // The size is tested first, so front() is never reached on an empty list.
    if (files.size() != FOLDERS * PER_FOLDER || files.front().duration_ms != 180000) state.SkipWithError("bad scan");
    benchmark::DoNotOptimize(files);
  }
  state.SetItemsProcessed(state.iterations() * FOLDERS * PER_FOLDER);
}
BENCHMARK(BM_ScanDeviceAudio)->Unit(benchmark::kMillisecond);

void BM_ImportDeviceSongs(benchmark::State& state) {
  const QString root = fs::from_path(device().root);
  QTemporaryDir lib;
  const QString db = lib.path() + "/library.db";
  application::ImportOptions options;
  options.source_key = QStringLiteral("bench-device");
  for (auto _ : state) {
    const auto r = application::import_device_songs(db, root, QStringLiteral("Bench"), options);
    if (r.total != FOLDERS * PER_FOLDER) state.SkipWithError("bad import");
  }
  state.SetItemsProcessed(state.iterations() * FOLDERS * PER_FOLDER);
}
BENCHMARK(BM_ImportDeviceSongs)->Unit(benchmark::kMillisecond);

}  // namespace
