#pragma once
// The chain of steps run when a device is taken into use. Steps read the device and write only
// the local library, so a read-only device can be set up too; a failing step marks itself failed
// and the chain goes on. Logs through "corvalen.application".
#include "base/progress.h"
#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace corvalen::application {

// Shared by the steps of one run; a later step may reuse what an earlier one built.
struct SetupContext {
  QString db_path;
  QString device_root;
  QString device_label;
  QString device_key;
  ProgressFn on_progress{};
  std::optional<int64_t> playlist_id{};
  int scanned = 0;
  int total = 0;
  int matched = 0;
};

struct StepResult {
  bool ok = false;
  QString detail{};
};

struct SetupStep {
  QString key;    // stable machine word for log lines
  QString title;  // shown to users
  std::function<StepResult(SetupContext&)> run;
};

struct StepOutcome {
  QString title;
  bool ok = false;
  QString detail;
  bool operator==(const StepOutcome&) const = default;
};

struct DeviceSetupResult {
  QString device_label;
  QString device_key{};
  std::vector<StepOutcome> steps{};
  std::optional<int64_t> playlist_id{};
  int scanned = 0;
  int total = 0;
  int matched = 0;
  double elapsed_s = 0.0;

  // Every step succeeded (also when there were none).
  bool ok() const;
  QStringList failed_titles() const;
  // "<title>：<detail>" per failed step, joined by line feeds.
  QString failure_detail() const;
  // The one-line outcome for the status bar.
  QString summary() const;
};

// The steps of every run, in order.
extern const std::vector<SetupStep> STEPS;

// Runs every step of STEPS; never fails because a step failed.
DeviceSetupResult run_device_setup(const QString& db_path, const QString& device_root, const QString& device_label,
                                   const QString& device_key, const ProgressFn& on_progress = {});

namespace detail {

// The runner over any chain of steps.
DeviceSetupResult run_steps(const std::vector<SetupStep>& steps, SetupContext ctx);
// Builds (or refreshes) the device's index playlist of the songs already on it.
StepResult step_device_playlist(SetupContext& ctx);
// The failure's message without surrounding white space, or its type name when that is empty.
QString failure_detail(const std::exception_ptr& failure);

}  // namespace detail

}  // namespace corvalen::application
