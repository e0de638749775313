#pragma once
// The one thread class of the window. A long operation runs on a FuncWorker's own thread, may
// report progress and notice a cancellation request through two optional hooks, and hands back
// exactly one outcome (succeeded, failed or cancelled), then Qt's finished. The worker never
// touches a widget; its receivers, connected with a context object on the interface thread,
// decide what the user sees.
//
// Holder's order: construct on the interface thread, connect every receiver, start(), maybe
// cancel(), receive progress*, one outcome, finished; release only after finished has been
// delivered (destroying a running QThread aborts the program).
#include "application/cancellation.h"
#include "base/progress.h"

#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>

namespace corvalen::ui {

using application::CancellationToken;

// The progress hook handed to an operation under the name "on_progress". It takes three values
// (done, total, detail; the phase is then "进度") or four (phase, done, total, detail); a total of
// 0 or less means "not yet counted", an absent detail is the empty text, done and total are
// truncated toward zero. Once cancellation was requested a call does nothing at all. Any other
// number of values throws std::invalid_argument back into the operation.
class ProgressHook {
 public:
  using Emit = std::function<void(const QVariantList&)>;
  ProgressHook() = default;
  explicit ProgressHook(Emit emit) : emit_(std::move(emit)) {}
  explicit operator bool() const { return bool(emit_); }

  void call(const QVariantList& values) const {
    if (emit_) emit_(values);
  }
  void operator()(double done, double total, const QString& detail = {}) const { call({done, total, detail}); }
  void operator()(const QString& phase, double done, double total, const QString& detail = {}) const {
    call({phase, done, total, detail});
  }

 private:
  Emit emit_;
};

// The hook as the core's progress callbacks: four values as they come, or a step count reported
// under `phase`. Empty for an empty hook, so the core skips its reports.
inline ProgressFn progress_of(const ProgressHook& hook) {
  if (!hook) return nullptr;
  return [hook](const QString& phase, int64_t done, int64_t total, const QString& detail) {
    hook(phase, double(done), double(total), detail);
  };
}
inline StepProgressFn step_progress_of(const ProgressHook& hook, const QString& phase) {
  if (!hook) return nullptr;
  return [hook, phase](int64_t done, int64_t total) { hook(phase, double(done), double(total), QString()); };
}

// The hook as the notice of a run that waits for another run (its device, its product folder):
// the line is shown as the task's status under the phase "wait". Empty for an empty hook.
inline std::function<void(const QString& line)> wait_notice_of(const ProgressHook& hook) {
  if (!hook) return nullptr;
  return [hook](const QString& line) { hook(QStringLiteral("wait"), 0.0, 0.0, line); };
}

// The cancellation hook handed under the name "check_cancelled": throws CancelledError("任务已取消")
// once cancellation has been requested.
class CancelCheck {
 public:
  CancelCheck() = default;
  explicit CancelCheck(std::shared_ptr<CancellationToken> token) : token_(std::move(token)) {}
  explicit operator bool() const { return bool(token_); }
  void operator()() const {
    if (token_) token_->check();
  }

 private:
  std::shared_ptr<CancellationToken> token_;
};

// The hook as the core's cancellation callback; empty for an empty hook.
inline std::function<void()> cancel_of(const CancelCheck& check) {
  if (!check) return nullptr;
  return [check] { check(); };
}

}  // namespace corvalen::ui

Q_DECLARE_METATYPE(corvalen::ui::ProgressHook)
Q_DECLARE_METATYPE(corvalen::ui::CancelCheck)
Q_DECLARE_METATYPE(std::shared_ptr<corvalen::application::CancellationToken>)

namespace corvalen::ui {

// What one run of an operation receives: its positional values and a copy of its named values,
// into which the worker has put the hooks it was asked to inject.
struct TaskCall {
  QVariantList args;
  QVariantMap kwargs;

  // The hooks under their names; an empty hook when the name is absent or holds something else.
  ProgressHook on_progress() const { return kwargs.value(QStringLiteral("on_progress")).value<ProgressHook>(); }
  CancelCheck check_cancelled() const { return kwargs.value(QStringLiteral("check_cancelled")).value<CancelCheck>(); }
};

// An operation: a name for the failure record, the function, and the named parameters it
// declares. Holders inject "check_cancelled" (and offer an abort) only to operations that declare
// it; `declared` absent means the parameters cannot be told.
struct Operation {
  QString name;
  std::function<QVariant(TaskCall&)> fn;
  std::optional<QStringList> declared = QStringList{};

  bool declares(const QString& parameter) const { return declared && declared->contains(parameter); }
};

// Construction options of a worker. A named value under one of these four names is taken as the
// option and never reaches the operation.
struct WorkerOptions {
  QObject* parent = nullptr;
  bool inject_progress = false;
  bool inject_cancel = false;
  std::shared_ptr<CancellationToken> cancellation_token;  // absent: a token of the worker's own
};

class FuncWorker : public QThread {
  Q_OBJECT

 public:
  explicit FuncWorker(Operation fn, QVariantList args = {}, WorkerOptions options = {}, QVariantMap kwargs = {});
  ~FuncWorker() override;

  // Requests cancellation on the token; returns at once, from any thread, any number of times.
  void cancel();
  bool is_cancelled() const { return token_->is_cancelled(); }
  // Throws CancelledError("任务已取消") once cancellation was requested.
  void check_cancelled() const { token_->check(); }

  const std::shared_ptr<CancellationToken>& token() const { return token_; }
  const Operation& operation() const { return fn_; }
  bool injects_progress() const { return inject_progress_; }
  bool injects_cancel() const { return inject_cancel_; }
  const QVariantMap& named_values() const { return kwargs_; }

 Q_SIGNALS:
  void progress(const QString& phase, int done, int total, const QString& detail);
  void succeeded(const QVariant& result);
  void failed(const QString& error);
  void cancelled();

 protected:
  void run() override;

 private:
  void _emit_progress(const QVariantList& values);

  Operation fn_;
  QVariantList args_;
  QVariantMap kwargs_;
  bool inject_progress_ = false;
  bool inject_cancel_ = false;
  std::shared_ptr<CancellationToken> token_;
};

// A worker that always passes the cancellation hook.
class CancellableFuncWorker : public FuncWorker {
  Q_OBJECT

 public:
  explicit CancellableFuncWorker(Operation fn, QVariantList args = {}, WorkerOptions options = {},
                                 QVariantMap kwargs = {});
};

// Forwards four progress values to a signal of the progress form, unchanged.
class ProgressForwarder {
 public:
  using Signal = std::function<void(const QString&, int, int, const QString&)>;
  explicit ProgressForwarder(Signal signal) : _signal(std::move(signal)) {}
  void operator()(const QString& phase, int done, int total, const QString& detail) const {
    if (_signal) _signal(phase, done, total, detail);
  }

 private:
  Signal _signal;
};

// Binds a no-argument function as an operation that takes no hooks.
Operation plain_operation(QString name, std::function<QVariant()> fn);

// Calls `fn` once on `context`'s thread after the started `thread` has ended, and after every
// receiver connected to its finished signal before this call has had its delivery; also when the
// thread ended just before the call. A look at isRunning() followed by a connection to finished
// misses a thread that ends in between, and whoever waits for that signal waits forever.
void when_ended(QThread* thread, QObject* context, std::function<void()> fn);

}  // namespace corvalen::ui
