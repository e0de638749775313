/*
 * Drives SyncFlow through a recording orchestrator and a visibility callback, so tests can see
 * which phases run, in what order and with which data. Both doubles append to one journal owned by
 * the fixture, which makes the order across the separate collaborators comparable. A run may
 * download, then previews unless it already has a full pair, executes, and finally applies a scene
 * link. The last test instead builds a flow from a database path alone and inspects the
 * orchestrator it makes for itself.
 */
#include "application/sync/sync_flow.h"

#include "util/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <stdexcept>
#include <string>
#include <vector>

namespace corvalen::application {
namespace {

using domain::PreviewAction;
using domain::PreviewItem;
using domain::SyncPlan;
using domain::Track;

// One ADD item is enough to identify a plan: its device name shows later whether the caller's plan
// or a freshly previewed one was executed.
SyncPlan plan_named(const QString& name) {
  SyncPlan plan;
  plan.items.push_back(PreviewItem{.action = PreviewAction::ADD, .device_name = name});
  return plan;
}

// Counts the calls and remembers what execute was handed; writes a journal of the phases.
class CountingOrchestrator final : public SyncFlowOrchestrator {
 public:
  explicit CountingOrchestrator(std::vector<std::string>* journal) : journal_(journal) {}

  // Plan and selection both name fresh.ogg, so a test can tell this pair from the caller's
  // shown.ogg. The cancel callback is ignored, which matters wherever cancel checks are counted.
  std::pair<SyncPlan, std::vector<Track>> preview(const SyncRequest& req, const std::function<void()>&) override {
    ++previews;
    journal_->push_back("preview");
    if (preview_error) throw std::invalid_argument("歌单为空或不存在: id=" + std::to_string(req.playlist_id));
    return {plan_named(QStringLiteral("fresh.ogg")), {Track{.path = QStringLiteral("/lib/fresh.ogg")}}};
  }
  // Records its inputs before calling back, so a cancellation thrown from check_cancelled still
  // leaves the call counted and journaled. Plan and selection must each hold at least one entry,
  // because the first of each is read.
  SyncReport execute(const SyncRequest& req, const SyncPlan& plan, const std::vector<Track>& selected,
                     const SyncExecuteOptions& options) override {
    ++executes;
    journal_->push_back("execute");
    executed_plan = plan.items.at(0).device_name;
    executed_selected = selected.at(0).path;
    confirm_seen = req.confirm_deletions;
    options_seen = options;
    // Both callbacks are optional; calling an empty std::function would throw
    // std::bad_function_call.
    if (options.check_cancelled) options.check_cancelled();
    if (options.on_progress) options.on_progress(QStringLiteral("sync"), 1, 1, executed_plan);
    return report;
  }

  int previews = 0;
  int executes = 0;
  bool preview_error = false;
  QString executed_plan, executed_selected;
  // Three states are kept apart: no decision, an explicit yes and an explicit no.
  std::optional<bool> confirm_seen;
  SyncExecuteOptions options_seen;
  SyncReport report{.transferred = 1};

 private:
  std::vector<std::string>* journal_;
};

class SyncFlowTest : public ::testing::Test {
 protected:
  // Initialisation follows declaration order: journal comes before orch, which takes its address,
  // and orch before flow, which shares it. Moving flow or orch up would hand over members not yet
  // constructed.
  SyncFlowTest()
      : orch(std::make_shared<CountingOrchestrator>(&journal)),
        flow(QStringLiteral("/lib/corvalen.db"), orch,
             [this](const devices::DeviceFolders& device, const QStringList& checked, const StepProgressFn& progress) {
               // Journaled before the possible throw, so a failed attempt is visible too, while
               // progress is reported only on success.
               journal.push_back("visibility");
               visibility_root = device.music_root;
               visibility_checked = checked;
               if (visibility_error) throw std::system_error(std::make_error_code(std::errc::io_error), "设备拔出");
               if (progress) progress(1, 1);
               return VisibilityReport{.ok = true, .checked = checked, .visible = 3};
             }) {}
  // The checked ids are deliberately written as 7, 3 so that a test can observe the order in which
  // they reach the visibility callback.
  static SceneLink link() {
    return SceneLink{.device_key = QStringLiteral("k"),
                     .device = {"/media/swim", "/media/swim/.corvalen"},
                     .backup_id = QStringLiteral("7"),
                     .scene_name = QStringLiteral("晨泳"),
                     .first_time = false,
                     .target_checked = {QStringLiteral("7"), QStringLiteral("3")}};
  }
  SyncRequest req{.playlist_id = 7, .db_path = QStringLiteral("/lib/corvalen.db")};
  std::filesystem::path visibility_root;
  QStringList visibility_checked;
  bool visibility_error = false;
  std::vector<std::string> journal;
  std::shared_ptr<CountingOrchestrator> orch;
  SyncFlow flow;
};

// With only a plan for shown.ogg, one preview runs and both the executed plan and the selection
// become fresh.ogg; mixing the supplied half with a fresh one would pair a plan with foreign
// tracks.
TEST_F(SyncFlowTest, OnlyAWholePairSkipsThePreview) {
  struct Case {
    const char* name;
    bool plan, selected;
    int previews;
    const char* executed;
  };
  for (const Case c :
       {Case{"both", true, true, 0, "shown.ogg"}, Case{"plan only", true, false, 1, "fresh.ogg"},
        Case{"selected only", false, true, 1, "fresh.ogg"}, Case{"neither", false, false, 1, "fresh.ogg"}}) {
    SCOPED_TRACE(c.name);
    // The orchestrator lives through all four cases, so its counter has to restart for each.
    orch->previews = 0;
    SyncFlowRunOptions o;
    if (c.plan) o.plan = plan_named(QStringLiteral("shown.ogg"));
    if (c.selected) o.selected = std::vector<Track>{Track{.path = QStringLiteral("/lib/shown.ogg")}};
    const SyncFlowResult r = flow.run(req, o);
    EXPECT_EQ(orch->previews, c.previews);
    EXPECT_EQ(&flow.orchestrator(), orch.get());
    EXPECT_EQ(orch->executed_plan, QString::fromUtf8(c.executed));
    // The executed pair always belongs together: half a pair is replaced whole.
    EXPECT_EQ(orch->executed_selected, QStringLiteral("/lib/") + QString::fromUtf8(c.executed));
    ASSERT_TRUE(r.report.has_value());
    EXPECT_EQ(r.report->transferred, 1);
  }
}

// A value given to the run wins over the one in the request, including false over true; an absent
// value leaves the request's as it was.
TEST_F(SyncFlowTest, DeletionDecisionOverridesOnlyWhenGiven) {
  using Opt = std::optional<bool>;
  struct Case {
    Opt in_request, in_run, expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {true, std::nullopt, true},
      {false, std::nullopt, false},
      {true, false, false},
      {false, true, true},
      {std::nullopt, false, false},
      {std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    // Each case works on a copy, because run writes the resulting decision back into the request
    // it is given.
    SyncRequest r = req;
    r.confirm_deletions = c.in_request;
    flow.run(r, {.confirm_deletions = c.in_run});
    EXPECT_EQ(orch->confirm_seen, c.expected);
    EXPECT_EQ(r.confirm_deletions, c.expected) << "the caller's request carries the decision";
  }
}

TEST_F(SyncFlowTest, PhasesRunInOrderAndShareTheCallbacks) {
  std::vector<QString> progress;
  int cancel_checks = 0;
  SyncFlowRunOptions o;
  o.on_progress = [&](const QString& phase, int64_t, int64_t, const QString& detail) {
    progress.push_back(phase + ':' + detail);
  };
  o.check_cancelled = [&] { ++cancel_checks; };
  o.on_transfer = [](const TransferProgress&) {};
  // Calls both callbacks unguarded, since this test sets them; the flow passes on empty ones when
  // the options have none.
  o.download = [&](const ProgressFn& on_progress, const std::function<void()>& check_cancelled) -> std::any {
    journal.push_back("download");
    on_progress(QStringLiteral("download"), 0, 1, QStringLiteral("x"));
    check_cancelled();
    return std::string("3 首已下载");
  };
  o.scene_link = link();
  const SyncFlowResult r = flow.run(req, o);
  EXPECT_EQ(journal, (std::vector<std::string>{"download", "preview", "execute", "visibility"}));
  // The visibility callback reports only two numbers, so the flow supplies the phase name and an
  // empty detail.
  EXPECT_EQ(progress, (std::vector<QString>{QStringLiteral("download:x"), QStringLiteral("sync:fresh.ogg"),
                                            QStringLiteral("visibility:")}));
  // One check comes from the download lambda and one from execute. The preview double makes none,
  // so a higher count would mean the flow had added checks of its own.
  EXPECT_EQ(cancel_checks, 2) << "the download step and the write phase";
  EXPECT_TRUE(static_cast<bool>(orch->options_seen.on_transfer));
  EXPECT_EQ(orch->options_seen.snapshot, nullptr);
  ASSERT_TRUE(r.download.has_value());
  EXPECT_EQ(std::any_cast<std::string>(r.download), "3 首已下载");
  ASSERT_TRUE(r.scene.has_value());
  EXPECT_EQ(r.scene->link, link());
  ASSERT_TRUE(r.scene->report.has_value());
  EXPECT_EQ(r.scene->report->visible, 3);
  EXPECT_EQ(visibility_root, std::filesystem::path("/media/swim"));
  // The link was written as 7, 3, yet the callback must receive 3, 7.
  EXPECT_EQ(visibility_checked, (QStringList{QStringLiteral("3"), QStringLiteral("7")}));
}

TEST_F(SyncFlowTest, OptionalPhasesLeaveTheirResultsAbsent) {
  // Both start as true, so the expectations below also fail if the download step is never called.
  bool got_progress = true, got_cancel = true;
  SyncFlowRunOptions o;
  o.download = [&](const ProgressFn& on_progress, const std::function<void()>& check_cancelled) -> std::any {
    got_progress = static_cast<bool>(on_progress);
    got_cancel = static_cast<bool>(check_cancelled);
    // An empty std::any leaves the download result without a value even though the step ran.
    return {};
  };
  const SyncFlowResult r = flow.run(req, o);
  EXPECT_FALSE(got_progress);
  EXPECT_FALSE(got_cancel);
  EXPECT_FALSE(r.download.has_value());
  EXPECT_FALSE(r.scene.has_value());
  EXPECT_FALSE(static_cast<bool>(orch->options_seen.on_progress));

  const SyncFlowResult bare = flow.run(req);
  EXPECT_FALSE(bare.download.has_value());
  EXPECT_FALSE(bare.scene.has_value());
}

// The counters and journal are not reset between the blocks, so each expectation covers everything
// run so far in this test.
TEST_F(SyncFlowTest, AFailingPhaseStopsTheLaterOnes) {
  const std::optional<SceneLink> scene = link();

  // A download that fails stops the sync before anything is planned or written.
  EXPECT_THROW(flow.run(req, {.download = [](const ProgressFn&, const std::function<void()>&) -> std::any {
                                throw std::runtime_error("下载失败");
                              },
                              .scene_link = scene}),
               std::runtime_error);
  EXPECT_EQ(orch->previews + orch->executes, 0);

  // Cancellation inside the write phase propagates; the scene link does not run.
  EXPECT_THROW(flow.run(req, {.scene_link = scene, .check_cancelled = [] { throw CancelledError(); }}), CancelledError);
  // The count is one, not zero: the cancellation is thrown from inside execute, after it has
  // counted itself.
  EXPECT_EQ(orch->executes, 1);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "visibility"), 0);

  // The preview's own error passes through unchanged.
  orch->preview_error = true;
  // Caught by hand rather than with EXPECT_THROW so that the message can be compared, including
  // the playlist id 7 from the fixture's request.
  try {
    flow.preview(req);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "歌单为空或不存在: id=7");
  }
}

// Two outcomes are distinguished: after a report that is not ok the scene result is absent,
// whereas a failed visibility change yields a scene result with an error text and no report.
TEST_F(SyncFlowTest, SceneLinkNeverTurnsTheSyncIntoAFailure) {
  // A report that is not ok is a result, not an error; the device's visibility stays as it was.
  orch->report = SyncReport{.failed = 1, .errors = {QStringLiteral("设备不可写")}};
  SyncFlowResult r = flow.run(req, {.scene_link = link()});
  ASSERT_TRUE(r.report.has_value());
  EXPECT_FALSE(r.report->ok());
  EXPECT_FALSE(r.scene.has_value());
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "visibility"), 0);

  // An operating-system error of the visibility change comes back in the outcome, the report
  // untouched.
  orch->report = SyncReport{.transferred = 2};
  visibility_error = true;
  r = flow.run(req, {.scene_link = link()});
  ASSERT_TRUE(r.scene.has_value());
  EXPECT_FALSE(r.scene->report.has_value());
  EXPECT_FALSE(r.scene->error.isEmpty());
  EXPECT_TRUE(r.report->ok());
  EXPECT_EQ(r.report->transferred, 2);
}

TEST(SyncFlowOwnOrchestrator, IsTheEnginesOverTheSamePathForTheWholeLifetime) {
  const SyncFlow flow(QStringLiteral("/data/corvalen.db"));
  // The pointer form of dynamic_cast gives null for another type, so the assertion must stop the
  // test before engine is dereferenced.
  auto* engine = dynamic_cast<EngineFlowOrchestrator*>(&flow.orchestrator());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->orchestrator().db_path(), QStringLiteral("/data/corvalen.db"));
}

}  // namespace
}  // namespace corvalen::application
