#pragma once
// Stand-in until the real missing-song download session lands: it keeps the database path and the
// four lookups the window hands it, and touches nothing. The real module replaces this file and
// keeps the names.
#include "ui/standins/credential_store.h"

#include <QString>
#include <QVariant>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

namespace corvalen::ui {

struct DownloadSessionHooks {
  std::function<QVariant(const QString&)> provider_for;
  std::function<std::optional<Credential>(const QString&)> credential_for;
  std::function<std::pair<bool, QString>(const QString&)> ensure_service;
  std::function<QString(const QString&)> quality_for;
};

class DownloadSession {
 public:
  DownloadSession(std::filesystem::path db_path, DownloadSessionHooks hooks)
      : db_path_(std::move(db_path)), hooks_(std::move(hooks)) {}
  const std::filesystem::path& db_path() const { return db_path_; }
  const DownloadSessionHooks& hooks() const { return hooks_; }

 private:
  std::filesystem::path db_path_;
  DownloadSessionHooks hooks_;
};

}  // namespace corvalen::ui
