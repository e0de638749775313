/*
 * Answers provider calls from the test's scripts and counts each scripted call before its script
 * or stored error takes effect, so calls that throw are counted too.
 */
#include "support/stub_provider.h"

namespace corvalen::test {

using namespace providers::platform;

std::vector<std::optional<QString>> StubProvider::qualities() const {
  std::lock_guard lock(mutex_);
  return qualities_;
}

LoginState StubProvider::login_status() {
  ++login_checks;
  if (state_error) std::rethrow_exception(state_error);
  return state;
}

std::optional<PlaybackSource> StubProvider::playback(const QString& track_id, const std::optional<QString>& quality) {
  ++playback_calls;
  {
    // The lock covers only the list and is released before on_playback runs, so a script may call
    // qualities() without a deadlock.
    std::lock_guard lock(mutex_);
    qualities_.push_back(quality);
  }
  if (!on_playback) return std::nullopt;
  return on_playback(track_id, quality);
}

QString StubProvider::song_url(const QString& track_id) {
  ++song_url_calls;
  return on_song_url ? on_song_url(track_id) : QString();
}

PlaybackSource source_at(const std::string& url, const QString& ext, const QString& level) {
  return PlaybackSource{.url = QString::fromStdString(url), .ext = ext, .level = level};
}

}  // namespace corvalen::test
