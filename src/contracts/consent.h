#pragma once
// Platform data-access consent: the states, the record kept on this computer, and the one rule
// that decides whether an account's playlists may be read.
#include <QString>
#include <optional>
#include <vector>

namespace corvalen::contracts {

enum class ConsentState { NOT_CONSENTED, PENDING, GRANTED, DENIED, REVOKED, SUPERSEDED };

QString to_text(ConsentState state);
// Exact comparison with the stored values; anything else throws std::invalid_argument naming the
// value and the enumeration.
ConsentState consent_state_from_text(const QString& text);
const std::vector<ConsentState>& all_consent_states();

// A record's state: a member, or a stored text turned into its member when the record is built.
// There is no default, so a record cannot be built without a state.
class ConsentStateField {
 public:
  ConsentStateField(ConsentState state) : state_(state) {}
  ConsentStateField(const QString& text) : state_(consent_state_from_text(text)) {}
  ConsentStateField(const char* text) : ConsentStateField(QString::fromUtf8(text)) {}
  ConsentStateField(const std::optional<QString>& text);  // absent throws
  operator ConsentState() const { return state_; }
  ConsentState value() const { return state_; }
  bool operator==(const ConsentStateField&) const = default;
  friend bool operator==(const ConsentStateField& a, ConsentState b) { return a.state_ == b; }

 private:
  ConsentState state_;
};

// One consent as kept on this computer. Holds no credential and no playlist content.
struct ConsentRecord {
  QString platform{};      // "netease", "qq", "xiaoyuzhou"
  QString account_ref{};   // irreversible reference of the account (digest or masked id)
  QString text_version{};  // consent text version the decision was made on
  ConsentStateField state;
  std::optional<QString> changed_at{};
  std::optional<QString> text_hash{};   // evidence only
  std::optional<QString> ui_version{};  // evidence only
  bool operator==(const ConsentRecord&) const = default;
};

// Reading consents; the consent store fulfils it.
class ConsentQuery {
 public:
  virtual ~ConsentQuery() = default;
  // The latest record of that platform account on this computer, absent when there is none.
  virtual std::optional<ConsentRecord> consent_for(const QString& platform, const QString& account_ref) const = 0;
};

// True exactly for a GRANTED record of this very text version (compared exactly). An older
// version counts as superseded; text_hash and ui_version take no part.
bool allows_playlist_read(const std::optional<ConsentRecord>& record, const QString& text_version);

}  // namespace corvalen::contracts
