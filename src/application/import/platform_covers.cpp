#include "application/import/platform_covers.h"

#include "application/import/cover_image.h"
#include "application/platforms/outside_address.h"
#include "base/logging_setup.h"
#include "base/paths.h"
#include "providers/platform/redact.h"
#include "storage/db.h"
#include "storage/playlist_repo.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/text.h"

#include <QUrl>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace corvalen::application::covers {

namespace stdfs = std::filesystem;

namespace {

Logger& log() {
  static Logger& l = get_log("covers");
  return l;
}

// Redirects to one target beyond this many, or to more targets than that, are refused.
constexpr int MAX_REPEATS = 4;
constexpr int MAX_TARGETS = 10;

QString trimmed(const std::optional<QString>& url) { return text::strip(url.value_or(QString())); }

// The media type of an answer: Content-Type up to ";", trimmed, lower case; "text/plain" when
// there is none or it is not of the form type/subtype.
QString media_type_of(const http::Headers& headers) {
  const auto value = headers.get("Content-Type");
  if (!value) return QStringLiteral("text/plain");
  const QString type = text::lower(text::strip(QString::fromStdString(*value).section(QLatin1Char(';'), 0, 0)));
  if (type.count(QLatin1Char('/')) != 1) return QStringLiteral("text/plain");
  return type;
}

std::vector<stdfs::path> key_files(const stdfs::path& folder, const QString& key) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  const std::string prefix = key.toStdString() + ".";
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(it->path());
  }
  if (ec) return {};
  std::sort(out.begin(), out.end());
  return out;
}

bool non_empty_file(const stdfs::path& p) {
  std::error_code ec;
  if (!stdfs::is_regular_file(p, ec) || ec) return false;
  const auto size = stdfs::file_size(p, ec);
  return !ec && size > 0;
}

[[noreturn]] void refuse(const QString& message) { throw CoverFetchError(message); }
[[noreturn]] void refuse_network(const QString& host, const QString& reason) {
  refuse(QStringLiteral("网络错误: %1: %2").arg(host, reason));
}
[[noreturn]] void refuse_status(const QString& host, int status) {
  refuse(QStringLiteral("HTTP %1: %2").arg(status).arg(host));
}
[[noreturn]] void refuse_size(const QString& host, std::uint64_t max_bytes, std::uint64_t count) {
  refuse(QStringLiteral("超过 %1 字节上限: %2 读取=%3").arg(max_bytes).arg(host).arg(count));
}

QString error_text(const std::exception& e) { return providers::platform::redact(e); }

}  // namespace

CoverFetchError::CoverFetchError(const QString& message) : std::runtime_error(text::to_utf8(message)) {}

const QSet<QString>& COVER_CONTENT_TYPES() {
  static const QSet<QString> types = {QStringLiteral("image/jpeg"), QStringLiteral("image/jpg"),
                                      QStringLiteral("image/png"), QStringLiteral("image/webp")};
  return types;
}

const std::vector<QString>& COVER_SUFFIXES() {
  static const std::vector<QString> suffixes = {QStringLiteral(".jpg"),  QStringLiteral(".png"),
                                                QStringLiteral(".webp"), QStringLiteral(".gif"),
                                                QStringLiteral(".avif"), QStringLiteral(".img")};
  return suffixes;
}

// --- the cache -------------------------------------------------------------------------------

stdfs::path covers_dir(const std::optional<stdfs::path>& base) {
  const stdfs::path dir = base ? *base : paths::data_dir() / "covers";
  stdfs::create_directories(dir);
  std::error_code ec;
  stdfs::permissions(dir, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
  return dir;
}

QString cover_url_key(const std::optional<QString>& url) { return hash::sha1_hex(trimmed(url)); }

bool is_cover_name(const QString& name) {
  if (name.size() < 41) return false;
  for (int i = 0; i < 40; ++i) {
    const QChar c = name[i];
    if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
      return false;
  }
  const QString suffix = name.mid(40);
  return std::find(COVER_SUFFIXES().begin(), COVER_SUFFIXES().end(), suffix) != COVER_SUFFIXES().end();
}

std::optional<stdfs::path> cover_file(const stdfs::path& folder, const QString& cover_value) {
  if (!is_cover_name(cover_value)) return std::nullopt;
  // A link planted under a cache name never leads out of the folder.
  const std::optional<stdfs::path> p = fs::safe_join(folder, cover_value);
  if (!p || !non_empty_file(*p)) return std::nullopt;
  return p;
}

std::optional<stdfs::path> cached_cover(const stdfs::path& folder, const std::optional<QString>& url) {
  for (const stdfs::path& p : key_files(folder, cover_url_key(url)))
    if (non_empty_file(p)) return p;
  return std::nullopt;
}

// --- fetch -----------------------------------------------------------------------------------

namespace detail {

QString sniff_suffix(std::string_view b) {
  const auto starts = [&](std::string_view sig, size_t at = 0) {
    return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig;
  };
  if (starts("\xFF\xD8\xFF")) return QStringLiteral(".jpg");
  if (starts("\x89PNG\r\n\x1A\n")) return QStringLiteral(".png");
  if (starts("RIFF") && starts("WEBP", 8)) return QStringLiteral(".webp");
  if (starts("GIF8")) return QStringLiteral(".gif");
  if (starts("ftypavif", 4) || starts("ftypavis", 4)) return QStringLiteral(".avif");
  return QStringLiteral(".img");
}

void validate_image(std::string_view bytes) {
  if (!decodes_as_picture(bytes, COVER_MAX_SIDE)) refuse(QStringLiteral("不是可解码的图片"));
}

QString url_host(const QString& url) {
  try {
    const auto parts = providers::platform::split_url(url);
    QString authority = parts.authority;
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) authority = authority.mid(at + 1);
    return authority.isEmpty() ? url : authority;
  } catch (const std::exception&) {
    return url;
  }
}

}  // namespace detail

std::string fetch_cover(const std::optional<QString>& url_in, const FetchOptions& options) {
  const QString url = trimmed(url_in);
  if (url.isEmpty()) refuse(QStringLiteral("空 URL"));
  const QString host = detail::url_host(url);

  QString scheme;
  try {
    scheme = providers::platform::split_url(url).scheme;
  } catch (const std::invalid_argument&) {
  }
  if (scheme.isEmpty()) throw std::invalid_argument(text::to_utf8(QStringLiteral("unknown url type: ") + repr(url)));

  http::Request req;
  req.url = url.toStdString();
  req.headers.add("User-Agent", USER_AGENT);
  req.headers.add("Accept", "image/*");
  req.connect_timeout_s = options.timeout;
  req.read_timeout_s = options.timeout;
  req.max_bytes = options.max_bytes;
  req.follow_redirects = true;
  req.max_redirects = MAX_REPEATS * MAX_TARGETS + 1;  // the rule below decides first

  std::map<std::string, int> visited;
  int refused_status = 0;
  req.redirect_rule = [&](const http::Redirect& r) -> std::optional<std::string> {
    const auto refuse_hop = [&] {
      refused_status = r.status;
      return std::optional<std::string>("redirect refused");
    };
    const auto seen = visited.find(r.to);
    if ((seen != visited.end() && seen->second >= MAX_REPEATS) || static_cast<int>(visited.size()) >= MAX_TARGETS)
      return refuse_hop();
    ++visited[r.to];
    const QString to = QString::fromStdString(r.to);
    const QString from_scheme = QUrl(QString::fromStdString(r.from)).scheme().toLower();
    const QString to_scheme = QUrl(to).scheme().toLower();
    if (from_scheme == QLatin1String("https") && to_scheme != QLatin1String("https")) return refuse_hop();
    return std::nullopt;
  };
  guard_outside_address(req);

  bool head_seen = false;
  int head_status = 0;
  QString head_media;
  req.on_head = [&](int status, const http::Headers& headers) {
    head_seen = true;
    head_status = status;
    head_media = media_type_of(headers);
    return status >= 200 && status < 300 && COVER_CONTENT_TYPES().contains(head_media);
  };

  const http::Response resp = options.opener ? options.opener(req) : http::perform(req);
  const bool answered = head_seen || (resp.status != 0 && !resp.error);
  if (resp.error && !answered) {
    const http::Error& e = *resp.error;
    const QString reason = providers::platform::redact(e.message);
    switch (e.kind) {
      case http::ErrorKind::BadUrl:
      case http::ErrorKind::BadHeader: throw std::invalid_argument(e.message);
      case http::ErrorKind::RedirectRefused:
      case http::ErrorKind::TooManyRedirects:
        refuse_status(host, refused_status       ? refused_status
                            : !resp.hops.empty() ? resp.hops.back().status
                                                 : resp.status);
      case http::ErrorKind::AddressRefused: refuse_network(host, INTERNAL_ADDRESS_REFUSED);
      default: refuse_network(host, reason);
    }
  }
  const int status = head_seen ? head_status : resp.status;
  if (status < 200 || status >= 300) refuse_status(host, status);
  const QString media = head_seen ? head_media : media_type_of(resp.headers);
  if (!COVER_CONTENT_TYPES().contains(media)) refuse(QStringLiteral("非图片响应: %1: %2").arg(media, host));
  if (resp.error) {
    if (resp.error->kind == http::ErrorKind::TooLarge)
      refuse_size(host, options.max_bytes, std::max<std::uint64_t>(resp.body_bytes, resp.body.size()));
    refuse(QStringLiteral("读取响应失败: %1: %2").arg(host, providers::platform::redact(resp.error->message)));
  }
  if (resp.body.empty()) refuse(QStringLiteral("空响应: %1").arg(host));
  if (resp.body.size() > options.max_bytes) refuse_size(host, options.max_bytes, resp.body.size());
  try {
    detail::validate_image(resp.body);
  } catch (const CoverFetchError& e) {
    refuse(QString::fromUtf8(e.what()) + QStringLiteral(": ") + host + QStringLiteral(" 读取=") +
           QString::number(resp.body.size()));
  }
  return resp.body;
}

// --- save ------------------------------------------------------------------------------------

QString save_cover(const stdfs::path& folder, const std::optional<QString>& url, std::string_view bytes) {
  stdfs::create_directories(folder);
  const QString key = cover_url_key(url);
  const QString name = key + detail::sniff_suffix(bytes);
  // Two saves of one key (two playlists sharing a cover address) must not remove each other's
  // file: the replace and the clean-up of other suffixes happen under one lock per key.
  std::lock_guard lock(fs::file_mutex(folder / fs::to_path(key)));
  fs::write_exclusive_file_atomic(folder / fs::to_path(name), bytes, {.mode = 0644, .hidden_temporary = true});
  for (const stdfs::path& other : key_files(folder, key)) {
    if (other.filename() == fs::to_path(name)) continue;
    std::error_code ec;
    stdfs::remove(other, ec);
  }
  return name;
}

std::optional<QString> cache_cover_url(const std::optional<QString>& url_in, const CacheOptions& options) {
  const QString url = trimmed(url_in);
  if (url.isEmpty()) return std::nullopt;
  const stdfs::path folder = options.directory ? *options.directory : covers_dir();
  if (const auto hit = cached_cover(folder, url)) return fs::from_path(hit->filename());
  try {
    const std::string bytes = fetch_cover(url, options.fetch);
    const QString name = save_cover(folder, url, bytes);
    log().info("预览封面缓存完成: 文件=%s 字节=%d", name, static_cast<long long>(bytes.size()));
    return name;
  } catch (const CoverFetchError& e) {
    log().info("预览封面缓存失败（用自动封面）: %s", QString::fromUtf8(e.what()));
  } catch (const std::system_error& e) {
    log().info("预览封面落盘失败（用自动封面）: %s", error_text(e));
  }
  return std::nullopt;
}

// --- playlists -------------------------------------------------------------------------------

std::optional<QString> download_playlist_cover(const stdfs::path& db_path, int64_t playlist_id,
                                               const std::optional<QString>& url_in, const DownloadOptions& options) {
  const QString url = trimmed(url_in);
  if (url.isEmpty()) return std::nullopt;
  const stdfs::path folder = options.directory ? *options.directory : covers_dir();
  const std::optional<stdfs::path> cached = cached_cover(folder, url);
  try {
    auto conn = storage::connect(db_path);
    storage::PlaylistRepo repo(*conn);
    const auto playlist = repo.get(playlist_id);
    if (!playlist) {
      log().info("封面下载跳过（歌单已不存在）: playlist=%s", playlist_id);
      return std::nullopt;
    }
    const QString kind = playlist->cover_kind;
    if (!options.force && (kind == QLatin1String("solid") || kind == QLatin1String("gradient"))) {
      log().info("封面下载跳过（用户已选自定义封面）: playlist=%s kind=%s", playlist_id, kind);
      return std::nullopt;
    }
    if (cached) {
      const QString name = fs::from_path(cached->filename());
      if (!options.force && kind == QLatin1String("image") && playlist->cover_value == name) {
        log().info("封面已存在，跳过下载: playlist=%s 文件=%s", playlist_id, name);
        return name;
      }
      repo.set_cover(playlist_id, QStringLiteral("image"), name, url);
      log().info("封面命中本地缓存: playlist=%s 文件=%s", playlist_id, name);
      return name;
    }
    const std::string bytes = fetch_cover(url, options.fetch);
    const QString name = save_cover(folder, url, bytes);
    repo.set_cover(playlist_id, QStringLiteral("image"), name, url);
    log().info("封面下载完成: playlist=%s 文件=%s 字节=%d", playlist_id, name, static_cast<long long>(bytes.size()));
    return name;
  } catch (const CoverFetchError& e) {
    log().info("封面下载失败（保留当前封面）: playlist=%s 原因=%s", playlist_id, QString::fromUtf8(e.what()));
  } catch (const DatabaseError& e) {
    log().info("封面写库/落盘失败（保留当前封面）: playlist=%s 原因=%s", playlist_id, error_text(e));
  } catch (const std::system_error& e) {
    log().info("封面写库/落盘失败（保留当前封面）: playlist=%s 原因=%s", playlist_id, error_text(e));
  }
  return std::nullopt;
}

int download_covers(const stdfs::path& db_path, const std::vector<CoverTask>& tasks, const BatchOptions& options) {
  std::vector<CoverTask> batch;
  QSet<int64_t> seen;
  for (const CoverTask& t : tasks) {
    if (t.url.isEmpty() || seen.contains(t.playlist_id)) continue;
    seen.insert(t.playlist_id);
    batch.push_back(t);
  }
  if (batch.empty()) return 0;
  DownloadOptions each = options.download;
  each.directory = options.download.directory ? *options.download.directory : covers_dir();
  const int pool = std::max(1, options.workers);
  log().info("封面后台下载开始: %d 张（并发 %d）", static_cast<int>(batch.size()), pool);

  struct Done {
    size_t index;
    bool named;
    std::exception_ptr error;
  };
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Done> done;
  size_t next = 0;
  const auto worker = [&] {
    for (;;) {
      size_t index;
      {
        std::lock_guard lock(mutex);
        if (next >= batch.size()) return;
        index = next++;
      }
      Done d{index, false, nullptr};
      // Nothing may leave a pool thread: an escaping exception would end the program.
      try {
        d.named = download_playlist_cover(db_path, batch[index].playlist_id, batch[index].url, each).has_value();
      } catch (...) {
        d.error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex);
        done.push_back(std::move(d));
      }
      ready.notify_one();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < std::min<int>(pool, static_cast<int>(batch.size())); ++i) threads.emplace_back(worker);
  int count = 0;
  for (size_t taken = 0; taken < batch.size(); ++taken) {
    Done d;
    {
      std::unique_lock lock(mutex);
      ready.wait(lock, [&] { return !done.empty(); });
      d = std::move(done.front());
      done.pop_front();
    }
    if (d.error)
      log().log_failure(ERROR, d.error, "封面下载异常（已忽略）: playlist=%s", batch[d.index].playlist_id);
    else if (d.named)
      ++count;
  }
  for (auto& t : threads) t.join();
  log().info("封面后台下载完成: %d/%d 张", count, static_cast<int>(batch.size()));
  return count;
}

}  // namespace corvalen::application::covers
