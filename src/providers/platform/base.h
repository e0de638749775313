#pragma once
// The one contract between the music platforms and the rest of the program: platform-neutral
// records, the login states and paging by offset and limit. Network access, retries and
// credentials stay inside each provider.
#include <QSet>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::providers::platform {

// Stored and logged by their texts, which never change.
enum class LoginState { LOGGED_OUT, QR_WAITING, QR_SCANNED, LOGGED_IN, EXPIRED };

QString to_text(LoginState state);
// Throws std::invalid_argument for a text that names no state.
LoginState login_state_from_text(const QString& text);
inline bool operator==(LoginState state, const QString& text) { return to_text(state) == text; }

inline constexpr LoginState DEFAULT_STATE = LoginState::LOGGED_OUT;
// Each state with its label for users, in declaration order.
const std::vector<std::pair<LoginState, QString>>& state_labels();
QString state_label(LoginState state);

// One platform playlist, without its tracks.
struct PlaylistMeta {
  QString id{};
  QString name{};
  int track_count = 0;
  QString cover_url{};
  QString remote_tid{};  // the platform's track-query id where it differs from id
  QString dir_id{};      // the platform's folder id
  bool operator==(const PlaylistMeta&) const = default;
};

// One platform track; it carries no local path.
struct TrackMeta {
  QString id{};
  QString title{};
  QString artist{};
  QString album{};
  long long duration_ms = 0;
  QString numeric_id{};  // decimal song id where id itself is not numeric
  bool operator==(const TrackMeta&) const = default;
};

// The start of a login: kind "qr" (with qr_text, image_url or url) or "already_logged_in".
struct LoginChallenge {
  QString kind{};
  QString url{};
  QString image_url{};
  QString qr_text{};
  int expires_in_s = 180;
  QString message{};
  bool operator==(const LoginChallenge&) const = default;
};

// A direct audio address, or in `code` the stored text of the download outcome code saying why
// none could be had (empty on success).
struct PlaybackSource {
  QString url{};
  QString ext{};
  QString code{};
  QString detail{};  // raw diagnostics for logs and tooltips, never a credential
  QString level{};
  bool fallback = false;
  bool chain_exhausted = false;
  bool operator==(const PlaybackSource&) const = default;
};

// Extensions, lower case without a dot, that a direct audio address may carry.
inline const QSet<QString> AUDIO_EXTS = {QStringLiteral("wav"), QStringLiteral("aac"),  QStringLiteral("mp3"),
                                         QStringLiteral("ape"), QStringLiteral("flac"), QStringLiteral("m4a"),
                                         QStringLiteral("ogg")};

// The audio extension of a direct address's path, or `fallback`. Throws std::invalid_argument
// for an address that cannot be split.
QString audio_ext_from_url(const QString& url, const QString& fallback = QStringLiteral("mp3"));

// A whole-list fetch stops after this many pages even if the platform keeps answering: the last
// guard of a list without a count (one with a count ends within PAGES_PAST_COUNT pages past it).
inline constexpr int MAX_PAGES = 20000;
// Past the platform's count, a whole-list fetch takes at most this many pages before it gives up on
// the list's end; where the last of them brought only new items, the page after it decides.
inline constexpr int PAGES_PAST_COUNT = 3;
// A whole-list fetch of tracks ends once it has read this many pages more than its songs need (the
// pages a server repeats itself on, or trickles one new song a page), three pages that bring no new
// song in a row among them.
inline constexpr int WASTED_PAGES = 3;
// The most different items a list brings in: a playlist holds at most 10,000 songs on these
// platforms, and no account keeps as many playlists. A playlist longer than it brings its first
// 10,000 songs, and the importer says how many were left; a list of playlists longer than it is an
// error. It bounds every list in time and memory, whatever its count says.
inline constexpr int MAX_LIST_ITEMS = 10000;

// How many entries a page asked to hold `limit` keeps, read from where the server's answer starts:
// what was asked, or all a server sends beyond it (its whole list at once, or a list that grew),
// but never more than any list holds. The entries beyond it are not kept.
int page_room(int limit);

// How the texts of a whole-list fetch name the list, one of its items and the unit they are
// counted in: "歌单曲目", "曲目" and "首" for a playlist's songs.
struct ListWords {
  QString list{};
  QString item{};
  QString unit{};
  bool operator==(const ListWords&) const = default;
};

// What the platform said of the whole list along with one page: that more follows (a flag such as
// NetEase's "more"), and how many items it counts in the whole list (QQ Music's "total"); each
// absent where it said nothing.
struct ListEnd {
  std::optional<bool> more{};
  std::optional<long long> total{};
  bool operator==(const ListEnd&) const = default;
};

class PlatformProvider {
 public:
  virtual ~PlatformProvider() = default;

  QString platform_id = QStringLiteral("platform");
  QString display_name = QStringLiteral("平台");
  // Items the server returned for the last list_tracks page, before invalid ones were dropped;
  // 0 means not reported.
  int last_page_raw_count = 0;
  // Entries the server returned for the last list_playlists page, before invalid ones were
  // dropped; 0 means not reported.
  int last_playlist_page_raw_count = 0;
  // What the platform said of the whole list along with the last list_tracks and list_playlists
  // pages; the whole-list fetches clear them before each page.
  ListEnd last_page_end{};
  ListEnd last_playlist_page_end{};
  // The platform's count of the list the last all_tracks read (its total, or the playlist's own
  // count, whichever is larger); 0 where it gave none. The importer compares it with the entries
  // that came.
  long long last_list_count = 0;
  // The entries of the list the last all_tracks read: every entry of a page that brought a new
  // track, a track the playlist holds twice included (a page of tracks read before is the server
  // repeating itself, not the list), no more than max_tracks; 0 where it read none. Where they are
  // more than the different tracks, the importer says how many came again.
  long long last_list_entries = 0;
  // Whether the last all_tracks stopped at max_items with more of the list to come: it returned the
  // list's first max_items tracks.
  bool last_list_cut = false;
  int max_pages = MAX_PAGES;
  int max_items = MAX_LIST_ITEMS;
  // The most entries this platform's server puts on a page of tracks, whatever is asked; 0: what is
  // asked. It tells how many pages a list's songs need.
  int max_page_size = 0;
  // How this platform's texts name a playlist's tracks; a podcast's provider names episodes.
  ListWords track_words{QStringLiteral("歌单曲目"), QStringLiteral("曲目"), QStringLiteral("首")};

  virtual LoginState login_status() = 0;
  virtual LoginChallenge login_start(bool force = false) = 0;
  virtual LoginState login_poll() = 0;
  virtual void logout() = 0;
  virtual void cancel_login() {}
  // The login cookie internal calls reuse; empty when there is none.
  virtual QString session_cookie() { return {}; }
  virtual bool session_ready() { return !session_cookie().isEmpty(); }
  virtual LoginState check_login() { return login_status(); }
  // Absent: the provider does not offer play addresses. Providers without a quality choice
  // ignore `quality`.
  virtual std::optional<PlaybackSource> playback(const QString& track_id,
                                                 const std::optional<QString>& quality = std::nullopt);
  virtual LoginChallenge login_qr(bool force = false) { return login_start(force); }
  virtual LoginState poll_login() { return login_poll(); }
  // (usable, redacted hint); platform failures are answered, not thrown.
  virtual std::pair<bool, QString> check_connection();
  virtual std::vector<PlaylistMeta> list_playlists(int offset = 0, int limit = 50) = 0;
  virtual std::vector<TrackMeta> list_tracks(const QString& playlist_id, int offset = 0, int limit = 100,
                                             const std::optional<PlaylistMeta>& meta = std::nullopt) = 0;
  // Every playlist, page by page until an empty page whose raw count is 0, by the same rules of the
  // platform's total as all_tracks. Throws PlatformError where the list cannot be whole: an empty
  // page where the platform says more follows, a page without a new playlist while fewer different
  // ones came than the total says, PAGES_PAST_COUNT pages past the total without its end, more
  // different playlists than max_items, more pages than max_pages.
  virtual std::vector<PlaylistMeta> all_playlists(int page_size = 50);
  // Every track, page by page until an empty page whose raw count is 0, or max_tracks (0: no cap).
  // A page keeps at most page_room entries, read from where the server's answer starts, and the next
  // page asks from where that answer ended; past the count (the platform's total, or the playlist's
  // track_count, whichever is larger) only new tracks are kept. A track read before is kept as an
  // entry only while fewer than max_items entries came, so memory stays bounded by the list bound.
  // A page of several tracks read before, or past the count a page without a new track, is the
  // server repeating itself: it ends the list, and is not kept. Past the count a page that brings
  // fewer new tracks than it holds ends the list where as many different ones came, and the list
  // ends within PAGES_PAST_COUNT pages past it (the page after them judging a last page of only new
  // tracks). A list that has cost WASTED_PAGES pages more than its songs need ends there. The
  // list's first max_items different tracks end it where more follow (last_list_cut). Throws
  // PlatformError where the list cannot be whole: an empty page where the platform says more
  // follows, a repeated or wasted page without any count, PAGES_PAST_COUNT pages past the count
  // without its end, more pages than max_pages. A list that ends with fewer different tracks than
  // the count is taken as the platform sent it; the importer says so.
  virtual std::vector<TrackMeta> all_tracks(const QString& playlist_id, int page_size = 100, int max_tracks = 0,
                                            const std::optional<PlaylistMeta>& meta = std::nullopt);

  // Whether the provider has a plain play-address operation, song_url(); a downloader asks it
  // when playback() gives no source.
  virtual bool offers_song_url() const { return false; }
  // The direct audio address of a track; empty when there is none. Throws the PlatformError
  // family.
  virtual QString song_url(const QString& /*track_id*/) { return {}; }
  // Whether playback() honours its `quality` argument; a downloader passes the user's level
  // only to providers that do.
  virtual bool playback_takes_quality() const { return false; }
  // The API server address the provider talks to; empty for a provider without one.
  virtual QString base_url() const { return {}; }
  // The last failed QR login: a safe description, a next-step hint and the seconds to wait
  // before a new QR code. Empty (0.0) for providers that report none.
  virtual QString last_failure() const { return {}; }
  virtual QString last_failure_hint() const { return {}; }
  virtual double retry_after_s() const { return 0.0; }
};

}  // namespace corvalen::providers::platform
