/*
 * Drops playlists without a cover address, then hands the rest to a background thread that shares
 * them with two helpers. Each worker takes the next index under a lock, fetches that cover, asks
 * whether to go on and announces the name, until the list runs out or a callback says stop. The
 * outer threads sit in one process-wide list, which joins them.
 */
#include "ui/platforms/platform_cover_prefetch.h"

#include "application/import/platform_covers.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace corvalen::ui {

namespace {

// The prefetch threads of every dialog; finished ones are joined when the next one starts.
class PrefetchThreads {
 public:
  template <class Fn>
  void start(Fn fn) {
    std::lock_guard lock(m_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      // The flag is set only after the run has returned, so this join waits for no fetch.
      if (it->second->load()) {
        it->first.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.emplace_back(std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done);
  }
  ~PrefetchThreads() {
    for (auto& [thread, done] : threads_) thread.join();
  }

 private:
  std::mutex m_;
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads_;
};

PrefetchThreads& prefetch_threads() {
  static PrefetchThreads threads;
  return threads;
}

}  // namespace

void start_cover_prefetch(CoverPrefetch run) {
  std::vector<providers::platform::PlaylistMeta> kept;
  for (const auto& m : run.metas)
    if (!m.cover_url.trimmed().isEmpty()) kept.push_back(m);
  if (kept.empty()) return;
  run.metas = std::move(kept);
  prefetch_threads().start([run = std::move(run)] {
    std::mutex m;
    std::size_t next = 0;
    // Capturing by reference holds because both helpers are joined before these locals go.
    auto work = [&] {
      for (;;) {
        std::size_t i;
        {
          std::lock_guard lock(m);
          if (next >= run.metas.size()) return;
          i = next++;
        }
        std::optional<QString> name;
        try {
          application::covers::CacheOptions options;
          options.directory = run.folder;
          name = application::covers::cache_cover_url(run.metas[i].cover_url.trimmed(), options);
        } catch (...) {
        }
        // A stop ends this worker only; the other two learn of it at their own next check.
        if (!run.keep_going()) return;
        if (!name) continue;
        if (!run.announce(run.metas[i].id, *name)) return;
      }
    };
    std::thread a(work), b(work);
    work();
    a.join();
    b.join();
  });
}

}  // namespace corvalen::ui
