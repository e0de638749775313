#include "domain/audio_formats.h"

#include <gtest/gtest.h>

using namespace corvalen;
using namespace corvalen::domain;

TEST(AudioFormats, NcmIsRecognisedByExtensionInAnyCase) {
  struct Case {
    const char* text;
    bool ncm;
  };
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
