// The window's seams (its header is moc'd through this file's name).
#include "ui/main_window/main_window.h"

namespace corvalen::ui {

// Built on the first call, so it can be used even during static initialisation of another source
// file. window_monotonic_seconds() reads it on each call, so a replacement takes effect at once.
Seam<std::function<double()>>& MainWindowSeams::monotonic_clock() {
  static Seam<std::function<double()>> seam;
  return seam;
}

Seam<std::function<std::vector<DiscoveredDevice>(bool quiet)>>& MainWindowSeams::discover() {
  static Seam<std::function<std::vector<DiscoveredDevice>(bool quiet)>> seam;
  return seam;
}

// The language makes the first construction of the static safe when several threads arrive
// together; that guarantee does not extend to setting the seam later while a worker reads it.
Seam<std::function<QVariant(const QString&)>>& MainWindowSeams::backup_summary() {
  static Seam<std::function<QVariant(const QString&)>> seam;
  return seam;
}

Seam<std::function<std::pair<int64_t, int64_t>(const std::filesystem::path&)>>& MainWindowSeams::parked_stats() {
  static Seam<std::function<std::pair<int64_t, int64_t>(const std::filesystem::path&)>> seam;
  return seam;
}

Seam<std::function<UpdateCheck(const QString&, const QString&)>>& MainWindowSeams::update_check() {
  static Seam<std::function<UpdateCheck(const QString&, const QString&)>> seam;
  return seam;
}

Seam<std::function<QString()>>& MainWindowSeams::machine_id() {
  static Seam<std::function<QString()>> seam;
  return seam;
}

Seam<std::function<int(const std::filesystem::path&, const std::vector<application::covers::CoverTask>&, bool)>>&
MainWindowSeams::cover_download() {
  // This type must match the declared return type exactly, because a non-const reference cannot
  // bind to a converted temporary.
  static Seam<
      std::function<int(const std::filesystem::path&, const std::vector<application::covers::CoverTask>&, bool)>>
      seam;
  return seam;
}

}  // namespace corvalen::ui
