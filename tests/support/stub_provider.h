#pragma once
// A platform provider whose play addresses and login state a test scripts: playback() runs the
// test's function (with or without a quality, as declared), song_url() is offered only when set,
// and every call is counted. Thread-safe in what it counts; the scripts must be too.
#include "providers/platform/base.h"

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace corvalen::test {

class StubProvider : public providers::platform::PlatformProvider {
 public:
  using Playback = std::function<std::optional<providers::platform::PlaybackSource>(
      const QString& track_id, const std::optional<QString>& quality)>;

  bool takes_quality = false;
  Playback on_playback{};                                // empty: no structured playback
  std::function<QString(const QString&)> on_song_url{};  // empty: no song_url
  providers::platform::LoginState state = providers::platform::LoginState::LOGGED_IN;
  std::exception_ptr state_error{};  // thrown by check_login

  std::atomic<int> playback_calls{0};
  std::atomic<int> song_url_calls{0};
  std::atomic<int> login_checks{0};
  // The quality of every playback call, in order.
  std::vector<std::optional<QString>> qualities() const;

  providers::platform::LoginState login_status() override;
  providers::platform::LoginChallenge login_start(bool) override { return {}; }
  providers::platform::LoginState login_poll() override { return state; }
  void logout() override {}
  std::vector<providers::platform::PlaylistMeta> list_playlists(int, int) override { return {}; }
  std::vector<providers::platform::TrackMeta> list_tracks(
      const QString&, int, int, const std::optional<providers::platform::PlaylistMeta>&) override {
    return {};
  }
  std::optional<providers::platform::PlaybackSource> playback(const QString& track_id,
                                                              const std::optional<QString>& quality) override;
  bool playback_takes_quality() const override { return takes_quality; }
  bool offers_song_url() const override { return static_cast<bool>(on_song_url); }
  QString song_url(const QString& track_id) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<QString>> qualities_;
};

// A source of one address.
providers::platform::PlaybackSource source_at(const std::string& url, const QString& ext = QStringLiteral("mp3"),
                                              const QString& level = {});

}  // namespace corvalen::test
