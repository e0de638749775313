#pragma once
// A scene task stopped by a device that is full or read-only, said in the user's words: what
// happened to the device (nothing, or a change left for its recovery) and what to do. The errno
// stays the failure's code, so every caller that handles file-system failures handles this one.
#include "util/errors.h"

#include <QString>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvalen::application {

// Whether a failure is the device running out of room (ENOSPC, EDQUOT) or refusing writes (EROFS).
bool out_of_space(const std::error_code& code);
bool read_only(const std::error_code& code);

class UnwritableDeviceError : public std::system_error, public NamedError {
 public:
  // `unfinished`: a scene change stands on the device for its recovery (else nothing changed).
  UnwritableDeviceError(const std::system_error& cause, const std::filesystem::path& root, bool unfinished);
  const char* what() const noexcept override { return text_.c_str(); }
  // "DeviceFullError" or "DeviceReadOnlyError".
  const char* type_name() const noexcept override;

 private:
  std::string text_;
};

// A failure of one file on the device in the user's words: a full or read-only device, no
// permission, a read or write error, a name too long; the system's own text (errno) otherwise.
QString device_failure_text(const std::system_error& e);

// The text a full or read-only device is said with; empty for any other failure.
QString unwritable_text(const std::error_code& code, const std::filesystem::path& root, bool unfinished);

// Runs `work`; a full or read-only device it meets ends it as an UnwritableDeviceError that says
// the device did not change (one that says more passes as it is). Once `changed` holds (the work
// sets it when it changed something on the device), the failure passes as it is.
template <class Work>
decltype(auto) said_when_unwritable(const std::filesystem::path& root, Work&& work, const bool& changed = false) {
  try {
    return work();
  } catch (const UnwritableDeviceError&) {
    throw;
  } catch (const std::system_error& e) {
    if (changed || (!out_of_space(e.code()) && !read_only(e.code()))) throw;
    throw UnwritableDeviceError(e, root, false);
  }
}

}  // namespace corvalen::application
