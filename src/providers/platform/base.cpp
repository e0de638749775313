#include "providers/platform/base.h"

#include "base/logging_setup.h"
#include "providers/platform/errors.h"
#include "providers/platform/redact.h"
#include "util/text.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace corvalen::providers::platform {

namespace {

Logger& log() { return get_log("providers.platform.base"); }

const std::vector<std::pair<LoginState, QString>>& states() {
  static const std::vector<std::pair<LoginState, QString>> s = {{LoginState::LOGGED_OUT, QStringLiteral("logged_out")},
                                                                {LoginState::QR_WAITING, QStringLiteral("qr_waiting")},
                                                                {LoginState::QR_SCANNED, QStringLiteral("qr_scanned")},
                                                                {LoginState::LOGGED_IN, QStringLiteral("logged_in")},
                                                                {LoginState::EXPIRED, QStringLiteral("expired")}};
  return s;
}

const ListWords& playlist_words() {
  static const ListWords words{QStringLiteral("歌单列表"), QStringLiteral("歌单"), QStringLiteral("个")};
  return words;
}

// An empty page ends a list only where the platform does not say that more follows: throws
// where it said so along with the page, or counts more in the whole list (`total`, 0 for no
// count) than the `offset` of the page.
void raise_if_more_follows(const PlatformProvider& provider, const ListEnd& end, long long total, int offset,
                           std::size_t read, const ListWords& words) {
  const bool more = end.more.value_or(false);
  if (!more && total <= offset) return;
  log().warning("平台分页遇到空页但平台仍说有更多: platform=%s %s offset=%d total=%d more=%s", provider.platform_id,
                words.list, offset, total, more);
  const QString head =
      QStringLiteral("%1的%2未读完：offset=%3 的一页是空的，").arg(provider.display_name, words.list).arg(offset);
  if (more) throw PlatformError(head + QStringLiteral("平台却说还有更多（已读 %1 %2）").arg(read).arg(words.unit));
  throw PlatformError(head + QStringLiteral("平台却记有 %1 %2（已读 %3 %2）").arg(total).arg(words.unit).arg(read));
}

// A page holds no more than page_room: what a platform sends beyond it is not kept, and the next
// page starts after the places kept.
template <class Item>
void keep_what_fits(const PlatformProvider& provider, std::vector<Item>& page, int& raw, int page_size, int offset) {
  const int room = page_room(page_size);
  if (page.size() <= static_cast<std::size_t>(room) && raw <= room) return;
  log().warning("平台分页多于一页所能容纳的数目，只取前 %d 个: platform=%s offset=%d 本页=%d raw=%d", room,
                provider.platform_id, offset, page.size(), raw);
  if (page.size() > static_cast<std::size_t>(room)) page.resize(static_cast<std::size_t>(room));
  raw = std::min(raw, room);
}

// What a whole-list fetch has seen: the different items that came, the entries of the list among
// what came, the platform's count of the whole list (the largest it gave, 0 for none), the pages
// read past that count and the pages read against those the list's items need. Past the count a
// list ends within PAGES_PAST_COUNT pages: whole where as many different items came, else an error,
// so that a list that trickles in never runs to the page cap and what it keeps stays bounded by the
// count. A page past the count that brings fewer new items than it holds ends a whole list at once
// (a platform answers past the end with items read before); one full of new items is a list that
// grew since it was counted, and is read on within those pages, the last of them judged by the page
// after it.
class ListTally {
 public:
  ListTally(long long listed, std::size_t bound) : count_(std::max(0LL, listed)), bound_(bound) {}
  void read(const ListEnd& end) { count_ = std::max(count_, end.total.value_or(0)); }
  long long count() const { return count_; }
  std::size_t distinct() const { return static_cast<std::size_t>(seen_.size()); }
  long long entries() const { return entries_; }
  bool past(int offset) const { return count_ > 0 && offset >= count_; }
  bool reached() const { return count_ > 0 && static_cast<long long>(distinct()) >= count_; }
  // The bound was reached with more of the list to come: a new item past it, or a count above it.
  bool cut() const { return cut_ || (distinct() >= bound_ && count_ > static_cast<long long>(bound_)); }

  // Appends the page at `offset` to `out`: its new items up to the bound, and its items read before
  // while `out` holds fewer entries than the bound (past the count none: a repeat there adds nothing
  // the list can hold). Returns how many were new; the entries of a page that brought one are the
  // list's, an item it holds twice included.
  template <class Item>
  int take(std::vector<Item>& out, std::vector<Item>&& page, int offset) {
    const bool beyond = past(offset);
    int fresh = 0;
    long long again = 0;
    for (Item& item : page) {
      const bool is_new = !seen_.contains(item.id);
      if (is_new && distinct() >= bound_) {
        cut_ = true;
        break;
      }
      if (!is_new) {
        if (beyond) continue;
        ++again;
        if (out.size() >= bound_) continue;
      } else {
        seen_.insert(item.id);
        ++fresh;
      }
      out.push_back(std::move(item));
    }
    if (fresh > 0) entries_ += fresh + again;
    return fresh;
  }

  // What a page at `offset` of `places`, of which `fresh` were new, leaves the list: going on, whole,
  // or unfinished (the pages past the count are spent without the list's end).
  enum class After { Next, Whole, Unfinished };
  After after(int offset, int fresh, int places) {
    if (!past(offset)) return After::Next;
    if (pages_past_++ == 0) past_from_ = offset;
    if (fresh < places && reached()) return After::Whole;
    if (pages_past_ < PAGES_PAST_COUNT) return After::Next;
    // A last page of only new items may hold the list's last ones: the next page says whether it
    // ends there.
    if (fresh >= places && pages_past_ == PAGES_PAST_COUNT) return After::Next;
    return After::Unfinished;
  }
  int past_from() const { return past_from_; }
  int pages_past() const { return pages_past_; }

  // Counts a page of `entries` places the server sent, `gained` of them places of the list not read
  // before (new items, and entries without a usable id), on pages that hold `capacity`. True once
  // the list has cost WASTED_PAGES pages more than its places need, or as many pages in a row
  // brought no new item: a server that repeats itself, or trickles one new item a page, ends within
  // a few pages of its last new one.
  bool spent(long long entries, long long gained, int fresh, long long capacity) {
    ++pages_;
    places_ += gained;
    capacity_ = std::max({capacity_, capacity, entries, 1LL});
    run_ = fresh > 0 ? 0 : run_ + 1;
    return run_ >= WASTED_PAGES || wasted() >= WASTED_PAGES;
  }
  long long pages() const { return pages_; }
  long long wasted() const { return pages_ - (places_ + capacity_ - 1) / capacity_; }

 private:
  long long count_;
  std::size_t bound_;
  QSet<QString> seen_;
  long long entries_ = 0;
  bool cut_ = false;
  int pages_past_ = 0;
  int past_from_ = 0;
  long long pages_ = 0;
  long long places_ = 0;
  long long capacity_ = 1;
  int run_ = 0;
};

// The error of a list of more different items than any list holds.
PlatformError over_the_bound(const PlatformProvider& provider, const ListWords& words, int pages) {
  log().warning("平台分页超过条目上限，停止拉取: platform=%s %s 上限=%d 页数=%d", provider.platform_id, words.list,
                provider.max_items, pages);
  return PlatformError(QStringLiteral("%1超过 %2 %3仍未读完（已读 %4 页）")
                           .arg(words.list)
                           .arg(provider.max_items)
                           .arg(words.unit)
                           .arg(pages));
}

// The error of a list whose pages past the count did not bring it whole.
PlatformError unfinished_past_count(const PlatformProvider& provider, const ListWords& words, const ListTally& tally,
                                    std::size_t read) {
  log().warning("平台分页读过所记数目后仍未读完，停止拉取: platform=%s %s 所记=%d offset=%d 页数=%d 不同=%d",
                provider.platform_id, words.list, tally.count(), tally.past_from(), tally.pages_past(),
                tally.distinct());
  return PlatformError(QStringLiteral("%1的%2未读完：平台记有 %3 %4，offset=%5 起又读了 %6 页仍未读完（已读 %7 "
                                      "%4，不同的 %8 %4）")
                           .arg(provider.display_name, words.list)
                           .arg(tally.count())
                           .arg(words.unit)
                           .arg(tally.past_from())
                           .arg(tally.pages_past())
                           .arg(read)
                           .arg(tally.distinct()));
}

}  // namespace

int page_room(int limit) { return std::max(limit, MAX_LIST_ITEMS); }

QString to_text(LoginState state) {
  for (const auto& [s, t] : states())
    if (s == state) return t;
  return {};
}

LoginState login_state_from_text(const QString& text) {
  for (const auto& [s, t] : states())
    if (t == text) return s;
  throw std::invalid_argument(text::to_utf8(repr(text)) + " is not a valid LoginState");
}

const std::vector<std::pair<LoginState, QString>>& state_labels() {
  static const std::vector<std::pair<LoginState, QString>> labels = {
      {LoginState::LOGGED_OUT, QStringLiteral("未登录")},
      {LoginState::QR_WAITING, QStringLiteral("等待扫码")},
      {LoginState::QR_SCANNED, QStringLiteral("已扫码，等待确认")},
      {LoginState::LOGGED_IN, QStringLiteral("已登录")},
      {LoginState::EXPIRED, QStringLiteral("登录已过期")}};
  return labels;
}

QString state_label(LoginState state) {
  for (const auto& [s, label] : state_labels())
    if (s == state) return label;
  return {};
}

QString audio_ext_from_url(const QString& url, const QString& fallback) {
  QString path = split_url(url).path;
  // Parameters after ";" in the last segment are not part of the path.
  const int semi = path.indexOf(QLatin1Char(';'), std::max(0, static_cast<int>(path.lastIndexOf(QLatin1Char('/')))));
  if (semi >= 0) path = path.left(semi);
  if (!path.contains(QLatin1Char('.'))) return fallback;
  const QString segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  const QString ext = text::lower(segment.mid(segment.lastIndexOf(QLatin1Char('.')) + 1));
  return AUDIO_EXTS.contains(ext) ? ext : fallback;
}

std::optional<PlaybackSource> PlatformProvider::playback(const QString&, const std::optional<QString>&) {
  return std::nullopt;
}

std::pair<bool, QString> PlatformProvider::check_connection() {
  return {true, QStringLiteral("当前平台未提供连通性检测")};
}

std::vector<PlaylistMeta> PlatformProvider::all_playlists(int page_size) {
  if (page_size <= 0) throw std::invalid_argument("page_size 必须为正整数");
  log().info("平台歌单拉取开始: page_size=%d", page_size);
  const ListWords& words = playlist_words();
  std::vector<PlaylistMeta> result;
  // The platform's count of the whole list, as its pages said it.
  ListTally tally(0, static_cast<std::size_t>(std::max(0, max_items)));
  int offset = 0;
  for (int pages = 0;; ++pages) {
    last_playlist_page_raw_count = 0;
    last_playlist_page_end = {};
    std::vector<PlaylistMeta> page = list_playlists(offset, page_size);
    int raw = last_playlist_page_raw_count;
    const ListEnd end = last_playlist_page_end;
    tally.read(end);
    keep_what_fits(*this, page, raw, page_size, offset);
    if (page.empty() && raw <= 0) {
      raise_if_more_follows(*this, end, tally.count(), offset, result.size(), words);
      break;
    }
    // The page after the cap decides: the platform still has more, and the list read so far is
    // not the account's.
    if (pages >= max_pages) {
      log().warning("平台歌单分页达到页数上限，停止拉取: 页数=%d 累计=%d", pages, result.size());
      throw PlatformError(QStringLiteral("歌单列表超过 %1 页仍未读完（已读 %2 个）").arg(max_pages).arg(result.size()));
    }
    const int listed = static_cast<int>(page.size());
    const int stride = raw > 0 ? raw : listed;
    const int fresh = tally.take(result, std::move(page), offset);
    // An account's list longer than any list holds is not the account's: no playlist of it is left out
    // unsaid.
    if (tally.cut()) throw over_the_bound(*this, words, pages + 1);
    // A platform that ignores the offset hands back the same playlists again, and the rest of the
    // list would never come; where as many different playlists came as it counts, the list is whole.
    if (listed > 0 && fresh == 0 && !tally.reached()) {
      log().warning("平台歌单分页无进展，停止拉取: offset=%d 本页=%d", offset, listed);
      throw PlatformError(
          QStringLiteral("歌单列表未读完：offset=%1 的一页没有新的歌单，平台却仍在给出更多").arg(offset));
    }
    log().info("平台歌单分页心跳: offset=%d 本页=%d 累计=%d", offset, listed, result.size());
    const ListTally::After after = tally.after(offset, fresh, stride);
    // Advance by the entries the server consumed, so that dropped ones shift nothing.
    offset += stride;
    if (after == ListTally::After::Whole) break;
    if (after == ListTally::After::Unfinished) throw unfinished_past_count(*this, words, tally, result.size());
  }
  log().info("平台歌单拉取完成: 共 %d 个", result.size());
  return result;
}

std::vector<TrackMeta> PlatformProvider::all_tracks(const QString& playlist_id, int page_size, int max_tracks,
                                                    const std::optional<PlaylistMeta>& meta) {
  if (page_size <= 0) throw std::invalid_argument("page_size 必须为正整数");
  if (max_tracks < 0) throw std::invalid_argument("max_tracks 不能为负");
  log().info("平台曲目拉取开始: playlist=%s page_size=%d max_tracks=%d", playlist_id, page_size, max_tracks);
  const ListWords words = track_words;
  last_list_count = 0;
  last_list_entries = 0;
  last_list_cut = false;
  std::vector<TrackMeta> result;
  std::vector<QString> previous_ids;
  // The playlist's own count, then the platform's.
  ListTally tally(meta ? meta->track_count : 0, static_cast<std::size_t>(std::max(0, max_items)));
  long long total = 0;  // the platform's, as its pages said it
  // The entries a page of this platform holds: what is asked, within what its server gives.
  const int capacity = max_page_size > 0 ? std::min(page_size, max_page_size) : page_size;
  int offset = 0;
  for (int pages = 0;; ++pages) {
    last_page_raw_count = 0;
    last_page_end = {};
    std::vector<TrackMeta> page = list_tracks(playlist_id, offset, page_size, meta);
    int raw = last_page_raw_count;
    const ListEnd end = last_page_end;
    total = std::max(total, end.total.value_or(0));
    tally.read(end);
    last_list_count = tally.count();
    keep_what_fits(*this, page, raw, page_size, offset);
    if (page.empty() && raw <= 0) {
      raise_if_more_follows(*this, end, total, offset, tally.distinct(), words);
      break;
    }
    if (pages >= max_pages) {
      log().warning("平台曲目分页达到页数上限，停止拉取: playlist=%s 页数=%d 累计=%d", playlist_id, pages,
                    tally.distinct());
      throw PlatformError(QStringLiteral("%1超过 %2 页仍未读完（已读 %3 %4）")
                              .arg(words.list)
                              .arg(max_pages)
                              .arg(tally.distinct())
                              .arg(words.unit));
    }
    std::vector<QString> ids;
    ids.reserve(page.size());
    for (const auto& t : page) ids.push_back(t.id);
    const int stride = raw != 0 ? raw : static_cast<int>(page.size());
    // Entries of the answer without a usable id: places of the list all the same.
    const int dropped = std::max(0, stride - static_cast<int>(ids.size()));
    const bool past = tally.past(offset);
    const std::size_t kept = result.size();
    const int fresh = tally.take(result, std::move(page), offset);
    // The list's first max_items different tracks, with more to come: they are what it brings.
    if (tally.cut()) {
      log().warning("平台曲目超过单个歌单的上限，只取前 %d 首: playlist=%s 所记=%d", max_items, playlist_id,
                    tally.count());
      last_list_cut = true;
      break;
    }
    // A page of several tracks read before (the page before again, or pages read before in another
    // order), or past the count any page without a new track, is the server repeating itself, not
    // the list: it is not kept, and the list ends there. With a count it is whole where as many
    // different tracks came, and where fewer did the importer says how many are missing; without
    // one nothing tells where the list ends. One track read before is no repeat: a playlist may hold
    // a track twice in a row.
    if (fresh == 0 && (past || ids.size() >= 2)) {
      result.resize(kept);
      if (tally.count() > 0) {
        log().warning("平台曲目分页只有读过的曲目，按列表末尾处理: playlist=%s offset=%d 所记=%d 不同=%d", playlist_id,
                      offset, tally.count(), tally.distinct());
        break;
      }
      log().warning("平台曲目分页无进展，停止拉取: playlist=%s offset=%d 本页=%d", playlist_id, offset, ids.size());
      const QString what =
          ids == previous_ids ? QStringLiteral("与上一页相同") : QStringLiteral("只有读过的") + words.item;
      throw PlatformError(QStringLiteral("%1未读完：offset=%2 的一页%3，平台却仍在给出更多（已读 %4 %5）")
                              .arg(words.list)
                              .arg(offset)
                              .arg(what)
                              .arg(tally.distinct())
                              .arg(words.unit));
    }
    log().info("平台曲目分页心跳: playlist=%s offset=%d 本页=%d stride=%d 累计=%d", playlist_id, offset, ids.size(),
               stride, result.size());
    previous_ids = std::move(ids);
    const ListTally::After after = tally.after(offset, fresh, stride);
    offset += stride;
    if (max_tracks > 0 && static_cast<int>(result.size()) >= max_tracks) {
      log().info("平台曲目达到导入上限: playlist=%s 截断到 %d 首", playlist_id, max_tracks);
      result.resize(max_tracks);
      last_list_entries = std::min<long long>(tally.entries(), max_tracks);
      return result;
    }
    if (after == ListTally::After::Whole) {
      log().info("平台曲目已读满所记数目，按读完处理: playlist=%s offset=%d 所记=%d", playlist_id, offset - stride,
                 tally.count());
      break;
    }
    if (after == ListTally::After::Unfinished) throw unfinished_past_count(*this, words, tally, tally.distinct());
    // Pages that bring no new track, or one new track among many read before, bring no list whole:
    // within a few pages of its last new track the list ends, short where the platform counts more.
    if (tally.spent(stride, fresh + dropped, fresh, capacity)) {
      log().warning("平台曲目分页多于曲目所需的页数，停止拉取: playlist=%s offset=%d 页数=%d 不同=%d 所记=%d",
                    playlist_id, offset - stride, tally.pages(), tally.distinct(), tally.count());
      if (tally.count() > 0) break;
      throw PlatformError(QStringLiteral("%1未读完：读了 %2 页只有 %3 %4不同的%5，平台却仍在给出更多")
                              .arg(words.list)
                              .arg(tally.pages())
                              .arg(tally.distinct())
                              .arg(words.unit)
                              .arg(words.item));
    }
    if (stride <= 0) break;
  }
  // Fewer different tracks than the platform counts: the list is the platform's as it sent it, and
  // the importer says how many it counts and how many came.
  last_list_entries = tally.entries();
  if (tally.count() > static_cast<long long>(tally.distinct()))
    log().warning("平台曲目少于歌单所记: playlist=%s 所记=%d 收到=%d", playlist_id, tally.count(), tally.distinct());
  log().info("平台曲目拉取完成: playlist=%s 共 %d 首", playlist_id, result.size());
  return result;
}

}  // namespace corvalen::providers::platform
