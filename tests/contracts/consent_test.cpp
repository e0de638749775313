#include "contracts/consent.h"

#include <QStringList>
#include <gtest/gtest.h>

using namespace corvalen::contracts;

namespace {
ConsentRecord record(ConsentStateField state, QString version = "v2") {
  return ConsentRecord{.platform = "netease", .account_ref = "sha256:ab12", .text_version = version, .state = state};
}
}  // namespace

TEST(ConsentState, StoredTextsAndStrictReading) {
  const QStringList texts = {"not_consented", "consent_pending", "granted", "denied", "revoked", "superseded"};
  ASSERT_EQ(all_consent_states().size(), 6u);
  for (qsizetype i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(to_text(all_consent_states()[static_cast<size_t>(i)]), texts[i]);
    EXPECT_EQ(record(texts[i]).state, all_consent_states()[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(record("granted").state, ConsentState::GRANTED);
  for (const char* bad : {"GRANTED", "granted ", "", "pending"})
    EXPECT_THROW(record(bad), std::invalid_argument) << bad;
  EXPECT_THROW(record(std::optional<QString>()), std::invalid_argument);
  try {
    record("GRANTED");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'GRANTED' is not a valid ConsentState");
  }
}

TEST(ConsentRecord, OptionalFieldsDefaultToAbsent) {
  const ConsentRecord r = record(ConsentState::DENIED);
  EXPECT_FALSE(r.changed_at || r.text_hash || r.ui_version);
  EXPECT_EQ(r, record("denied"));
}

TEST(AllowsPlaylistRead, OnlyGrantedForThisExactTextVersion) {
  EXPECT_TRUE(allows_playlist_read(record(ConsentState::GRANTED, "v2"), "v2"));
  EXPECT_FALSE(allows_playlist_read(record(ConsentState::GRANTED, "v1"), "v2"));  // superseded
  EXPECT_FALSE(allows_playlist_read(record(ConsentState::GRANTED, "v2"), "v2 "));
  EXPECT_FALSE(allows_playlist_read(std::nullopt, "v2"));
  for (ConsentState s : all_consent_states()) {
    if (s == ConsentState::GRANTED) continue;
    EXPECT_FALSE(allows_playlist_read(record(s), "v2")) << to_text(s).toStdString();
  }
  ConsentRecord stale_hash = record(ConsentState::GRANTED);
  stale_hash.text_hash = "digest-of-an-older-text";
  stale_hash.ui_version = "ui-1";
  EXPECT_TRUE(allows_playlist_read(stale_hash, "v2"));  // evidence takes no part
}
