#include "application/sync/copy_ahead.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace corvalen::application {

CopyAhead::CopyAhead(const fs::Beneath::Folder& folder, std::vector<std::optional<Job>> jobs, unsigned threads,
                     size_t window)
    : folder_(folder),
      jobs_(std::move(jobs)),
      state_(jobs_.size(), State::NOT_DONE),
      results_(jobs_.size()),
      window_(std::max<size_t>(1, window)) {
  for (size_t i = 0; i < jobs_.size(); ++i)
    if (jobs_[i]) order_.push_back(i);
  if (order_.size() < 2) {
    order_.clear();
    return;
  }
  threads = std::min<unsigned>(std::max(1u, threads), static_cast<unsigned>(order_.size()));
  for (unsigned t = 0; t < threads; ++t) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // the threads there are copy ahead; with none, every copy is made in turn
    }
  }
  if (threads_.empty()) order_.clear();
}

CopyAhead::~CopyAhead() { stop(); }

bool CopyAhead::has(size_t i) const { return !order_.empty() && jobs_[i].has_value(); }

void CopyAhead::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    may_start_.wait(lock, [&] { return stopping_ || next_ >= order_.size() || order_[next_] < committed_ + window_; });
    if (stopping_ || next_ >= order_.size()) return;
    const size_t i = order_[next_++];
    const Job& job = *jobs_[i];
    lock.unlock();
    Result r;
    try {
      // The folder is the one at the sync root's path still: one moved away meanwhile gets no part.
      folder_.check();
      if (job.look) {
        if (names_.may_hold(folder_.path(), QString::fromStdString(job.name))) r.there = folder_.status(job.name);
        r.looked = true;
      }
      if (job.replaces || !r.there) r.written = write_part(folder_, job.source, job.part);
    } catch (const PartNameTaken&) {
      r.error = std::current_exception();  // what holds the part's name is not ours to remove
    } catch (...) {
      // The item's first attempt fails with this; the part it may have left goes now, where it
      // was made.
      r.error = std::current_exception();
      folder_.discard(job.part);
    }
    lock.lock();
    results_[i] = std::move(r);
    state_[i] = State::DONE;
    finished_.notify_one();
  }
}

CopyAhead::Result CopyAhead::take(size_t i) {
  std::unique_lock lock(mutex_);
  if (i > committed_) {
    committed_ = i;
    may_start_.notify_all();
  }
  finished_.wait(lock, [&] { return state_[i] == State::DONE; });
  state_[i] = State::TAKEN;
  return std::move(results_[i]);
}

void CopyAhead::discard_unused(size_t i, const Result& r) const {
  if (!r.used && r.written) folder_.discard(jobs_[i]->part);
}

void CopyAhead::stop() noexcept {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;  // stopped before
    stopping_ = true;
  }
  may_start_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  // Nothing runs any more: what was written ahead and never taken is removed, as a cancelled
  // copy leaves no part.
  for (size_t i : order_)
    if (state_[i] == State::DONE && results_[i].written) folder_.discard(jobs_[i]->part);
}

}  // namespace corvalen::application
