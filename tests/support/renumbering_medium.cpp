#include "support/renumbering_medium.h"

#include <sys/stat.h>

#include <stdexcept>

namespace corvalen::test {

RenumberingMedium::RenumberingMedium(const std::filesystem::path& folder, const QString& type) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) throw std::runtime_error("no folder for the medium: " + folder.string());
  dev_ = st.st_dev;
  const dev_t dev = dev_;
  previous_type_ = mounts::detail::set_type_source([dev, type](dev_t asked) -> std::optional<QString> {
    if (asked == dev) return type;
    return std::nullopt;
  });
  // Numbers far apart from one mount to the next, as a driver that counts the files it meets.
  previous_number_ = mounts::detail::set_file_number([dev, mounts = mounts_](const struct stat& file) {
    const auto own = static_cast<int64_t>(file.st_ino);
    return file.st_dev == dev ? own + mounts->load() * (int64_t(1) << 40) : own;
  });
}

RenumberingMedium::~RenumberingMedium() {
  mounts::detail::set_file_number(previous_number_);
  mounts::detail::set_type_source(previous_type_);
}

void RenumberingMedium::remount() { ++*mounts_; }

}  // namespace corvalen::test
