// The platform views on the interface thread, offscreen:
//  - 100 repaints of the status bar (three 64 × 64 icons, two of them greyed), with the greyed
//    pictures cached as the program does, against greying every icon again on each paint;
//  - the longest time the interface thread stands still while the account dialog polls a QR
//    login every 20 ms for one second, with a provider whose poll takes 50 ms against one that
//    answers at once (a 1 ms timer measures the gaps between its ticks).
#include "support/platform_account_fakes.h"
#include "support/temp_appdata.h"
#include "support/ui/bench_main.h"
#include "ui/platforms/platform_account_dialog.h"
#include "ui/common/icon.h"
#include "ui/platforms/platform_status.h"
#include "ui/common/theme.h"
#include "util/fs.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;

// Three 64 × 64 icons with a gradient, as large as the ones the build renders.
class IconFolder {
 public:
  IconFolder() {
    const stdfs::path folder = fs::to_path(dir_.path()) / "resources" / "platform_icons";
    stdfs::create_directories(folder);
    for (const char* name : {"netease.png", "qq.png", "xiaoyuzhou.png"}) {
      QImage image(64, 64, QImage::Format_ARGB32);
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) image.setPixel(x, y, qRgba(x * 4, y * 4, 128, 255));
      image.save(fs::from_path(folder / name), "PNG");
    }
    previous_ = set_resource_roots([this] {
      return ResourceRoots{std::nullopt, fs::to_path(dir_.path()), std::nullopt};
    });
    reset_platform_icon_caches();
  }
  ~IconFolder() { set_resource_roots(previous_); }

 private:
  QTemporaryDir dir_;
  std::function<ResourceRoots()> previous_;
};

void BM_status_bar_100_repaints(benchmark::State& state) {
  const bool grey_each_paint = state.range(0) != 0;
  IconFolder icons;
  PlatformStatusBar bar(&LIGHT);
  providers::platform::PlatformCredential netease;
  netease.platform = QStringLiteral("netease");
  bar.update_states({{QStringLiteral("netease"), netease}}, {});
  bar.adjustSize();
  QImage target(bar.size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      if (grey_each_paint) reset_platform_icon_caches();
      QPainter painter(&target);
      bar.render(&painter);
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.SetLabel(grey_each_paint ? "greying on every paint" : "cached");
}
BENCHMARK(BM_status_bar_100_repaints)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

class SlowPollProvider : public test::AccountFakeProvider {
 public:
  SlowPollProvider(providers::platform::CredentialStore store, int poll_ms)
      : AccountFakeProvider(std::move(store)), poll_ms_(poll_ms) {
    poll_script = std::deque<LoginState>(1000000, LoginState::QR_WAITING);
  }
  LoginState login_poll() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms_));
    return AccountFakeProvider::login_poll();
  }

 private:
  int poll_ms_;
};

void BM_longest_gap_while_polling(benchmark::State& state) {
  const int poll_ms = static_cast<int>(state.range(0));
  const providers::platform::CredentialStore store;
  double worst = 0;
  for (auto _ : state) {
    PlatformAccountOptions options;
    options.provider = std::make_shared<SlowPollProvider>(store, poll_ms);
    options.poll_interval_ms = 20;
    PlatformAccountDialog dialog(store, nullptr, options);
    dialog.on_login();
    test::StallMeter meter;
    while (meter.elapsed_ms() < 1000) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    worst = std::max(worst, meter.longest_ms());
  }
  state.counters["longest_gap_ms"] = worst;
  state.SetLabel(poll_ms ? "poll takes 50 ms" : "poll answers at once");
}
BENCHMARK(BM_longest_gap_while_polling)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace corvalen::ui

int main(int argc, char** argv) { return corvalen::test::run_ui_benchmarks(argc, argv); }
