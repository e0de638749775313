#pragma once
// The background work of one view (its owner, a dialog). The host owns every worker it runs or
// adopts, while it runs, after the owner has gone and after its finished signal, until the host
// itself goes; it delivers progress and results to the owner's callbacks only while the owner
// lives and the host is not closing (the finished callback also while closing), and it emits
// drained when its last worker has finished.
//
// A host is never a Qt child of its owner. A process-wide registry keeps every host that still
// has an unfinished worker, so a busy host outlives its owner; closing never waits on the
// interface thread: close_request() asks every worker to cancel and says at once whether nothing
// is left, and the caller waits for drained otherwise.
#include "ui/tasks/workers.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::ui {

class TaskHost;

// The owner's callbacks; each may be absent.
struct TaskCallbacks {
  std::function<void(const QVariant&)> on_done;
  std::function<void(const QString&)> on_failed;
  std::function<void()> on_cancelled;
  std::function<void()> on_finished;
  std::function<void(const QString&, int, int, const QString&)> on_progress;
};

struct RunOptions {
  QVariantList args;
  QVariantMap kwargs;
  bool inject_progress = false;
  bool inject_cancel = false;
  TaskCallbacks callbacks;
};

struct TrackOptions {
  QString label = QStringLiteral("后台任务");
  TaskCallbacks callbacks;
  std::function<void()> cancel;  // called after the worker was asked to cancel
};

// One tracked worker: relays its signals to the host's delivery rules.
class TaskRelay : public QObject {
  Q_OBJECT

 public:
  TaskRelay(TaskHost* host, FuncWorker* worker, QString label, TaskCallbacks callbacks, std::function<void()> cancel);

  TaskHost* host() const { return host_; }
  FuncWorker* worker() const { return worker_; }
  const QString& label() const { return label_; }

  // Asks the worker to cancel, then calls the cancel callback (its failure is logged).
  void cancel();
  void clear_callbacks() { callbacks_ = {}; }

  void succeeded(const QVariant& result);
  void failed(const QString& error);
  void cancelled();
  void progress(const QString& phase, int done, int total, const QString& detail);
  void finished();

 private:
  friend class TaskHost;
  // Calls one callback under the delivery rules; a failure is logged and goes no further.
  template <class Fn, class... A>
  void invoke(const char* name, const Fn& fn, bool allow_closing, const A&... args);

  TaskHost* host_;
  FuncWorker* worker_raw_;
  QPointer<FuncWorker> worker_;
  QString label_;
  TaskCallbacks callbacks_;
  std::function<void()> cancel_callback_;
};

class TaskHost : public QObject, public std::enable_shared_from_this<TaskHost> {
  Q_OBJECT

 public:
  // Hosts live in shared ownership (the owner's reference and the registry's); the last release
  // deletes the host on the next turn of the event loop.
  static std::shared_ptr<TaskHost> create(QObject* owner);
  ~TaskHost() override;

  bool is_busy() const { return !tasks_.empty(); }
  bool closing() const { return closing_; }
  bool owner_alive() const { return !owner_.isNull(); }
  // The weak owner reference; null once the owner is gone.
  QObject* owner() const { return owner_.data(); }

  // Builds, tracks and starts a worker for `fn`; nullptr on a closing host (nothing runs then).
  FuncWorker* run(const QString& label, Operation fn, RunOptions options = {});
  // Adopts a worker that has not been started (takes it out of any Qt parent) and returns it; the
  // caller starts it. On a closing host the worker is asked to cancel at once.
  FuncWorker* track(FuncWorker* worker, TrackOptions options = {});
  void cancel_all();
  // Marks the host closing and cancels everything; true when nothing is left to wait for.
  bool close_request();

  std::vector<FuncWorker*> tracked_workers() const;
  std::vector<FuncWorker*> retired_workers() const;

 Q_SIGNALS:
  void drained();

 private:
  friend class TaskRelay;
  explicit TaskHost(QObject* owner);
  void _owner_destroyed();
  void _finished(TaskRelay* relay);

  QPointer<QObject> owner_;
  std::vector<std::pair<FuncWorker*, TaskRelay*>> tasks_;
  std::vector<std::pair<FuncWorker*, TaskRelay*>> retired_;
  bool closing_ = false;
};

// A snapshot of the hosts that still have an unfinished worker, in no particular order.
std::vector<std::shared_ptr<TaskHost>> active_hosts();

}  // namespace corvalen::ui
