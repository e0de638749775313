#pragma once
// The verified download of an update package: streamed into a private partial file, hashed
// while it arrives, held to the hard cap and the declared size, cancellable, with throttled
// progress; the destination name is taken only once size and digest both match.
#include <QString>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "providers/http_client.h"

namespace corvalen::updates {

inline constexpr std::uint64_t DOWNLOAD_CHUNK = 262144;
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{150};

using DownloadProgress =
    std::function<void(const QString& phase, std::uint64_t done, std::uint64_t total, const QString& detail)>;

struct DownloadOptions {
  QString sha256{};        // required: 64 hexadecimal digits, any case, blanks around ignored
  std::uint64_t size = 0;  // declared size; 0: not declared
  double timeout = 30.0;   // the connection and each wait for data
  DownloadProgress on_progress{};
  std::function<bool()> cancel{};  // "is set"; asked before every block and while a read waits
  bool allow_http = false;
  http::Fetch opener{};  // absent: the HTTP client
};

// Returns `dest`. Throws ManifestError (address), DownloadError / HashMismatch (refused
// content), UpdateCancelled, TransportError (connection, time-out, HTTP status), the file
// system's errors and whatever on_progress throws; nothing but the verified file survives.
std::filesystem::path download_and_verify(const QString& url, const std::filesystem::path& dest,
                                          const DownloadOptions& options);

// "0 B", "512 B", "1.5 KB", "1024.0 KB", "4.0 GB", "5120.0 GB".
QString human_bytes(double bytes);

// The SHA-256 of a file as 64 lower-case hexadecimal digits; throws the file system's error.
QString sha256_file(const std::filesystem::path& path);

}  // namespace corvalen::updates
