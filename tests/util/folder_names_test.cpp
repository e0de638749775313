#include "util/folder_names.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

using namespace corvalen;
namespace stdfs = std::filesystem;

// Only a name no entry could answer to, under any file system's rule of equal names, is known
// absent; everything else is left to a look-up.
TEST(FolderNames, OnlyANameNoEntryCouldAnswerToIsKnownAbsent) {
  QTemporaryDir tmp;
  const stdfs::path dir = stdfs::path(tmp.path().toStdString()) / "music";
  stdfs::create_directories(dir);
  for (const char* name : {"Song.mp3", "caf\xC3\xA9.mp3" /* NFC */, "STRASSE.mp3", "dotted", "x.mp3.off"})
    std::ofstream(dir / name) << "x";

  struct Case {
    const char* name;
    bool may_hold;
  };
  const Case cases[] = {
      {"Song.mp3", true},
      {"song.MP3", true},                   // a file system that ignores case finds it
      {"cafe\xCC\x81.mp3", true},           // NFD of an NFC entry
      {"stra\xC3\x9F" "e.mp3", true},        // full case folding: "ß" is "ss"
      {"dotted.", true},                    // trailing dots some file systems drop
      {"x.mp3.off", true},
      {"x.mp3", false},
      {"Other.mp3", false},
      {"SONG~1.MP3", true},                 // may be another entry's short alias
  };
  fs::FolderNames names;
  for (const Case& c : cases) EXPECT_EQ(names.may_hold(dir, QString::fromUtf8(c.name)), c.may_hold) << c.name;

  // A folder that is not there holds nothing.
  EXPECT_FALSE(names.may_hold(dir / "missing", QStringLiteral("a.mp3")));
}
