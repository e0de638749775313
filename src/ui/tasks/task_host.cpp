/*
 * Runs workers for an owner and routes their signals to its callbacks through one TaskRelay per
 * worker. track() records the pair in tasks_, registers the host and connects the signals;
 * deliveries pass through TaskRelay::invoke, which applies the owner and closing rules. When a
 * thread's finished signal arrives, _finished moves the pair to retired_, and after the last one
 * the host leaves the registry and emits drained. The worker objects are deleted in the host's
 * destructor. The lists and the registry have no lock, so these calls belong on the interface
 * thread.
 */
#include "ui/tasks/task_host.h"

#include "base/logging_setup.h"

#include <QMetaObject>
#include <algorithm>
#include <exception>
#include <set>

namespace corvalen::ui {
namespace {

Logger& log() { return get_log("tasks"); }

// The hosts with an unfinished worker, held in shared ownership. Interface thread only.
std::set<std::shared_ptr<TaskHost>>& live_hosts() {
  // Allocated once and never deleted, so no static destructor releases hosts at program exit.
  static auto* hosts = new std::set<std::shared_ptr<TaskHost>>();
  return *hosts;
}

}  // namespace

// As a Qt child of the host, the relay lives until the host goes, so the pointers in tasks_ and
// retired_ stay valid.
TaskRelay::TaskRelay(TaskHost* host, FuncWorker* worker, QString label, TaskCallbacks callbacks,
                     std::function<void()> cancel)
    : QObject(host),
      host_(host),
      worker_raw_(worker),
      worker_(worker),
      label_(std::move(label)),
      callbacks_(std::move(callbacks)),
      cancel_callback_(std::move(cancel)) {}

template <class Fn, class... A>
void TaskRelay::invoke(const char* name, const Fn& fn, bool allow_closing, const A&... args) {
  if (!fn || !host_->owner_alive()) return;
  if (host_->closing() && !allow_closing) return;
  // An exception must not travel from a slot into Qt's event loop, so it ends here.
  try {
    fn(args...);
  } catch (...) {
    log().exception("任务回调失败: %s / %s", label_, QString::fromLatin1(name));
  }
}

void TaskRelay::cancel() {
  if (worker_.isNull()) return;
  worker_->cancel();
  if (!cancel_callback_) return;
  try {
    cancel_callback_();
  } catch (...) {
    log().exception("任务取消通知失败: %s", label_);
  }
}

void TaskRelay::succeeded(const QVariant& result) {
  // Called through a copy: the callback may destroy the owner, and clear_callbacks() would then
  // destroy the stored function while it is running.
  const auto fn = callbacks_.on_done;
  invoke("done", fn, false, result);
}

void TaskRelay::failed(const QString& error) {
  const auto fn = callbacks_.on_failed;
  invoke("failed", fn, false, error);
}

void TaskRelay::cancelled() {
  const auto fn = callbacks_.on_cancelled;
  invoke("cancelled", fn, false);
}

void TaskRelay::progress(const QString& phase, int done, int total, const QString& detail) {
  const auto fn = callbacks_.on_progress;
  invoke("progress", fn, false, phase, done, total, detail);
}

void TaskRelay::finished() { host_->_finished(this); }

std::shared_ptr<TaskHost> TaskHost::create(QObject* owner) {
  // Deferred deletion lets the last reference be released inside one of the host's own slots or
  // signals.
  return std::shared_ptr<TaskHost>(new TaskHost(owner), [](TaskHost* host) { host->deleteLater(); });
}

TaskHost::TaskHost(QObject* owner) : QObject(nullptr), owner_(owner) {
  // Direct, so the callbacks are cleared before the owner's destructor returns and nothing they
  // captured is used later.
  if (owner) connect(owner, &QObject::destroyed, this, &TaskHost::_owner_destroyed, Qt::DirectConnection);
}

TaskHost::~TaskHost() {
  // A thread may still be ending for a moment after its finished signal was processed: wait for
  // it before the thread object goes. Workers still tracked here cannot happen (the registry
  // keeps a busy host alive), but are handled the same way.
  for (auto* list : {&retired_, &tasks_}) {
    for (auto& [worker, relay] : *list) {
      (void)relay;
      if (!worker) continue;
      worker->disconnect();
      worker->wait();
      delete worker;
    }
  }
}

FuncWorker* TaskHost::run(const QString& label, Operation fn, RunOptions options) {
  if (closing_) return nullptr;
  WorkerOptions worker_options;
  worker_options.inject_progress = options.inject_progress;
  worker_options.inject_cancel = options.inject_cancel;
  auto* worker = new FuncWorker(std::move(fn), std::move(options.args), worker_options, std::move(options.kwargs));
  TrackOptions track_options;
  track_options.label = label;
  track_options.callbacks = std::move(options.callbacks);
  // Tracking comes before start() so that the connections exist before the thread can emit
  // anything.
  track(worker, std::move(track_options));
  worker->start();
  return worker;
}

FuncWorker* TaskHost::track(FuncWorker* worker, TrackOptions options) {
  // A Qt parent would delete the worker along with itself, perhaps while the thread runs; deletion
  // belongs to the host.
  worker->setParent(nullptr);
  auto* relay = new TaskRelay(this, worker, options.label, std::move(options.callbacks), std::move(options.cancel));
  tasks_.emplace_back(worker, relay);
  // Needs a host made by create(), since shared_from_this() throws without a shared owner.
  // Inserting a host that is already registered changes nothing.
  live_hosts().insert(shared_from_this());
  // The worker emits from its own thread and the relay lives on the interface thread, so Qt queues
  // these deliveries.
  connect(worker, &FuncWorker::succeeded, relay, &TaskRelay::succeeded);
  connect(worker, &FuncWorker::failed, relay, &TaskRelay::failed);
  connect(worker, &FuncWorker::cancelled, relay, &TaskRelay::cancelled);
  connect(worker, &FuncWorker::progress, relay, &TaskRelay::progress);
  connect(worker, &QThread::finished, relay, &TaskRelay::finished);
  log().info("任务开始: %s", options.label);
  // A worker cancelled here ends at the first check in its run() once started, without calling the
  // operation; only the finished callback is still delivered.
  if (closing_) relay->cancel();
  return worker;
}

void TaskHost::cancel_all() {
  // Copied first because a cancel callback may track another worker, which would invalidate an
  // iteration over tasks_.
  std::vector<TaskRelay*> relays;
  for (const auto& entry : tasks_) relays.push_back(entry.second);
  for (TaskRelay* relay : relays) relay->cancel();
}

bool TaskHost::close_request() {
  // Set before cancelling, so that a cancel callback calling run() gets nullptr instead of new
  // work.
  closing_ = true;
  cancel_all();
  return !is_busy();
}

void TaskHost::_owner_destroyed() {
  close_request();
  for (auto& entry : tasks_) entry.second->clear_callbacks();
}

void TaskHost::_finished(TaskRelay* relay) {
  FuncWorker* worker = relay->worker_raw_;
  const auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const auto& e) { return e.first == worker; });
  if (it == tasks_.end()) return;
  // The registry may hold the last reference: keep the host until this delivery has ended.
  const std::shared_ptr<TaskHost> self = shared_from_this();
  // Removed before the callback runs, so with a single worker is_busy() is already false inside
  // on_finished.
  tasks_.erase(it);
  log().info("任务收尾: %s", relay->label_);
  const auto fn = relay->callbacks_.on_finished;
  relay->invoke("finished", fn, true);
  // The thread may still be winding down, so the worker is kept for the destructor to wait on and
  // delete.
  retired_.emplace_back(worker, relay);
  // Looked at after the callback, which may have started another worker; drained then waits for
  // that one too.
  if (!tasks_.empty()) return;
  live_hosts().erase(self);
  Q_EMIT drained();
}

std::vector<FuncWorker*> TaskHost::tracked_workers() const {
  std::vector<FuncWorker*> out;
  for (const auto& entry : tasks_) out.push_back(entry.first);
  return out;
}

std::vector<FuncWorker*> TaskHost::retired_workers() const {
  std::vector<FuncWorker*> out;
  for (const auto& entry : retired_) out.push_back(entry.first);
  return out;
}

std::vector<std::shared_ptr<TaskHost>> active_hosts() {
  const auto& hosts = live_hosts();
  return {hosts.begin(), hosts.end()};
}

}  // namespace corvalen::ui
