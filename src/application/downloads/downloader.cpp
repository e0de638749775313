/*
 * Downloads batches of tracks into one folder with a pool of worker threads and reports the
 * outcomes. The calling thread feeds the workers window by window and collects their results. A
 * worker passes the platform gate, locks the track's file stem, looks for an existing file,
 * resolves a play address and runs the transfer with its retry policy. Bytes go to a .part file
 * beside the target, which takes the final name after its length and head were checked. Failures
 * travel as result records, whereas a stop travels as the BatchStopped exception and leaves no
 * result.
 */
#include "application/downloads/downloader.h"

#include "application/platforms/outside_address.h"
#include "base/logging_setup.h"
#include "base/paths.h"
#include "domain/download_result.h"
#include "domain/filenames.h"
#include "providers/audio_file.h"
#include "providers/platform/api_common.h"
#include "providers/platform/errors.h"
#include "providers/platform/quality.h"
#include "util/errors.h"
#include "util/fmt.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"

#include <QDateTime>
#include <QRegularExpression>
#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace corvalen::application {

Logger& download_log() {
  static Logger& log = get_log("download");
  return log;
}

QString now_text() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")); }

// ---------------------------------------------------------------------------------------------
// Download folder and construction

namespace {

using domain::DownloadCode;
using providers::platform::PlatformError;
using providers::platform::PlaybackSource;
using providers::platform::TrackMeta;
namespace api = providers::platform::api;
namespace stdfs = std::filesystem;

// The longest one transfer of a track may take as a whole.
constexpr double MAX_TRANSFER_S = 1800.0;

// Thrown inside a worker when the batch is being stopped; the track's result is dropped.
struct BatchStopped {};

// The bodies of the NetEase API answers are small; anything larger is not one.
constexpr std::uint64_t MAX_API_BODY = 8u << 20;

QString cut(const QString& text, qsizetype n) { return text::left_code_points(text, n); }

QString errno_text(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// A failure of the download folder or of a file in it, by its errno.
DownloadCode file_error_code(int err) {
  // The retry policy depends on this choice: a full disk or a refused permission ends the track at
  // once, while an unknown error gets further attempts.
  if (err == ENOSPC) return DownloadCode::DISK_FULL;
  if (err == EACCES || err == EPERM || err == EROFS) return DownloadCode::PERMISSION;
  return DownloadCode::UNKNOWN;
}

QString value_text(const Json& value) { return api::py_str(value); }

// The body as UTF-8 with invalid sequences replaced, parsed.
std::optional<Json> parse_body(const std::string& body, QString* error) {
  return try_parse_outside_json(body, error, InvalidUtf8::Replaced);
}

// Returns the first element of the array under `key`, or an empty object when there is no array or
// it is empty. The result is a reference into `answer` or to the static object, so the answer has
// to stay alive while it is used.
const Json& first_of(const Json& answer, const char* key) {
  static const Json empty = Json::object();
  const Json& list = api::member(answer, key);
  if (list.is_array() && !list.empty()) return list.front();
  return empty;
}

// Shows at most the first eight bytes as two digits each; a head of "ID3" followed by byte 4
// becomes "49443304". The loop variable is unsigned because a negative char would give a wrong
// index after the shift.
QString hex8(std::string_view head) {
  static const char* digits = "0123456789abcdef";
  QString out;
  for (unsigned char c : head.substr(0, 8)) {
    out += QLatin1Char(digits[c >> 4]);
    out += QLatin1Char(digits[c & 15]);
  }
  return out;
}

void unlink_quietly(const stdfs::path& path) { ::unlink(path.c_str()); }

// The size of a regular file (not following a final link), 0 when there is none.
std::uint64_t regular_size(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Follows a final link, unlike regular_size. file_size returns the largest possible number when it
// fails, which would pass the size test, so the error code is checked after it.
bool non_empty_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec) && stdfs::file_size(path, ec) > 0 && !ec;
}

// The suffix goes after the full name, "A - B.mp3" to "A - B.mp3.part", so partial files of
// different formats of one track stay apart.
QString part_name(const stdfs::path& target) { return fs::from_path(target.filename()) + QStringLiteral(".part"); }

}  // namespace

stdfs::path default_download_dir(const QString& platform_id) {
  return paths::data_dir() / "downloads" / fs::to_path(platform_id);
}

TrackDownloader::TrackDownloader(const QString& base_url, const std::optional<QString>& cookie,
                                 std::filesystem::path dest, Options options)
    : dest_dir(std::move(dest)),
      base_url_(base_url),
      cookie_(cookie.value_or(QString())),
      platform_(options.platform),
      provider_(std::move(options.provider)),
      level_(providers::platform::normalize_quality(options.level ? Json(options.level->toStdString()) : Json())),
      workers_(std::max(1, options.workers)),
      timeout_(options.timeout),
      backoff_(options.retry_backoff_s.empty()
                   ? std::vector<double>(DEFAULT_RETRY_BACKOFF_S.begin(), DEFAULT_RETRY_BACKOFF_S.end())
                   : options.retry_backoff_s),
      max_bytes_(options.max_bytes),
      fetch_(std::move(options.fetch)),
      sleep_(std::move(options.sleep)),
      clock_(std::move(options.clock)),
      gate_([&] {
        // The gate admits the smaller of the worker count and the platform's limit, where the
        // caller's limits override the defaults. With four workers "qq" gets min(4, 2) = 2 places,
        // and a platform without a limit gets 4. The worker count is raised to at least 1 first.
        std::map<QString, int> limits(DEFAULT_PLATFORM_LIMITS.begin(), DEFAULT_PLATFORM_LIMITS.end());
        if (options.platform_limits)
          for (const auto& [id, limit] : *options.platform_limits) limits[id] = limit;
        const auto it = limits.find(options.platform);
        const int platform_limit = it == limits.end() ? std::max(1, options.workers) : it->second;
        return std::min(std::max(1, options.workers), platform_limit);
      }()) {
  while (base_url_.endsWith(QLatin1Char('/'))) base_url_.chop(1);
  // An absent level is reported in the same way as one that normalisation replaced; blanks around
  // a level make no difference.
  if (!options.level || options.level->trimmed() != level_)
    download_log().warning("下载音质非法，回落默认: platform=%s requested=%r → %s", platform_, options.level, level_);
}

int TrackDownloader::rate_streak() const {
  std::lock_guard lock(rate_lock_);
  return rate_streak_;
}

// The streak is shared by all workers and is reset by a successful transfer of any track. One 429
// answer alone changes nothing; from the second without a success between them, each one throttles
// the gate. The count is copied under the lock so that the gate is called after the lock is
// released.
void TrackDownloader::_note_rate_limited() {
  int streak = 0;
  {
    std::lock_guard lock(rate_lock_);
    streak = ++rate_streak_;
  }
  if (streak >= 2) gate_.throttle();
}

void TrackDownloader::_note_rate_ok() {
  std::lock_guard lock(rate_lock_);
  rate_streak_ = 0;
}

// Builds the failure records of this class, so the code, its wording and the retryable flag all
// come from the same normalised code and cannot disagree. The wording receives the full detail;
// only the stored copy is cut to 300 code points.
TrackDownload TrackDownloader::_failure(const TrackMeta& track, const domain::DownloadCodeValue& code,
                                        const QString& detail, int http_status) const {
  const DownloadCode resolved = domain::normalize(code);
  TrackDownload r;
  r.track_id = track.id;
  r.title = track.title;
  r.ok = false;
  r.reason = domain::describe(resolved, detail);
  r.code = domain::to_text(resolved);
  r.retryable = domain::retryable(resolved);
  r.detail = cut(detail, 300);
  r.http_status = http_status;
  r.quality_requested = level_;
  r.at = now_text();
  return r;
}

// The hook is set before the choice of transport, so a replaced fetch function can notice a stop
// just as the built-in one can. It lets a running transfer end before its time-outs.
http::Response TrackDownloader::perform(http::Request request) const {
  request.cancelled = [this] { return stopping(); };
  return fetch_ ? fetch_(request) : http::perform(request);
}

double TrackDownloader::now() const { return clock_ ? clock_() : api::monotonic_s(); }

// Waits between attempts and ends early on request_stop. The predicate covers both a stop that was
// set before the wait and a spurious wake-up. The final check throws BatchStopped, also after a
// replaced sleep function or a wait of zero seconds, so callers need no stop test of their own
// after it.
void TrackDownloader::pause(double seconds) {
  if (sleep_) {
    sleep_(seconds);
  } else if (seconds > 0) {
    std::unique_lock lock(stop_mutex_);
    stop_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping(); });
  }
  if (stopping()) throw BatchStopped{};
}

void TrackDownloader::request_stop() {
  {
    // The flag is set under the mutex that pause waits with. Otherwise a worker that had just
    // tested the flag but was not yet waiting could miss the notification and sleep for its full
    // time.
    std::lock_guard lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
}

// The map's lock covers only the lookup; the caller locks the returned mutex afterwards, so a long
// download of one stem does not hold up lookups of others. The shared pointer lets the caller keep
// the mutex without holding the map's lock.
std::shared_ptr<std::mutex> TrackDownloader::stem_lock(const QString& stem) {
  std::lock_guard lock(stems_mutex_);
  std::shared_ptr<std::mutex>& slot = stem_locks_[stem];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// ---------------------------------------------------------------------------------------------
// Target naming

QString TrackDownloader::_target_stem(const TrackMeta& track) const {
  // Artist "A" and title "B" give "A - B"; without an artist the title stands alone. When
  // device_safe_name reports through its flag that it fell back, the track id is tried, and when
  // that falls back too, a hash of the text names the file. Finding an existing file and resuming
  // a partial one both rely on a track getting the same stem again.
  const QString text = track.artist.isEmpty() ? track.title : track.artist + QStringLiteral(" - ") + track.title;
  bool fallback = false;
  const QString stem = domain::device_safe_name(text, &fallback);
  if (!fallback) return stem;
  // Named by the track id, which is outside input too.
  const QString by_id = domain::device_safe_name(track.id, &fallback);
  return fallback ? domain::hash_fallback(text) : by_id;
}

std::optional<stdfs::path> TrackDownloader::_target_path(const TrackMeta& track, const QString& ext) const {
  // An extension outside the known audio set becomes mp3, so the answer of a platform cannot
  // choose another file type. The result is empty when safe_join refuses the name, which callers
  // report as a target outside the download folder.
  QString e = text::lower(ext);
  if (!providers::platform::AUDIO_EXTS.contains(e)) e = QStringLiteral("mp3");
  return fs::safe_join(dest_dir, _target_stem(track) + QLatin1Char('.') + e);
}

// Runs before an address is resolved, when the format is still unknown, so it tries the known
// audio extensions in lower and upper case. Sorting them makes the choice the same each time when
// several formats of a track are present. An empty file does not count as present.
std::optional<stdfs::path> TrackDownloader::_existing_audio(const TrackMeta& track) const {
  const QString stem = _target_stem(track);
  QStringList exts(providers::platform::AUDIO_EXTS.begin(), providers::platform::AUDIO_EXTS.end());
  exts.sort();
  for (const QString& ext : exts) {
    for (const QString& e : {ext, ext.toUpper()}) {
      const std::optional<stdfs::path> candidate = fs::safe_join(dest_dir, stem + QLatin1Char('.') + e);
      if (candidate && non_empty_file(*candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Play-address resolution

TrackDownloader::Resolution TrackDownloader::_resolve(const TrackMeta& track) {
  // Chooses the route to an address. A provider is asked through playback first; when that yields
  // no source, its song_url is used if it offers one, otherwise the HTTP API. An exception from
  // playback ends the resolution as a failure and does not move on to the next route. A source
  // without an address is passed on as it is, and _download_one decides about it.
  if (!provider_) return _resolve_legacy_http(track);
  std::optional<PlaybackSource> source;
  try {
    source =
        provider_->playback_takes_quality() ? provider_->playback(track.id, level_) : provider_->playback(track.id);
  } catch (...) {
    return {PlaybackSource{}, _platform_failure(track, std::current_exception())};
  }
  if (source) return {*source, std::nullopt};
  if (provider_->offers_song_url()) return _resolve_legacy_provider(track);
  return _resolve_legacy_http(track);
}

// Rethrows the stored exception to sort it by type. The two login errors share one code, the
// rate-limit, time-out and network errors keep their own, and anything else stays UNKNOWN. The
// last handler also takes exceptions that do not derive from std::exception, so nothing escapes
// from here.
TrackDownload TrackDownloader::_platform_failure(const TrackMeta& track, std::exception_ptr error) const {
  using namespace providers::platform;
  DownloadCode code = DownloadCode::UNKNOWN;
  QString detail;
  try {
    std::rethrow_exception(error);
  } catch (const PlatformError& e) {
    if (dynamic_cast<const PlatformNotLoggedInError*>(&e) || dynamic_cast<const PlatformAuthExpiredError*>(&e))
      code = DownloadCode::NOT_LOGGED_IN;
    else if (dynamic_cast<const PlatformRateLimitError*>(&e))
      code = DownloadCode::RATE_LIMITED;
    else if (dynamic_cast<const PlatformTimeoutError*>(&e))
      code = DownloadCode::TIMEOUT;
    else if (dynamic_cast<const PlatformNetworkError*>(&e))
      code = DownloadCode::NETWORK;
    detail = e.describe();
  } catch (const std::exception& e) {
    detail = error_message(e);
  } catch (...) {
    detail = error_type_name(std::current_exception());
  }
  return _failure(track, code, cut(detail, 200));
}

TrackDownloader::Resolution TrackDownloader::_resolve_legacy_provider(const TrackMeta& track) {
  using namespace providers::platform;
  QString url;
  try {
    url = provider_->song_url(track.id);
  } catch (const PlatformError& e) {
    // Only the login errors keep their meaning on this route; other platform errors count as a
    // missing source.
    const bool login =
        dynamic_cast<const PlatformNotLoggedInError*>(&e) || dynamic_cast<const PlatformAuthExpiredError*>(&e);
    if (login) return {PlaybackSource{}, _failure(track, DownloadCode::NOT_LOGGED_IN, cut(e.describe(), 200))};
    return {PlaybackSource{}, _failure(track, DownloadCode::NO_SOURCE, cut(e.message(), 200))};
  } catch (const std::exception& e) {
    return {PlaybackSource{}, _failure(track, DownloadCode::UNKNOWN, cut(error_message(e), 120))};
  }
  if (url.isEmpty()) return {PlaybackSource{}, _failure(track, DownloadCode::NO_SOURCE)};
  // This route learns only an address: level and fallback keep their defaults, and the extension
  // is read from the address, with mp3 when that throws.
  PlaybackSource source;
  source.url = url;
  try {
    source.ext = audio_ext_from_url(url);
  } catch (const std::invalid_argument&) {
    source.ext = QStringLiteral("mp3");
  }
  return {source, std::nullopt};
}

namespace {

// One GET of the NetEase API server: the parsed answer, or the failure that ends the chain.
struct ApiAnswer {
  // Present only when the request and the parsing both succeeded; otherwise the other fields
  // describe the failure.
  std::optional<Json> json;
  DownloadCode code = DownloadCode::UNKNOWN;
  QString detail;
  int status = 0;
};

ApiAnswer api_get(const std::function<http::Response(http::Request)>& send, const QString& url, const QString& cookie,
                  double timeout) {
  http::Request r;
  r.url = url.toStdString();
  r.headers.add("Accept", "application/json");
  if (!cookie.isEmpty()) r.headers.add("Cookie", cookie.toStdString());
  r.headers.add("User-Agent", USER_AGENT.toStdString());
  r.connect_timeout_s = timeout;
  r.read_timeout_s = timeout;
  r.max_bytes = MAX_API_BODY;
  // The cookie travels in a header: an answer never sends it on to another address.
  r.follow_redirects = false;
  const http::Response resp = send(std::move(r));
  ApiAnswer a;
  if (resp.error) {
    // A stop has to be told apart before the general mapping, or the track would be reported as a
    // network failure instead of being dropped.
    if (resp.error->kind == http::ErrorKind::Cancelled) throw BatchStopped{};
    a.code = DownloadCode::NETWORK;
    a.detail = cut(api::failure_reason(*resp.error), 120);
    return a;
  }
  if (resp.status == 429) return {std::nullopt, DownloadCode::RATE_LIMITED, QStringLiteral("HTTP 429"), 429};
  if (resp.status < 200 || resp.status >= 300)
    return {std::nullopt, DownloadCode::HTTP_ERROR, QStringLiteral("HTTP %1").arg(resp.status), resp.status};
  QString error;
  a.json = parse_body(resp.body, &error);
  if (!a.json) {
    // A success status with a body that does not parse is treated as a page and not as an API
    // answer.
    a.code = DownloadCode::HTML_RESPONSE;
    a.detail = cut(error, 120);
  }
  return a;
}

}  // namespace

TrackDownloader::Resolution TrackDownloader::_resolve_legacy_http(const TrackMeta& track) {
  using namespace providers::platform;
  const QStringList levels = netease_levels(level_);
  const auto send = [this](http::Request r) { return perform(std::move(r)); };
  QStringList probes;
  // Tries the levels in the order netease_levels gives and takes the first one that has an
  // address. A failed request ends the chain at once; only an answer without an address moves on
  // to the next level and leaves a probe note for the failure detail.
  for (const QString& level : levels) {
    const QString url =
        base_url_ + QStringLiteral("/song/url/v1?") +
        QString::fromStdString(api::form_encode({{QStringLiteral("id"), track.id}, {QStringLiteral("level"), level}}));
    const ApiAnswer answer = api_get(send, url, cookie_, timeout_);
    if (!answer.json) return {PlaybackSource{}, _failure(track, answer.code, answer.detail, answer.status)};
    const Json& item = api::as_object(first_of(*answer.json, "data"));
    const Json& url_value = api::member(item, "url");
    const QString address = url_value.is_null() ? QString() : value_text(url_value);
    if (address.isEmpty()) {
      probes << QStringLiteral("level=%1 code=%2 fee=%3")
                    .arg(level, value_text(api::member(item, "code")), value_text(api::member(item, "fee")));
      continue;
    }
    PlaybackSource source;
    source.url = address;
    const Json& type = api::member(item, "type");
    // The extension comes from the answer's type when that is a known audio format, else from the
    // address, else it is mp3.
    source.ext = type.is_null() ? QString() : text::lower(value_text(type));
    if (!AUDIO_EXTS.contains(source.ext)) {
      try {
        source.ext = audio_ext_from_url(address);
      } catch (const std::invalid_argument&) {
        source.ext = QStringLiteral("mp3");
      }
    }
    source.level = netease_actual_level(item, level);
    // The delivered level is compared with the first one tried, so the flag is set both when a
    // later, lower level succeeded and when the server answered the first request with less than
    // was asked.
    source.fallback = netease_rank(source.level) < netease_rank(levels.front());
    const Json& br = api::member(item, "br");
    source.detail = QStringLiteral("level=%1 br=%2 actual=%3")
                        .arg(level, json_is_empty(br) ? QStringLiteral("-") : value_text(br), source.level);
    return {source, std::nullopt};
  }
  // No level had an address: a query of the track's rights decides the code, and its evidence
  // follows the probe notes in the detail.
  const auto [code, evidence] = _classify_legacy(track);
  probes << evidence;
  return {PlaybackSource{}, _failure(track, code, probes.join(QLatin1Char(' ')))};
}

// Turns the rights fields of the song detail answer into a failure code. If the query itself
// fails, the code is UNKNOWN and not the query's own error, because the track's failure was the
// missing address.
std::pair<DownloadCode, QString> TrackDownloader::_classify_legacy(const TrackMeta& track) {
  const auto send = [this](http::Request r) { return perform(std::move(r)); };
  const QString url = base_url_ + QStringLiteral("/song/detail?") +
                      QString::fromStdString(api::form_encode({{QStringLiteral("ids"), track.id}}));
  const ApiAnswer answer = api_get(send, url, cookie_, timeout_);
  if (!answer.json) return {DownloadCode::UNKNOWN, QStringLiteral("权限查询失败")};
  const Json& privilege = first_of(*answer.json, "privileges");
  const Json& song = first_of(*answer.json, "songs");
  const Json& st = api::member(privilege, "st");
  // A copy, because the song's own fee replaces it when the privilege entry has none.
  Json fee = api::member(privilege, "fee");
  if (fee.is_null() && song.is_object()) fee = api::member(song, "fee");
  const DownloadCode code = domain::classify_entitlement(api::integer_value(st), api::integer_value(fee));
  return {code, QStringLiteral("st=%1 fee=%2").arg(value_text(st), value_text(fee))};
}

// ---------------------------------------------------------------------------------------------
// Verified transfer and retry policy

bool TrackDownloader::_looks_audio(std::string_view head) {
  if (head.empty()) return false;
  if (head.substr(0, 3) == "ID3") return true;
  const std::string_view four = head.substr(0, 4);
  if (four == "fLaC" || four == "OggS" || four == "MAC " || four == "RIFF") return true;
  if (head.size() >= 8 && head.substr(4, 4) == "ftyp") return true;
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
      (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0)
    return true;
  return false;
}

// Returns 0 for a header that is absent, is not a plain whole number or overflows, and the caller
// reads 0 as an unknown length. "1234" gives 1234 and "12, 12" gives 0. A signed value such as
// "-5" passes, which is why the caller tests for more than 0.
long long TrackDownloader::_int_header(const http::Headers& headers, std::string_view name) {
  const std::optional<std::string> value = headers.get(name);
  if (!value) return 0;
  const QString t = QString::fromStdString(*value).trimmed();
  static const QRegularExpression re(QStringLiteral("^[+-]?[0-9]+$"));
  if (!re.match(t).hasMatch()) return 0;
  bool ok = false;
  const long long n = t.toLongLong(&ok);
  return ok ? n : 0;
}

// Understands only the form in seconds: "120" gives 120, "-3" gives 0, and a date gives 0. The
// retry policy takes 0 as no wish of the server and uses its own back-off.
double TrackDownloader::_retry_after(const http::Headers& headers) {
  const std::optional<std::string> value = headers.get("Retry-After");
  if (!value) return 0.0;
  const std::string t = QString::fromStdString(*value).trimmed().toStdString();
  if (t.empty()) return 0.0;
  const std::optional<double> seconds = text::parse_c_number(t);
  if (!seconds || !std::isfinite(*seconds)) return 0.0;
  return std::max(0.0, *seconds);
}

// Writes title, artist and album as a best effort: a failure is logged and the audio file still
// counts as downloaded. The file is saved only when a value differs, so files already present with
// the right tags stay untouched. An absent tag equals an empty value, and a tag with several
// values is replaced by the single one of the metadata.
void TrackDownloader::_write_tags(const stdfs::path& file, const TrackMeta& track) {
  try {
    std::optional<providers::OpenedAudio> audio = providers::open_by_content(fs::from_path(file), true);
    if (!audio) return;
    TagLib::PropertyMap props = audio->file->properties();
    bool changed = false;
    const auto put = [&](const char* key, const QString& value) {
      const TagLib::StringList wanted(providers::to_tstring(value));
      const auto it = props.find(key);
      const bool same = it != props.end() ? it->second == wanted : value.isEmpty();
      if (same) return;
      props.replace(key, wanted);
      changed = true;
    };
    put("TITLE", track.title);
    if (!track.artist.isEmpty()) put("ARTIST", track.artist);
    if (!track.album.isEmpty()) put("ALBUM", track.album);
    if (!changed) return;
    audio->file->setProperties(props);
    if (!audio->file->save()) throw std::runtime_error("标签保存失败");
  } catch (const std::exception& e) {
    download_log().warning("下载文件写入标签失败 %s: %s", fs::from_path(file.filename()), error_message(e));
  }
}

namespace {

// The detail of an answer's Content-Type check: a web page or an API answer, not audio.
bool not_audio_type(const QString& ctype) {
  return ctype.startsWith(QStringLiteral("text/")) || ctype.contains(QStringLiteral("html")) ||
         ctype.contains(QStringLiteral("json"));
}

}  // namespace

// Makes one attempt to fetch the address into the part file, continuing after the bytes an earlier
// attempt left. The head and sink callbacks run inside perform; when one of them ends the transfer
// it stores the reason in `verdict`. Failures are returned with a code for the retry policy, and
// only a stop is thrown. A part that can still be continued is left in place, while one with a
// wrong length or head is removed.
Transfer TrackDownloader::_transfer(const PlaybackSource& source, const stdfs::path& part) {
  std::uint64_t resume_at = regular_size(part);
  http::Request r;
  r.url = source.url.toStdString();
  r.headers.add("User-Agent", USER_AGENT.toStdString());
  // With 1000 bytes on disk the request starts at offset 1000, the first byte that is missing.
  if (resume_at > 0) r.range = http::ByteRange{resume_at};
  r.connect_timeout_s = timeout_;
  r.read_timeout_s = timeout_;
  // A trickle below 1 KiB/s for the whole time-out is a time-out too: no worker waits forever.
  r.low_speed_bytes = 1024;
  r.total_timeout_s = std::max(timeout_, MAX_TRANSFER_S);
  r.max_bytes = max_bytes_;
  // A play address comes from outside: it and every redirect must lead to a public address (the
  // API server that hands them out is the one local exception).
  r.follow_redirects = true;
  guard_outside_address(r, {base_url_});

  std::optional<Transfer> verdict;  // set by the callbacks when they end the transfer
  int status = 200;
  long long expected = 0;
  bool append = false;
  std::optional<std::uint64_t> announced;  // the whole file's length, when the answer says it
  int fd = -1;
  std::string pending;  // the first bytes of a fresh body, until its head is judged
  bool judged = false;
  std::uint64_t received = 0;

  const auto fail = [&](DownloadCode code, const QString& detail) {
    verdict = Transfer{false, code, detail, status, 0.0};
  };
  const auto write_all = [&](std::string_view bytes) -> int { return bytes.empty() ? 0 : http::fd_sink(fd)(bytes); };
  // The head of a fresh body decides whether it is written at all.
  const auto judge = [&]() -> bool {
    judged = true;
    if (!_looks_audio(std::string_view(pending).substr(0, 16))) {
      fail(DownloadCode::UNKNOWN, QStringLiteral("文件头不是音频: ") + hex8(pending));
      return false;
    }
    return true;
  };

  r.on_head = [&](int answer_status, const http::Headers& headers) -> bool {
    status = answer_status ? answer_status : 200;
    if (status < 200 || status >= 300) return false;  // an HTTP error answer, judged below
    const QString ctype = QString::fromStdString(headers.get("Content-Type").value_or(std::string())).toLower();
    if (not_audio_type(ctype)) {
      fail(DownloadCode::HTML_RESPONSE, QStringLiteral("Content-Type=") + ctype);
      return false;
    }
    std::optional<http::ContentRange> range;
    if (status == 206) {
      range = http::parse_content_range(headers.get("Content-Range").value_or(std::string()));
      // Only a part that continues exactly where ours ends is appended; anything else restarts.
      const std::uint64_t first = range && range->first ? *range->first : 0;
      // With 1000 bytes on disk a range starting at 1000 is accepted; one starting at 0 or 1200
      // would leave a corrupt file if appended. The part is removed, so the attempt that follows a
      // TRUNCATED code begins from nothing.
      if (!range || !range->first || first != resume_at) {
        unlink_quietly(part);
        fail(DownloadCode::TRUNCATED, QStringLiteral("续传位置不符（Content-Range=%1）")
                                          .arg(QString::fromStdString(headers.get("Content-Range").value_or("-"))));
        return false;
      }
      append = resume_at > 0;
      if (range->total) announced = *range->total;
    }
    // A server that ignores the range answers 200 with the whole file, so the old bytes no longer
    // count and the open below truncates them.
    if (!append) resume_at = 0;
    expected = _int_header(headers, "Content-Length");
    // The length header of a resumed answer covers only the rest: 1000 bytes on disk and a length
    // of 4000 announce 5000. A total from Content-Range already means the whole file and takes
    // precedence.
    if (!announced && expected > 0) announced = (append ? resume_at : 0) + static_cast<std::uint64_t>(expected);
    if (announced && *announced > max_bytes_) {
      fail(DownloadCode::HTTP_ERROR, QStringLiteral("文件超过大小上限"));
      return false;
    }
    // One descriptor per file, however many heads a route shows.
    if (fd >= 0) ::close(fd);
    // O_NOFOLLOW makes the open fail when the part's name is a symbolic link, and the fstat check
    // below turns away other things that are not regular files. O_APPEND keeps the earlier bytes,
    // O_TRUNC drops them.
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) {
      const int err = errno;
      fail(file_error_code(err), cut(errno_text(err), 160));
      return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      fail(DownloadCode::UNKNOWN, QStringLiteral("临时文件不是普通文件"));
      return false;
    }
    // A resumed body begins in the middle of the file, so its first bytes say nothing about the
    // format; the whole file is checked at the end instead.
    judged = append;
    return true;
  };
  r.sink = [&](std::string_view chunk) -> int {
    received += chunk.size();
    // The limit is checked again on the real bytes, because the announced length may be absent or
    // too small. Bytes kept from earlier attempts count as well.
    if ((append ? resume_at : 0) + received > max_bytes_) {
      fail(DownloadCode::HTTP_ERROR, QStringLiteral("文件超过大小上限"));
      return http::SINK_STOP;
    }
    if (judged) return write_all(chunk);
    pending.append(chunk);
    // Chunks may be of any size, so bytes are held back until 16 are there to judge. If they are
    // not audio, the transfer stops before any of them reaches the file.
    if (pending.size() < 16) return 0;
    if (!judge()) return http::SINK_STOP;
    return write_all(std::exchange(pending, {}));
  };

  const http::Response resp = perform(std::move(r));
  const auto close_fd = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  // Bytes of a short fresh body that have not been judged yet.
  const auto flush_pending = [&]() -> std::optional<Transfer> {
    // Serves bodies that ended with fewer than 16 bytes, both after a normal end and after a
    // broken connection. It returns a failure when those bytes are not audio or cannot be written,
    // and nothing when the caller may go on.
    if (judged || pending.empty() || fd < 0) return std::nullopt;
    if (!judge()) return verdict;
    if (int err = write_all(std::exchange(pending, {})); err != 0)
      return Transfer{false, file_error_code(err), cut(errno_text(err), 160), status, 0.0};
    return std::nullopt;
  };

  // A callback that stopped the transfer knows the exact reason, while the response only shows
  // that it was stopped, so the verdict is looked at first.
  if (verdict) {
    close_fd();
    return *verdict;
  }
  if (resp.error && resp.error->kind == http::ErrorKind::Cancelled) {
    close_fd();
    throw BatchStopped{};
  }
  if (resp.status >= 300 || (resp.status > 0 && resp.status < 200)) {
    // An error status decides only when the answer arrived or the head callback ended it. If the
    // transport failed as well, the error mapping below takes over.
    if (!resp.error || resp.error->kind == http::ErrorKind::Stopped) {
      close_fd();
      const int s = resp.status;
      // Both statuses are read as an outdated play address, for which the retry policy resolves a
      // new one.
      if (s == 403 || s == 410) return {false, DownloadCode::URL_EXPIRED, QStringLiteral("HTTP %1").arg(s), s, 0.0};
      if (s == 429) {
        const QString after = QString::fromStdString(resp.headers.get("Retry-After").value_or("-"));
        return {false, DownloadCode::RATE_LIMITED, QStringLiteral("HTTP 429 retry-after=") + after, 429,
                _retry_after(resp.headers)};
      }
      return {false, DownloadCode::HTTP_ERROR, QStringLiteral("HTTP %1").arg(s), s, 0.0};
    }
  }
  if (resp.error) {
    const http::Error& e = *resp.error;
    const QString reason = cut(api::failure_reason(e), 160);
    using K = http::ErrorKind;
    // Held bytes are written before the descriptor is closed, so the next attempt can resume after
    // them. If they turn out not to be audio, that failure replaces the broken connection.
    std::optional<Transfer> short_body = e.kind == K::Partial ? flush_pending() : std::nullopt;
    close_fd();
    if (short_body) return *short_body;
    switch (e.kind) {
      case K::Partial:
        return {false, DownloadCode::TRUNCATED,
                QStringLiteral("连接提前断开（") + api::failure_reason(e) + QStringLiteral("）"), status, 0.0};
      case K::WriteError: return {false, file_error_code(e.os_errno), cut(errno_text(e.os_errno), 160), 0, 0.0};
      case K::ConnectTimeout:
      case K::Timeout:
      // TLS failures share the time-out code and therefore its retries.
      case K::Tls: return {false, DownloadCode::TIMEOUT, reason, 0, 0.0};
      case K::AddressRefused:
        return {false, DownloadCode::HTTP_ERROR, QStringLiteral("播放地址不可用: ") + INTERNAL_ADDRESS_REFUSED, 0, 0.0};
      case K::Network:
        // Nothing answered: the address could not be reached. Else the body broke off.
        return {false, resp.status == 0 ? DownloadCode::TIMEOUT : DownloadCode::NETWORK, reason, 0, 0.0};
      case K::TooLarge: return {false, DownloadCode::HTTP_ERROR, QStringLiteral("文件超过大小上限"), status, 0.0};
      case K::BadUrl:
      case K::UnsupportedScheme:
      case K::BadHeader:
      case K::RedirectRefused:
      case K::TooManyRedirects:
        // Not an address this program fetches (file: and other schemes, directly or by redirect).
        return {false, DownloadCode::HTTP_ERROR, QStringLiteral("播放地址不可用: ") + reason, resp.status, 0.0};
      default: return {false, DownloadCode::NETWORK, reason, 0, 0.0};
    }
  }
  if (std::optional<Transfer> t = flush_pending()) {
    close_fd();
    return *t;
  }
  // The data is forced to disk before the caller gives the file its final name, so that name
  // should not stand for content that is still unwritten. Write errors reported late also surface
  // here, while the track can still fail.
  if (fd >= 0 && ::fsync(fd) != 0) {
    const int err = errno;
    close_fd();
    return {false, file_error_code(err), cut(errno_text(err), 160), 0, 0.0};
  }
  close_fd();
  // The size is taken from the file and not from the received count, so bytes of earlier attempts
  // are included. With 5000 announced, 4000 is TRUNCATED and keeps the part for resuming, while
  // 5200 cannot be repaired by continuing and removes it. Without an announced length only an
  // empty file is refused.
  const std::uint64_t size = regular_size(part);
  if (size == 0) return {false, DownloadCode::EMPTY_BODY, QStringLiteral("0 bytes"), status, 0.0};
  const std::uint64_t total = announced.value_or(0);
  if (total != 0 && size < total)
    return {false, DownloadCode::TRUNCATED, QStringLiteral("%1/%2 bytes").arg(size).arg(total), status, 0.0};
  if (total != 0 && size > total) {
    unlink_quietly(part);
    return {false, DownloadCode::UNKNOWN, QStringLiteral("文件大小与声明不符: %1/%2 bytes").arg(size).arg(total),
            status, 0.0};
  }
  // A resumed file is judged as a whole: its head is the head of the first attempt.
  std::string head(16, '\0');
  const int rfd = ::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const ssize_t n = rfd >= 0 ? ::read(rfd, head.data(), head.size()) : -1;
  if (rfd >= 0) ::close(rfd);
  // A failed open or read leaves an empty head, which is refused like any other head that is not
  // audio.
  head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (!_looks_audio(head)) {
    unlink_quietly(part);
    return {false, DownloadCode::UNKNOWN, QStringLiteral("文件头不是音频: ") + hex8(head), status, 0.0};
  }
  return {true, DownloadCode::OK, {}, status, 0.0};
}

// Repeats the transfer according to the kind of failure. The attempt count is shared by all kinds:
// after two time-outs, a server error on the third attempt is final. An outdated address may be
// renewed once regardless of the count, and the `refreshed` flag keeps that from looping. Must run
// with the stem's lock held, since target and part belong to one track at a time.
TrackDownload TrackDownloader::_transfer_with_policy(const TrackMeta& track, const PlaybackSource& first_source) {
  PlaybackSource source = first_source;
  int attempts = 0;
  bool refreshed = false;
  std::optional<stdfs::path> target = _target_path(track, source.ext.isEmpty() ? QStringLiteral("mp3") : source.ext);
  if (!target) return _failure(track, DownloadCode::UNKNOWN, QStringLiteral("目标文件不在下载目录内"));
  stdfs::path part = target->parent_path() / fs::to_path(part_name(*target));
  Transfer outcome;
  const auto final_failure = [&](const Transfer& t) {
    // A truncated part is kept, so a later download of the same track can resume it; after other
    // failures it is removed.
    if (t.code != DownloadCode::TRUNCATED) unlink_quietly(part);
    return _failure(track, t.code, t.detail, t.status);
  };
  for (;;) {
    ++attempts;
    outcome = _transfer(source, part);
    if (outcome.ok) {
      _note_rate_ok();
      break;
    }
    const int n = attempts;
    const DownloadCode code = outcome.code;
    if (code == DownloadCode::URL_EXPIRED || code == DownloadCode::HTML_RESPONSE) {
      if (refreshed) return final_failure(outcome);
      auto [fresh, failure] = _resolve(track);
      if (failure) {
        unlink_quietly(part);
        return *failure;
      }
      if (fresh.url.isEmpty()) return final_failure(outcome);
      source = fresh;
      refreshed = true;
      const std::optional<stdfs::path> renewed =
          _target_path(track, fresh.ext.isEmpty() ? QStringLiteral("mp3") : fresh.ext);
      if (!renewed) return final_failure(outcome);
      // The renewed address may deliver another format, such as mp3 after flac. The old bytes then
      // belong to a different file and are dropped. With an unchanged target the part stays, and
      // the next attempt resumes it from the new address.
      if (*renewed != *target) {
        unlink_quietly(part);
        target = renewed;
        part = target->parent_path() / fs::to_path(part_name(*target));
      }
      continue;
    }
    if (code == DownloadCode::RATE_LIMITED) {
      _note_rate_limited();
      if (n >= 3) return final_failure(outcome);
      // The server's wish is followed up to MAX_RETRY_AFTER_S. Without one, the default list gives
      // 2 seconds after the first attempt and 5 after the second; a shorter list repeats its last
      // entry.
      const double wait = outcome.retry_after > 0 ? std::min(outcome.retry_after, MAX_RETRY_AFTER_S)
                                                  : backoff_[std::min<std::size_t>(n - 1, backoff_.size() - 1)];
      pause(wait);
      continue;
    }
    if (code == DownloadCode::HTTP_ERROR && outcome.status >= 500 && n <= 2) {
      // With the default back-off this waits 1 second after the first attempt and 2 after the
      // second.
      pause(backoff_[0] / 2 * n);
      continue;
    }
    if ((code == DownloadCode::TIMEOUT || code == DownloadCode::NETWORK || code == DownloadCode::EMPTY_BODY ||
         code == DownloadCode::UNKNOWN) &&
        n <= 2) {
      pause(0.5 * n);
      continue;
    }
    if (code == DownloadCode::TRUNCATED && n <= 2) {
      // A truncated body is continued at once. Without a pause, which would test for a stop, the
      // test has to be made here.
      if (stopping()) throw BatchStopped{};
      continue;
    }
    return final_failure(outcome);
  }
  if (regular_size(part) > 0) {
    // A file that cannot take its name (a folder in its place, a folder that refuses the change)
    // is no failure of the track's transfer: it leaves the batch as it is.
    stdfs::rename(part, *target);
    try {
      fs::fsync_dir(dest_dir);
    } catch (const std::exception&) {
      // The file is in place; a folder that cannot be synced loses nothing more than before.
    }
  }
  if (!non_empty_file(*target)) return _failure(track, DownloadCode::EMPTY_BODY, outcome.detail);
  // Tags are written after the rename, so a tag failure leaves a complete audio file under its
  // final name.
  _write_tags(*target, track);
  return ok_result(track, *target, source, false);
}

// ---------------------------------------------------------------------------------------------
// Batch run

namespace {

// One finished track: its result, or the failure it let through; neither when it was stopped.
struct Completion {
  std::optional<TrackDownload> result;
  std::exception_ptr error;
};

// Hands finished tracks from the workers to the thread that runs the batch. The timed pop returns
// control regularly, so that thread can ask its cancel hook while transfers are still running.
class CompletionQueue {
 public:
  void push(Completion c) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(c));
    }
    cond_.notify_one();
  }
  // False when nothing finished within `seconds`.
  bool pop(Completion& out, double seconds) {
    std::unique_lock lock(mutex_);
    if (!cond_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !items_.empty(); })) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<Completion> items_;
};

// Runs tasks in the order they were submitted on a fixed number of threads. Nothing here catches
// what a task throws, and an exception leaving a thread ends the program, so tasks have to catch
// their own.
class WorkerPool {
 public:
  explicit WorkerPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~WorkerPool() { shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    cond_.notify_one();
  }
  // Runs what was submitted to its end, then ends the threads.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    cond_.notify_all();
    // May run twice, once called directly and once from the destructor; joined threads are no
    // longer joinable, so the second run does nothing.
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        cond_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
        // After closing, a thread leaves only when the queue is empty, so tasks already submitted
        // are still run.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs without the lock, or the workers would run one task at a time.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// How often the caller's thread asks its hook while tracks are in flight.
constexpr double CANCEL_POLL_S = 0.1;

}  // namespace

// Returns the reason for not starting the batch, or an empty string when it may start. A login
// query that fails with a platform error does not block the batch, since the tracks will report
// their own failures. Other exceptions pass through to the caller of download.
QString TrackDownloader::_preflight() {
  using namespace providers::platform;
  if (!provider_) return {};
  LoginState state = LoginState::LOGGED_IN;
  try {
    state = provider_->check_login();
  } catch (const PlatformError& e) {
    download_log().info("下载预检跳过（登录态查询失败）: %s", e.describe());
    return {};
  }
  if (state == LoginState::LOGGED_OUT || state == LoginState::EXPIRED)
    return domain::user_message(DownloadCode::NOT_LOGGED_IN);
  return {};
}

// Counterpart of _failure for files that are in place. For a file found before an address was
// resolved the source is a default one, so the result carries no level.
TrackDownload TrackDownloader::ok_result(const TrackMeta& track, const stdfs::path& file, const PlaybackSource& source,
                                         bool skipped) const {
  TrackDownload r;
  r.track_id = track.id;
  r.title = track.title;
  r.ok = true;
  r.path = fs::from_path(file);
  r.skipped = skipped;
  r.code = QStringLiteral("OK");
  r.level = source.level;
  r.fallback = source.fallback;
  r.quality_requested = level_;
  r.at = now_text();
  return r;
}

TrackDownload TrackDownloader::_download_one(const TrackMeta& track) {
  // The place is held for the whole track, pauses included. It is taken before the stem's lock, so
  // a worker waiting for a stem waits for one that already has its place and can finish. The stop
  // is tested after each of the two waits, because it may have come meanwhile.
  PlatformGate::Scope place(gate_);
  if (stopping()) throw BatchStopped{};
  return _download_one_locked(track);
}

TrackDownload TrackDownloader::_download_one_locked(const TrackMeta& track) {
  // Tracks of one stem share one target: one at a time, so the second finds the first's file.
  const std::shared_ptr<std::mutex> stem = stem_lock(_target_stem(track));
  std::lock_guard stem_guard(*stem);
  if (stopping()) throw BatchStopped{};

  // A present file ends the track before any address request is made; its tags are still brought
  // up to date.
  if (const std::optional<stdfs::path> existing = _existing_audio(track)) {
    _write_tags(*existing, track);
    return ok_result(track, *existing, PlaybackSource{}, true);
  }
  auto [source, failure] = _resolve(track);
  if (failure) return *failure;
  // A source with neither address nor code is given the URL_EMPTY code so that the second try
  // below covers it too.
  if (source.url.isEmpty() && source.code.isEmpty()) source = PlaybackSource{.code = QStringLiteral("URL_EMPTY")};
  // A missing address may be temporary and is resolved once more after half a second, unless the
  // source is marked chain_exhausted. The second answer is final.
  if (source.code.trimmed().toUpper() == QLatin1String("URL_EMPTY") && !source.chain_exhausted) {
    pause(0.5);
    auto [second, second_failure] = _resolve(track);
    if (second_failure) return *second_failure;
    source = second;
  }
  if (!source.code.isEmpty()) return _failure(track, source.code, source.detail);
  if (source.url.isEmpty()) return _failure(track, DownloadCode::URL_EMPTY, source.detail);
  if (source.fallback) {
    const QString got = !source.level.isEmpty()    ? source.level
                        : !source.detail.isEmpty() ? source.detail
                                                   : QStringLiteral("-");
    download_log().info("取链接降级: %s（%s → %s）", track.title, level_, got);
  }
  std::error_code ec;
  stdfs::create_directories(dest_dir, ec);
  if (ec) return _failure(track, file_error_code(ec.value()), cut(QString::fromLocal8Bit(ec.message().c_str()), 160));
  const std::optional<stdfs::path> target =
      _target_path(track, source.ext.isEmpty() ? QStringLiteral("mp3") : source.ext);
  if (!target) return _failure(track, DownloadCode::UNKNOWN, QStringLiteral("目标文件不在下载目录内"));
  // Looked at again now that the format is known: a file that appeared at the target during the
  // resolution is kept and not replaced by the rename.
  if (non_empty_file(*target)) {
    _write_tags(*target, track);
    return ok_result(track, *target, source, true);
  }
  return _transfer_with_policy(track, source);
}

// Runs on the caller's thread, which also calls both hooks. Results are stored in the order tracks
// finish, not in the order given. An exception from the cancel hook, or one a track let through,
// leaves this method after the workers have ended, and no summary is returned then.
DownloadSummary TrackDownloader::download(const std::vector<TrackMeta>& tracks, const Progress& on_progress,
                                          const CheckCancelled& check_cancelled) {
  bool cancelling = false;
  const auto check = [&] {
    if (!check_cancelled) return;
    try {
      check_cancelled();
    } catch (...) {
      // Remembers that the exception came from the hook, since the handler at the end treats a
      // cancellation differently from a track's failure.
      cancelling = true;
      throw;
    }
  };
  check();
  const double start = now();
  DownloadSummary summary;
  summary.total = static_cast<int>(tracks.size());
  summary.platform = platform_;
  summary.quality_requested = level_;
  if (tracks.empty()) return summary;

  Logger& log = download_log();
  log.info("下载开始: 共 %d 首 dest=%s level=%s workers=%d", summary.total, dest_dir, level_, workers_);
  const QString reason = _preflight();
  if (!reason.isEmpty()) {
    summary.aborted = reason;
    summary.blocked = summary.total;
    summary.not_attempted = summary.total;
    // One record without a track id stands for the whole batch. It is pushed directly and not
    // through add, so failed stays 0 and blocked carries the count; retryable_ids leaves it out
    // because its id is empty.
    TrackDownload placeholder;
    placeholder.reason = reason;
    placeholder.code = QStringLiteral("NOT_LOGGED_IN");
    placeholder.retryable = true;
    placeholder.quality_requested = level_;
    placeholder.at = now_text();
    summary.results.push_back(placeholder);
    summary.elapsed_s = now() - start;
    log.warning("下载中止: %s（整批 %d 首未发起请求）", reason, summary.total);
    log.info("%s", summary.quality_line());
    log.info("%s", summary.metrics_line());
    return summary;
  }

  // Clears the stop of an earlier cancelled batch, so the same downloader can run again. It has to
  // happen before the first worker task, which would otherwise stop at once.
  stop_ = false;
  // Declared before the pool: locals are destroyed in reverse order, so the workers are joined
  // while the queue they push to still exists.
  CompletionQueue finished;
  WorkerPool pool(workers_);
  int done = 0;
  try {
    // Seven tracks and three workers make windows of 3, 3 and 1. The next window is submitted only
    // when the current one has reported completely, so no more than one window is in flight when
    // the batch ends early. The worker count is at least 1, so the step cannot be zero.
    for (std::size_t first = 0; first < tracks.size(); first += static_cast<std::size_t>(workers_)) {
      check();
      const std::size_t last = std::min(tracks.size(), first + static_cast<std::size_t>(workers_));
      for (std::size_t i = first; i < last; ++i) {
        // The task refers to the caller's track and to the local queue without copying them. This
        // holds because both ways out of the batch shut the pool down first.
        pool.submit([this, &finished, &track = tracks[i]] {
          Completion c;
          try {
            c.result = _download_one(track);
          } catch (const BatchStopped&) {
          } catch (...) {
            c.error = std::current_exception();
          }
          // Pushed for a result, an error and a stop alike; the loop below waits for exactly one
          // completion per submitted track and would not end if one were absent.
          finished.push(std::move(c));
        });
      }
      for (std::size_t k = first; k < last; ++k) {
        Completion c;
        while (!finished.pop(c, CANCEL_POLL_S)) check();
        check();
        if (c.error) std::rethrow_exception(c.error);
        // A stopped track has neither result nor error. It is not counted as done and so ends up
        // in not_attempted.
        if (!c.result) continue;
        const TrackDownload& r = *c.result;
        summary.add(r);
        ++done;
        if (!r.ok) {
          const DownloadCode code = domain::normalize(r.code);
          log.warning("下载失败: %s（%s）: %s [%s] %s", r.title, r.track_id, domain::user_message(code),
                      domain::to_text(code), r.detail);
        }
        if (on_progress) {
          try {
            // An exception from the progress hook is logged and the batch goes on; only the cancel
            // hook can end it.
            on_progress(done, summary.total, r.title);
          } catch (...) {
            log.exception("下载进度回调失败（忽略）");
          }
        }
      }
    }
  } catch (...) {
    // A cancellation ends waits and transfers at once; a failure of a track lets the others of
    // its window finish.
    if (cancelling) request_stop();
    pool.shutdown();
    throw;
  }
  pool.shutdown();

  summary.not_attempted = summary.total - done;
  // add does not count fallbacks, so it is done here. Skipped files are left out because nothing
  // was downloaded for them in this batch.
  for (const TrackDownload& r : summary.results)
    if (r.ok && r.fallback && !r.skipped) ++summary.fallbacks;
  if (summary.fallbacks > 0) log.info("降级成功: %d 首（音质低于首选，文件已保留）", summary.fallbacks);
  summary.elapsed_s = now() - start;
  log.info("下载完成: %s（耗时 %.1fs）", summary.summary(), summary.elapsed_s);
  log.info("%s", summary.quality_line());
  log.info("%s", summary.metrics_line());
  return summary;
}

}  // namespace corvalen::application
