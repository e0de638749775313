// Main window figures (offscreen): the longest stall of the interface thread while the login
// check waits for a slow start of the built-in service (45 s is the managers' start time-out),
// beside the same wait with nothing running.
#include "ui/main_window/main_window.h"

#include "providers/platform/fake.h"
#include "providers/platform/local_service.h"
#include "support/temp_appdata.h"
#include "ui/main_window_access.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace {

namespace platform = corvalen::providers::platform;
using corvalen::ui::MainWindow;
using corvalen::ui::MainWindowOptions;
using corvalen::ui::MainWindowSeams;
using A = corvalen::ui::MainWindowAccess;

QApplication& app() {
  static QApplication* instance = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("CORVALEN_UPDATE_DISABLE", "1");
    static int argc = 1;
    static char name[] = "window_platforms_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *instance;
}

// A manager whose start takes the given time, as a first start of the real server may.
class SlowService : public platform::ApiService {
 public:
  explicit SlowService(double seconds) : seconds_(seconds) {}
  std::pair<bool, QString> ensure_running(const QString& preferred, double) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds_));
    return {true, preferred};
  }
  void stop() override {}
  bool running() override { return false; }
  QString base_url() const override { return {}; }

 private:
  double seconds_;
};

// Runs the event loop until `done` (or for `seconds` when there is no condition) with a 1 ms
// timer on the interface thread; the longest gap between two of its ticks, in milliseconds.
double longest_gap_ms(const std::function<bool()>& done, double seconds) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  qint64 worst = 0;
  QTimer tick;
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    worst = std::max(worst, now - last);
    last = now;
  });
  tick.start();
  while (done ? !done() : clock.elapsed() < seconds * 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return double(worst) / 1e6;
}

void BM_InterfaceStallDuringServiceStart(benchmark::State& state) {
  app();
  const double seconds = double(state.range(0));
  const bool checking = state.range(1) != 0;
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    corvalen::test::TempAppData appdata;
    MainWindowSeams::discover().set([](bool) { return std::vector<corvalen::devices::DiscoveredDevice>{}; });
    platform::PlatformCredential account;
    account.cookie = QStringLiteral("MUSIC_U=bench");
    platform::CredentialStore().save(account);
    MainWindowOptions options;
    options.platform_provider = std::make_shared<platform::FakeProvider>();
    options.platform_service = std::make_shared<SlowService>(seconds);
    auto window = std::make_unique<MainWindow>(appdata.data_dir() / "corvalen.db", options);
    window->show();
    QCoreApplication::processEvents();
    state.ResumeTiming();
    if (checking) {
      window->_check_platform_logins();
      worst = std::max(worst, longest_gap_ms([&] { return !A::platforms(*window).platform_status_worker; }, 0));
    } else {
      worst = std::max(worst, longest_gap_ms({}, seconds));
    }
    state.PauseTiming();
    window.reset();
    MainWindowSeams::discover().set({});
    state.ResumeTiming();
  }
  state.counters["longest_stall_ms"] = worst;
}
// {service start in seconds, 1: the login check runs meanwhile / 0: nothing runs}
BENCHMARK(BM_InterfaceStallDuringServiceStart)
    ->Args({3, 0})
    ->Args({3, 1})
    ->Args({45, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
