#pragma once
// One update check: every source asked in turn for this platform's manifest, the highest
// version above the running one kept, and the rules that decide what the window does with it.
#include "application/updates/manifest.h"
#include "application/updates/sources.h"

#include <QMetaType>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvalen::updates {

struct UpdateCheck {
  QString current{};
  QString platform{};
  std::optional<Manifest> manifest{};
  std::optional<QString> source{};
  QStringList errors{};
  int attempted = 0;

  // A manifest whose version ranks above the running one.
  bool available() const;
  // The publisher's flag, or a running version below the manifest's minimum.
  bool mandatory() const;
  bool in_rollout(const QString& machine_id) const;
  bool should_prompt(const QString& skipped_version = {}, const QString& machine_id = {}, bool manual = false) const;
  QString summary() const;
};

// A stable number in [0, 1) for a computer identifier.
double rollout_bucket(const QString& machine_id);

struct CheckOptions {
  QString platform{};                            // empty: current_platform()
  std::optional<std::vector<Source>> sources{};  // absent: resolve_sources(env)
  // Replaces the built-in signed fetch: the expanded address in, the manifest body out.
  std::function<std::string(const QString&)> fetcher{};
  double timeout = 8.0;
  bool allow_http = false;
  std::optional<QProcessEnvironment> env{};  // absent: the process environment
};

// Failures of single sources are recorded in `errors`; an address template that cannot be
// expanded throws std::invalid_argument.
UpdateCheck check_for_update(const QString& current_version, const CheckOptions& options = {});

}  // namespace corvalen::updates

Q_DECLARE_METATYPE(corvalen::updates::UpdateCheck)
