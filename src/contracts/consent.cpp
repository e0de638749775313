#include "contracts/consent.h"

#include "util/repr.h"

#include <stdexcept>

namespace corvalen::contracts {

QString to_text(ConsentState state) {
  switch (state) {
    case ConsentState::NOT_CONSENTED: return QStringLiteral("not_consented");
    case ConsentState::PENDING: return QStringLiteral("consent_pending");
    case ConsentState::GRANTED: return QStringLiteral("granted");
    case ConsentState::DENIED: return QStringLiteral("denied");
    case ConsentState::REVOKED: return QStringLiteral("revoked");
    case ConsentState::SUPERSEDED: return QStringLiteral("superseded");
  }
  return {};
}

const std::vector<ConsentState>& all_consent_states() {
  static const std::vector<ConsentState> all = {ConsentState::NOT_CONSENTED, ConsentState::PENDING,
                                                ConsentState::GRANTED,       ConsentState::DENIED,
                                                ConsentState::REVOKED,       ConsentState::SUPERSEDED};
  return all;
}

ConsentState consent_state_from_text(const QString& text) {
  for (ConsentState s : all_consent_states())
    if (to_text(s) == text) return s;
  throw std::invalid_argument((repr(text) + QStringLiteral(" is not a valid ConsentState")).toStdString());
}

ConsentStateField::ConsentStateField(const std::optional<QString>& text)
    : state_(text ? consent_state_from_text(*text) : throw std::invalid_argument("None is not a valid ConsentState")) {}

bool allows_playlist_read(const std::optional<ConsentRecord>& record, const QString& text_version) {
  return record && record->state == ConsentState::GRANTED && record->text_version == text_version;
}

}  // namespace corvalen::contracts
