#pragma once
// Playlist covers from the platforms: a cache folder with one picture per cover address (named by
// the SHA-1 of the address and a suffix chosen by content), the checked download of one picture,
// its atomic save, the preview prefetch of the import dialog, and the background download that
// records a picture on a playlist without overriding a cover the user chose. Cover failures never
// reach the user: they cost one INFO line and the current cover stays.
#include "providers/http_client.h"
#include "util/errors.h"

#include <QSet>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvalen::application::covers {

inline constexpr std::uint64_t COVER_MAX_BYTES = 4194304;  // 4 MiB
inline constexpr double COVER_TIMEOUT_S = 8.0;
// A picture with a longer side is refused before it is decoded.
inline constexpr int COVER_MAX_SIDE = 8192;
inline constexpr int COVER_WORKERS = 3;
inline constexpr const char USER_AGENT[] = "corvalen/1.0 (playlist cover)";
// Accepted media types ("image/jpg" too; not gif or avif).
const QSet<QString>& COVER_CONTENT_TYPES();
// The suffixes a cached file may carry, in the order the content sniffing tries them.
const std::vector<QString>& COVER_SUFFIXES();

// One refused or failed cover fetch.
class CoverFetchError : public std::runtime_error, public NamedError {
 public:
  explicit CoverFetchError(const QString& message);
  const char* type_name() const noexcept override { return "CoverFetchError"; }
};

// `base` itself, else "covers" in the data folder; created, mode 0700 (a failure to set the mode
// is ignored).
std::filesystem::path covers_dir(const std::optional<std::filesystem::path>& base = std::nullopt);
// SHA-1 of the trimmed address (absent: the empty text), 40 lower-case hex digits.
QString cover_url_key(const std::optional<QString>& url);
// A name this cache gives its files: 40 lower-case hex digits and one of COVER_SUFFIXES.
bool is_cover_name(const QString& name);
// The cached file a playlist's stored cover value names, when the value is such a name and the
// file exists and is not empty. The one way a stored value becomes a path.
std::optional<std::filesystem::path> cover_file(const std::filesystem::path& folder, const QString& cover_value);
// The first non-empty regular file "<key>.*" of the address, by name; none on any failure.
std::optional<std::filesystem::path> cached_cover(const std::filesystem::path& folder,
                                                  const std::optional<QString>& url);

struct FetchOptions {
  double timeout = COVER_TIMEOUT_S;
  std::uint64_t max_bytes = COVER_MAX_BYTES;
  // Replaces the HTTP client (tests); it is handed the prepared request.
  http::Fetch opener{};
};

// The picture's bytes. Only http and https, redirects followed hop by hop (never from https to
// http), every hop's address checked (no private, loopback, link-local or multicast address but
// the configured local API server's), the size cap enforced while reading, the body decoded as
// a picture. Refusals raise CoverFetchError; an address that cannot form a request ("//x", a bad
// port, a space) raises std::invalid_argument.
std::string fetch_cover(const std::optional<QString>& url, const FetchOptions& options = {});
// Saves the bytes as "<key><suffix>" (mode 0644) through a private temporary, replacing the
// key's file atomically and removing its files with other suffixes; returns the file name.
QString save_cover(const std::filesystem::path& folder, const std::optional<QString>& url, std::string_view bytes);

struct CacheOptions {
  std::optional<std::filesystem::path> directory{};  // absent: covers_dir()
  FetchOptions fetch{};
};
// The import dialog's prefetch: the cached file name of the address, fetched and saved on a miss;
// none when the fetch is refused or the save fails (both logged at INFO).
std::optional<QString> cache_cover_url(const std::optional<QString>& url, const CacheOptions& options = {});

struct CoverTask {
  int64_t playlist_id = 0;
  QString url;
  bool operator==(const CoverTask&) const = default;
};

struct DownloadOptions {
  std::optional<std::filesystem::path> directory{};
  // Lifts the two rules that leave a playlist alone: a colour cover the user chose, and a cover
  // that is current already.
  bool force = false;
  FetchOptions fetch{};
};
// Records the picture of `url` as the playlist's cover (kind "image"), from the cache or
// downloaded; the file name that is its cover afterwards, or none when skipped or failed.
std::optional<QString> download_playlist_cover(const std::filesystem::path& db_path, int64_t playlist_id,
                                               const std::optional<QString>& url, const DownloadOptions& options = {});

struct BatchOptions {
  int workers = COVER_WORKERS;
  DownloadOptions download{};
};
// One download per playlist (its first task with an address) on a pool of `workers` threads;
// the number of playlists that got a file name. A failing task is logged and never stops others.
int download_covers(const std::filesystem::path& db_path, const std::vector<CoverTask>& tasks,
                    const BatchOptions& options = {});

namespace detail {
QString sniff_suffix(std::string_view bytes);
// Raises CoverFetchError "不是可解码的图片".
void validate_image(std::string_view bytes);
// The host and port as written, without user information; the whole address when it has none.
QString url_host(const QString& url);
}  // namespace detail

}  // namespace corvalen::application::covers
