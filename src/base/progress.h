#pragma once
// The progress callbacks that long tasks report through, one type per kind of progress.
#include <QString>
#include <cstdint>
#include <functional>

namespace corvalen {

// (phase, done, total, detail): a task that runs in named phases (a library scan, a migration, a
// sync's preparation); `detail` names what is being worked on, or is empty.
using ProgressFn = std::function<void(const QString& phase, int64_t done, int64_t total, const QString& detail)>;

// (done, total): a task of counted steps without phases (a visibility change).
using StepProgressFn = std::function<void(int64_t done, int64_t total)>;

}  // namespace corvalen
