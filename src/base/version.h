#pragma once
// Which release this program is: the hand-kept version and the identity of the packaged build.
// Everything here is fixed when the program is built; nothing at run time changes it.
#include <QString>

namespace corvalen {

// The program version, three dot-separated numbers.
inline constexpr const char version[] = "0.9.9";

// The identity of one packaged build ("<version>-YYYYMMDD-HHMMSS-<7 hex>"), or "dev" for a
// build without generated constants.
QString build_id();

// True for the packaged executable (a compile-time fact of the build).
bool is_frozen();

// The operating system's name and the machine's architecture as the system reports them,
// lower-cased and joined by "-", such as "linux-x86_64".
QString platform_tag();

namespace detail {
// The build id for the given constants: `id` when present and defined (non-null), else "dev".
QString build_id_from(bool present, const char* id);
}  // namespace detail

}  // namespace corvalen
