#pragma once
// Stand-in until the real credential store and platform settings land: the window reads the
// stored credential of a platform (absent when none is stored) and its download quality. The
// stand-in stores nothing. The real module replaces this file and keeps the names.
#include <QString>
#include <optional>

namespace corvalen::ui {

struct Credential {
  QString platform;
  bool expired = false;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored credential of a platform, absent when none is stored; may throw on a read failure.
  virtual std::optional<Credential> load(const QString& platform) const {
    (void)platform;
    return std::nullopt;
  }
};

// The saved download quality of a platform ("auto" where it offers no choice).
QString load_quality(const QString& platform);

}  // namespace corvalen::ui
