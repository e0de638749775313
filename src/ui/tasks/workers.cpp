/*
 * Runs an operation on its own thread and turns its ending into a signal. The constructor settles
 * the options and the token; run() copies the arguments into a TaskCall, adds the requested hooks
 * and maps a normal return, a CancelledError or another exception to succeeded, cancelled or
 * failed. The token is the state shared with cancel(), and progress reports are normalised in
 * _emit_progress. when_ended lets a caller follow a thread's end without missing it.
 */
#include "ui/tasks/workers.h"

#include "base/logging_setup.h"
#include "util/errors.h"

#include <climits>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

namespace corvalen::ui {
namespace {

Logger& log() { return get_log("ui"); }

const QString OPTION_PARENT = QStringLiteral("parent");
const QString OPTION_INJECT_PROGRESS = QStringLiteral("inject_progress");
const QString OPTION_INJECT_CANCEL = QStringLiteral("inject_cancel");
const QString OPTION_TOKEN = QStringLiteral("cancellation_token");

// The worker's own options win over named values of the same names, which never reach the
// operation.
WorkerOptions take_options(WorkerOptions options, QVariantMap& kwargs) {
  if (kwargs.contains(OPTION_PARENT)) {
    if (!options.parent) options.parent = kwargs.value(OPTION_PARENT).value<QObject*>();
    kwargs.remove(OPTION_PARENT);
  }
  if (kwargs.contains(OPTION_INJECT_PROGRESS)) {
    // Either side can switch the hook on; a named false does not turn off an option that is true.
    options.inject_progress = options.inject_progress || kwargs.value(OPTION_INJECT_PROGRESS).toBool();
    kwargs.remove(OPTION_INJECT_PROGRESS);
  }
  if (kwargs.contains(OPTION_INJECT_CANCEL)) {
    options.inject_cancel = options.inject_cancel || kwargs.value(OPTION_INJECT_CANCEL).toBool();
    kwargs.remove(OPTION_INJECT_CANCEL);
  }
  if (kwargs.contains(OPTION_TOKEN)) {
    if (!options.cancellation_token)
      options.cancellation_token = kwargs.value(OPTION_TOKEN).value<std::shared_ptr<CancellationToken>>();
    kwargs.remove(OPTION_TOKEN);
  }
  return options;
}

// Converting an out-of-range double to int is undefined, so the value is clamped first: 3.9 gives
// 3, -3.9 gives -3, 1e12 gives INT_MAX, and NaN gives 0.
int truncated(const QVariant& value) {
  const double d = value.toDouble();
  if (std::isnan(d)) return 0;
  const double t = std::trunc(d);
  if (t >= double(INT_MAX)) return INT_MAX;
  if (t <= double(INT_MIN)) return INT_MIN;
  return int(t);
}

QString detail_text(const QVariant& value) { return value.isValid() && !value.isNull() ? value.toString() : QString(); }

}  // namespace

FuncWorker::FuncWorker(Operation fn, QVariantList args, WorkerOptions options, QVariantMap kwargs)
    : QThread(nullptr), fn_(std::move(fn)), args_(std::move(args)), kwargs_(std::move(kwargs)) {
  // Works on the member, since the parameter has been moved from. The option names are stripped
  // here, so neither run() nor named_values() sees them.
  options = take_options(std::move(options), kwargs_);
  if (options.parent) setParent(options.parent);
  inject_progress_ = options.inject_progress;
  inject_cancel_ = options.inject_cancel;
  // A token passed in is shared, so one request on it can cancel several workers.
  token_ = options.cancellation_token ? options.cancellation_token : std::make_shared<CancellationToken>();
}

FuncWorker::~FuncWorker() = default;

void FuncWorker::cancel() { token_->request_cancel(); }

void FuncWorker::run() {
  try {
    // A request made before start() ends the run here, and the operation is never called.
    token_->check();
    // The operation gets copies, so its changes and the injected hooks do not show up in
    // named_values().
    TaskCall call{args_, kwargs_};
    // The hook captures this worker, so an operation must not keep it beyond the worker's life.
    if (inject_progress_)
      call.kwargs.insert(QStringLiteral("on_progress"),
                         QVariant::fromValue(ProgressHook([this](const QVariantList& v) { _emit_progress(v); })));
    if (inject_cancel_) call.kwargs.insert(QStringLiteral("check_cancelled"), QVariant::fromValue(CancelCheck(token_)));
    QVariant result = fn_.fn ? fn_.fn(call) : QVariant();
    // A request that arrived while the operation ran wins over its normal return: the result is
    // dropped and cancelled is emitted.
    token_->check();
    Q_EMIT succeeded(result);
  } catch (const CancelledError&) {
    log().info("后台任务已取消");
    Q_EMIT cancelled();
  } catch (...) {
    // Anything else is caught too, because an exception leaving run() would terminate the program.
    const std::exception_ptr error = std::current_exception();
    const QString name = fn_.name.isEmpty() ? QStringLiteral("<operation>") : fn_.name;
    log().log_failure(ERROR, error, "后台任务失败: %s", name);
    Q_EMIT failed(failure_text(error));
  }
}

void FuncWorker::_emit_progress(const QVariantList& values) {
  if (token_->is_cancelled()) return;
  QString phase;
  QVariant done;
  QVariant total;
  QVariant detail;
  if (values.size() == 3) {
    phase = QStringLiteral("进度");
    done = values[0];
    total = values[1];
    detail = values[2];
  } else if (values.size() == 4) {
    phase = values[0].toString();
    done = values[1];
    total = values[2];
    detail = values[3];
  } else {
    // Unless the operation catches this, it unwinds into run() and is reported as a failure.
    throw std::invalid_argument("on_progress 需要 3 或 4 个参数，收到 " + std::to_string(values.size()) + " 个");
  }
  Q_EMIT progress(phase, truncated(done), truncated(total), detail_text(detail));
}

namespace {
WorkerOptions with_cancel(WorkerOptions options) {
  // Overrides a false from the caller; a named false cannot undo it either, as take_options only
  // ever adds to the flag.
  options.inject_cancel = true;
  return options;
}
}  // namespace

CancellableFuncWorker::CancellableFuncWorker(Operation fn, QVariantList args, WorkerOptions options, QVariantMap kwargs)
    : FuncWorker(std::move(fn), std::move(args), with_cancel(std::move(options)), std::move(kwargs)) {}

Operation plain_operation(QString name, std::function<QVariant()> fn) {
  // The empty list means declares() is false for every name. An empty function yields an invalid
  // QVariant, which the worker still reports as succeeded.
  return Operation{std::move(name), [fn = std::move(fn)](TaskCall&) { return fn ? fn() : QVariant(); }, QStringList{}};
}

void when_ended(QThread* thread, QObject* context, std::function<void()> fn) {
  // Both routes below share this one function object, so whichever runs first uses it up for the
  // other.
  auto pending = std::make_shared<std::function<void()>>(std::move(fn));
  auto once = [pending] {
    if (!*pending) return;
    // Emptied before the call, so the second route finds nothing even if the function spins an
    // event loop. Both routes run on the context's thread, so no lock is needed.
    const std::function<void()> call = std::exchange(*pending, nullptr);
    call();
  };
  // Connected before isFinished() is read; in the other order a thread ending between the two
  // steps would be missed.
  QObject::connect(thread, &QThread::finished, context, once,
                   static_cast<Qt::ConnectionType>(Qt::AutoConnection | Qt::SingleShotConnection));
  if (!thread->isFinished()) return;  // finished is still to come, and reaches the connection
  // Ended or ending: finished may have gone out before the connection. Once wait() returns it
  // has (the thread is past its run() and only winding down), so the call queued now comes after
  // the deliveries that went out with it.
  thread->wait();
  // Queued even on the context's own thread, so the function does not run inside this call.
  QMetaObject::invokeMethod(context, once, Qt::QueuedConnection);
}

}  // namespace corvalen::ui
