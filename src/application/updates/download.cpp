/*
 * Fetches an update package and puts it at its destination only after it has passed every check.
 * The HTTP client drives the work through callbacks set on the request: the response head opens a
 * temporary file, then each body block is counted, written and hashed in arrival order. The
 * lambdas share the byte count, digest and Attempt as locals of one call, so they must not outlive
 * it. When the call returns, the transfer error is sorted first, then the file is flushed,
 * compared and renamed. An exception on the way leaves the clean-up to Attempt's destructor.
 */
#include "application/updates/download.h"

#include "application/updates/manifest.h"
#include "application/updates/sources.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/text.h"

#include <QRegularExpression>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace corvalen::updates {
namespace {

using Clock = std::chrono::steady_clock;

// The error number is an argument because errno may change before the exception has been built;
// callers read it right after the failed call.
[[noreturn]] void throw_errno(const char* what, const std::filesystem::path& p, int err) {
  throw std::filesystem::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// The private folder of one attempt and the partial file inside it; both go unless the
// verified file was moved out.
class Attempt {
 public:
  explicit Attempt(const std::filesystem::path& dest) : dest_(dest) {}
  ~Attempt() { discard(); }
  void open() {
    discard();  // one partial file per attempt, however many heads a route shows
    // The folder is a hidden sibling of the destination, so the rename in commit() stays inside
    // one directory tree and needs no copy. For pkg.bin the name starts with .pkg.bin.dl- and
    // mkdtemp fills in the six X characters in place.
    std::string templ = (dest_.parent_path() / ("." + dest_.filename().string() + ".dl-XXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw_errno("mkdtemp", templ, errno);
    // Recorded before the file is opened, so discard() can remove the folder even when the open
    // below fails.
    dir_ = templ;
    part_ = dir_ / (dest_.filename().string() + ".part");
    // O_EXCL and O_NOFOLLOW make the open fail if the name already exists or is a symbolic link;
    // mode 0600 limits the file to its owner.
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw_errno("open", part_, errno);
  }
  bool opened() const { return fd_ >= 0; }
  // write(2) may take only part of a block, so the loop drops what was accepted and goes on with
  // the rest; an interrupted call is simply repeated.
  void write(std::string_view block) {
    while (!block.empty()) {
      const ssize_t n = ::write(fd_, block.data(), block.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("write", part_, errno);
      }
      block.remove_prefix(static_cast<size_t>(n));
    }
  }
  void finish() {
    if (::fsync(fd_) != 0) throw_errno("fsync", part_, errno);
    const int fd = fd_;
    // Cleared before close(), because the descriptor must not be closed a second time by discard()
    // if close() reports an error.
    fd_ = -1;
    if (::close(fd) != 0) throw_errno("close", part_, errno);
  }
  void commit() {
    // rename replaces an existing destination in one step, so readers see the old file or the new
    // one. The directory is synced afterwards to make the new name durable.
    std::filesystem::rename(part_, dest_);
    fs::fsync_dir(dest_.parent_path());
  }

 private:
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!dir_.empty()) {
      // The destructor runs this, possibly during unwinding, so removal errors go into ec instead
      // of being thrown.
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    dir_.clear();
  }

  std::filesystem::path dest_, dir_, part_;
  int fd_ = -1;
};

}  // namespace

QString human_bytes(double bytes) { return text::size_text(bytes, {"B", "KB", "MB", "GB"}); }

QString sha256_file(const std::filesystem::path& path) { return QString::fromStdString(hash::sha256_file(path)); }

std::filesystem::path download_and_verify(const QString& url, const std::filesystem::path& dest,
                                          const DownloadOptions& options) {
  // Address and digest are both checked before any directory is created or request sent.
  require_secure_url(url, options.allow_http);
  const QString expected = options.sha256.trimmed().toLower();
  // The text was lower-cased above, so upper-case digests pass too; 63 or 65 digits do not.
  static const QRegularExpression hex64(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
  if (!hex64.match(expected).hasMatch()) throw DownloadError(QStringLiteral("缺少合法的 sha256，拒绝下载"));
  if (dest.has_parent_path()) std::filesystem::create_directories(dest.parent_path());
  {
    // A partial file an earlier build left beside the destination is never continued.
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(dest.string() + ".part"), ec);
  }

  const std::uint64_t total = options.size;
  const auto cancelled = [&] { return options.cancel && options.cancel(); };
  const Clock::time_point started = Clock::now();
  Clock::time_point last_emit{};
  std::uint64_t done = 0;
  hash::Digest digest;
  // Declared outside the callbacks so that the file lives across all blocks and is removed on
  // every exit by exception.
  Attempt attempt(dest);

  http::Request request = update_request(url, options.timeout, options.allow_http);
  // A package is far larger than an answer: its own cap and a whole-call limit to match. The
  // client's low-speed floor stays, so that a server trickling bytes cannot hold the download
  // for the hour the whole call may take.
  request.max_bytes = DOWNLOAD_LIMIT;
  request.total_timeout_s = 3600.0;
  request.on_head = [&](int status, const http::Headers&) {
    // Thrown before open(), so an error page never becomes a partial file.
    if (status < 200 || status > 299) throw TransportError("HTTPError", "HTTP " + std::to_string(status));
    attempt.open();
    return true;
  };
  request.cancelled = cancelled;
  request.sink = [&](std::string_view block) -> int {
    if (cancelled()) throw UpdateCancelled(QStringLiteral("已取消下载"));
    // The count is raised and tested before the write, so bytes over a limit never reach the disk.
    // With a declared size of 1000 and 900 received, a block of 200 gives 1100 and is refused.
    done += block.size();
    if (done > DOWNLOAD_LIMIT) throw DownloadError(QStringLiteral("下载超过大小上限"));
    if (total != 0 && done > total) throw DownloadError(QStringLiteral("下载内容超过清单标称大小"));
    attempt.write(block);
    digest.update(block);
    const Clock::time_point now = Clock::now();
    // Reports are at least 150 ms apart, except that reaching the declared size reports at once.
    // Without a declared size the second condition cannot hold for a non-empty body.
    if (options.on_progress && (now - last_emit >= PROGRESS_INTERVAL || done == total)) {
      // The floor of one millisecond keeps the division below finite; 3072 bytes after 2 seconds
      // show as 1.5 KB/s.
      const double elapsed = std::max(std::chrono::duration<double>(now - started).count(), 0.001);
      const QString detail = human_bytes(double(done)) + QLatin1Char('/') +
                             (total ? human_bytes(double(total)) : QStringLiteral("?")) + QStringLiteral(" · ") +
                             human_bytes(double(done) / elapsed) + QStringLiteral("/s");
      options.on_progress(QStringLiteral("正在下载更新"), done, total, detail);
      last_emit = now;
    }
    return 0;
  };

  const http::Fetch open = options.opener ? options.opener : http::Fetch(http::perform);
  const http::Response resp = open(request);
  if (resp.error) {
    const http::Error& e = *resp.error;
    switch (e.kind) {
      case http::ErrorKind::Cancelled: throw UpdateCancelled(QStringLiteral("已取消下载"));
      case http::ErrorKind::RedirectRefused: throw ManifestError(QString::fromStdString(e.message));
      // A connection that ends early is the end of the body; the size and digest checks judge it.
      case http::ErrorKind::Partial: break;
      case http::ErrorKind::Timeout:
      case http::ErrorKind::ConnectTimeout: throw TransportError("TimeoutError", e.message);
      // Without a system error number from the client, the failure is reported as EIO.
      case http::ErrorKind::WriteError: throw_errno("write", dest, e.os_errno ? e.os_errno : EIO);
      default: throw TransportError("ConnectionError", e.message);
    }
  }
  if (!attempt.opened()) attempt.open();  // an answer without a head callback (injected opener)
  // The data is flushed before the rename, so the final name cannot become durable ahead of the
  // content.
  attempt.finish();
  // This catches a connection that ended early: 900 of 1000 declared bytes are refused here. With
  // no declared size, only the digest decides.
  if (total != 0 && done != total)
    throw DownloadError(QStringLiteral("下载大小不符：期望 %1 字节，实际 %2 字节").arg(total).arg(done));
  const QString actual = QString::fromStdString(digest.hex());
  if (actual != expected)
    throw HashMismatch(QStringLiteral("sha256 校验失败：期望 ") + expected.left(12) + QStringLiteral("…，实际 ") +
                       actual.left(12) + QStringLiteral("…"));
  attempt.commit();
  return dest;
}

}  // namespace corvalen::updates
