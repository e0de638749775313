#include "application/library/library_files.h"

#include "application/library/library_maintenance.h"
#include "providers/local.h"
#include "support/library_fixture.h"
#include "support/temp_appdata.h"
#include "util/drive_identity.h"
#include "util/fs.h"
#include "util/hash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

using namespace corvalen;
using namespace corvalen::application;
namespace stdfs = std::filesystem;

namespace {

const std::string SONG = "the song as the library read it";
const std::string PRODUCT = "the song as the sync made it";

// A library that holds one song, scanned (so its row keeps the file's stamp and drive), and the
// post-processing product a sync made of it.
class KeptSongsTest : public ::testing::Test {
 protected:
  KeptSongsTest() {
    library.add("song.mp3", SONG);
    rescan();
    stdfs::create_directories(product.parent_path());
    fs::write_file_atomic(product, PRODUCT);
  }

  // A scan of the music folder; the song's row records the drive its folder is on.
  void rescan() const {
    EXPECT_GE(scan_library(library.db_path()), 0);
    library.open()->execute("UPDATE tracks SET drive = ?", {mounts::drive_identity(fs::from_path(library.music)).id});
  }

  // The record a device keeps of a copy of these bytes, made from the song's file or its product.
  domain::DeviceFile copy_of(const std::string& bytes, bool from_product) const {
    return {.device_name = QStringLiteral("song.mp3"),
            .sha256 = QString::fromStdString(hash::sha256_hex(bytes)),
            .size = static_cast<int64_t>(bytes.size()),
            .source_path = fs::from_path(from_product ? product : song),
            .origin = from_product ? fs::from_path(song) : QString()};
  }

  test::TempAppData appdata;
  test::LibraryFixture library{appdata.file("corvalen.db"), appdata.root() / "music"};
  const stdfs::path song = library.music / "song.mp3";
  const stdfs::path product = library.music / providers::POSTPROCESS_DIRNAME.toStdString() / "song.mp3";
};

// The song is kept only while its own file is there with the content the library's row gives;
// its product alone keeps nothing.
TEST_F(KeptSongsTest, TheSongIsKeptWhileItsOwnFileIsThereWithItsContent) {
  const std::string same_size(SONG.size(), 'x');
  const struct {
    const char* what;
    std::function<void(const stdfs::path& song, const stdfs::path& product)> change;
    bool from_product;
    std::optional<bool> kept;
  } cases[] = {
      {"the song's file, unchanged", [](auto&, auto&) {}, false, true},
      {"its product, with the song's file there", [](auto&, auto&) {}, true, true},
      {"the song's file deleted, not rescanned", [](auto& s, auto&) { stdfs::remove(s); }, false, false},
      {"its product, the song's file deleted and not rescanned", [](auto& s, auto&) { stdfs::remove(s); }, true, false},
      {"the song's file rewritten at its size after the scan",
       [&](auto& s, auto&) { fs::write_file_atomic(s, same_size); }, false, false},
      {"the song's file rewritten in place at its size after the scan",
       [&](auto& s, auto&) {
         std::FILE* f = std::fopen(s.c_str(), "r+b");
         std::fwrite(same_size.data(), 1, same_size.size(), f);
         std::fclose(f);
       },
       false, false},
      {"its product, the song's file rewritten after the scan",
       [&](auto& s, auto&) { fs::write_file_atomic(s, same_size); }, true, false},
      {"its product, gone since", [](auto&, auto& p) { stdfs::remove(p); }, true, false},
      {"its product, holding other bytes since", [](auto&, auto& p) { fs::write_file_atomic(p, SONG); }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::write_file_atomic(song, SONG);
    rescan();
    fs::write_file_atomic(product, PRODUCT);
    c.change(song, product);
    KeptSongs kept(library.db_path());
    EXPECT_EQ(kept.keeps(copy_of(c.from_product ? PRODUCT : SONG, c.from_product)), c.kept);
  }
}

// A record that does not tell the song, or a copy of other bytes, keeps nothing.
TEST_F(KeptSongsTest, ARecordThatDoesNotTellTheSongKeepsNothing) {
  KeptSongs kept(library.db_path());
  domain::DeviceFile no_digest = copy_of(SONG, false);
  no_digest.sha256.clear();
  EXPECT_EQ(kept.keeps(no_digest), false);
  domain::DeviceFile no_size = copy_of(SONG, false);
  no_size.size = 0;
  EXPECT_EQ(kept.keeps(no_size), false);
  EXPECT_EQ(kept.keeps(copy_of("another song", false)), false);
  // A product the library holds no track of: its folder is a music folder, but nothing made it.
  domain::DeviceFile orphan = copy_of(PRODUCT, true);
  orphan.origin.clear();
  EXPECT_EQ(kept.keeps(orphan), false);
}

// Where the library or the song's drive cannot be read now, nothing tells whether the computer
// still has the song: the answer is "cannot tell", never "no".
TEST_F(KeptSongsTest, ALibraryOrDriveThatCannotBeReadCannotTell) {
  {
    KeptSongs missing(fs::from_path(appdata.file("elsewhere.db")));
    EXPECT_EQ(missing.keeps(copy_of(SONG, false)), std::nullopt);
  }
  {
    const stdfs::path damaged = appdata.root() / "damaged.db";
    fs::write_file_atomic(damaged, "not a database, but long enough to be read as one's header....");
    KeptSongs unreadable(fs::from_path(damaged));
    EXPECT_EQ(unreadable.keeps(copy_of(SONG, false)), std::nullopt);
  }
  // Another drive at the music folder's place: a file there with the song's content is the song
  // (the music copied to a new drive), one missing from it says nothing (the song's drive may not
  // be attached).
  const QString music = fs::from_path(library.music);
  const mounts::detail::DriveQuery before =
      mounts::detail::set_drive_query([music](const QString& folder) -> std::optional<QString> {
        if (folder == music || folder.startsWith(music + QLatin1Char('/'))) return QStringLiteral("uuid:other");
        return std::nullopt;
      });
  const struct {
    const char* what;
    std::function<void()> change;
    std::optional<bool> kept;
  } cases[] = {
      {"the file there with its content", [] {}, true},
      {"the file there with other bytes", [&] { fs::write_file_atomic(song, std::string(SONG.size(), 'x')); }, false},
      {"the file gone", [&] { stdfs::remove(song); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    KeptSongs kept(library.db_path());
    EXPECT_EQ(kept.keeps(copy_of(SONG, false)), c.kept);
  }
  mounts::detail::set_drive_query(before);
  KeptSongs kept(library.db_path());
  EXPECT_EQ(kept.keeps(copy_of(SONG, false)), false) << "on its own drive, the file is gone";
}

}  // namespace
