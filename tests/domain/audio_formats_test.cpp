/*
 * Checks how a format is told from text alone, without opening a file. Two tables pair a spelling
 * with the expected answer: one drives is_ncm, the other drives is_audio_name. The second test
 * also runs the same names through text::extension_of and is_audio_ext, so the two routes must
 * agree on each row.
 */
#include "domain/audio_formats.h"

#include "util/text.h"

#include <gtest/gtest.h>

using namespace corvalen;
using namespace corvalen::domain;

TEST(AudioFormats, NcmIsRecognisedByExtensionInAnyCase) {
  struct Case {
    const char* text;
    bool ncm;
  };
  // A bare ".ncm" counts as an extension, since a stored format column is passed in the same way
  // as a path. Behind a folder the same four characters are a hidden name, so "/music/.ncm" is
  // refused.
  for (const Case& c : std::vector<Case>{{"A.NCM", true},
                                         {"/music/a.ncm", true},
                                         {"/music/a.Ncm", true},
                                         {".ncm", true},  // the format column as the scan stores it
                                         {".NCM", true},
                                         {"/music/.ncm", false},  // a hidden file without extension
                                         {"/music/a.ncm.mp3", false},
                                         {"/music/x.ncm/a.mp3", false},
                                         {"ncm", false},
                                         {"", false}}) {
    EXPECT_EQ(is_ncm(QString::fromUtf8(c.text)), c.ncm) << c.text;
  }
}

TEST(AudioFormats, AMusicFileIsToldByItsNameAsByItsExtension) {
  struct Case {
    const char* name;
    bool music;
  };
  // Unlike is_ncm, is_audio_name takes a file name only, so a bare ".mp3" is false here where
  // ".ncm" is true above.
  for (const Case& c : std::vector<Case>{{"a.mp3", true},
                                         {"A.MP3", true},
                                         {"a.Flac", true},
                                         {"/m/x.y/a.wav", true},
                                         {"a.m4a", true},
                                         {"a.NcM", true},
                                         {"a.mp3.txt", false},
                                         {"a.mp", false},
                                         {"a.mp33", false},
                                         {".mp3", false},  // a hidden name, no extension
                                         {"a.", false},
                                         {"mp3", false},
                                         {"", false},
                                         {"a.ｍｐ３", false},  // full-width letters are other letters
                                         {"a.\u212Aa", false}}) {
    const QString name = QString::fromUtf8(c.name);
    EXPECT_EQ(is_audio_name(name), c.music) << c.name;
    EXPECT_EQ(is_audio_name(name), is_audio_ext(text::extension_of(name))) << c.name;
  }
}
