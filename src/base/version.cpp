/*
 * Answers from constants fixed at compile time, except the platform tag, which asks the kernel
 * through uname at each call.
 */
#include "base/version.h"

#include "base/build_constants.h"

#include <sys/utsname.h>

namespace corvalen {

// An empty but non-null id comes back empty, not as "dev".
QString detail::build_id_from(bool present, const char* id) {
  if (!present || id == nullptr) return QStringLiteral("dev");
  return QString::fromUtf8(id);
}

QString build_id() { return detail::build_id_from(build::PRESENT, build::BUILD_ID); }

bool is_frozen() {
#ifdef CORVALEN_FROZEN
  return true;
#else
  return false;
#endif
}

QString platform_tag() {
  struct utsname u {};
  // A failed call still yields two parts joined by "-".
  if (::uname(&u) != 0) return QStringLiteral("unknown-unknown");
  return QString::fromUtf8(u.sysname).toLower() + '-' + QString::fromUtf8(u.machine).toLower();
}

}  // namespace corvalen
