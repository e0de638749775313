#include "providers/platform/local_service.h"

#include "base/logging_setup.h"
#include "base/paths.h"
#include "providers/platform/service_records.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/text.h"

#include <chrono>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <sys/random.h>
#include <thread>

namespace corvalen::providers::platform {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

Logger& log() { return get_log("platform"); }

std::chrono::milliseconds ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

// The managers alive in this process, for the exit hook. Never destroyed: the hook runs while
// static objects are being torn down.
struct Registry {
  std::mutex mutex;
  std::set<LocalApiService*> services;
};

Registry& registry() {
  static Registry* r = [] {
    auto* created = new Registry();
    std::atexit(&stop_all_services);
    return created;
  }();
  return *r;
}

QString normalized_preference(const QString& preferred_base) {
  QString url = text::strip(preferred_base);
  while (url.endsWith(QLatin1Char('/'))) url.chop(1);
  return AUTO_BASE_URLS.contains(url) ? QString() : url;
}

// A private folder for the child's temporary files: the NetEase server writes token files into its
// temporary folder, and in a shared one it would follow a link planted under the same name.
stdfs::path private_tmp_dir(const QString& log_name) {
  const stdfs::path base = paths::data_dir() / "service-tmp";
  fs::ensure_private_dir(base, true);
  const stdfs::path dir = base / log_name.toStdString();
  fs::ensure_private_dir(dir, true);
  return dir;
}

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    got += static_cast<size_t>(n);
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

void stop_all_services() {
  std::vector<LocalApiService*> services;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    services.assign(r.services.begin(), r.services.end());
  }
  for (LocalApiService* s : services) {
    try {
      s->stop();
    } catch (...) {
      // At exit nothing can be reported any more; the next manager still gets its stop.
    }
  }
}

LocalApiService::LocalApiService() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.services.insert(this);
}

LocalApiService::~LocalApiService() {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.services.erase(this);
  }
  try {
    stop();
  } catch (...) {
  }
}

bool LocalApiService::_probe(const QString& base_url, double timeout) { return probe(base_url, timeout); }

bool LocalApiService::_port_free(int port, bool reuse_addr) { return port_free(port, reuse_addr); }

std::optional<int> LocalApiService::_choose_port() {
  return choose_port(port_range(), [this](int port) { return _port_free(port, false); });
}

std::optional<stdfs::path> LocalApiService::_find_app() { return find_app(); }

std::vector<std::pair<std::string, std::string>> LocalApiService::_extra_env() { return {}; }

stdfs::path LocalApiService::_start_cwd(const stdfs::path& app) { return app.parent_path(); }

QString LocalApiService::_missing_app_reason() {
  return QStringLiteral("未找到内置") + label() + QStringLiteral("服务（安装包不完整）；可手动填写已部署的 API 地址");
}

bool LocalApiService::running() {
  std::shared_ptr<process::ChildProcess> child;
  {
    std::lock_guard lock(state_mutex_);
    child = proc_;
  }
  return child && !child->poll();
}

QString LocalApiService::base_url() const {
  std::lock_guard lock(state_mutex_);
  return base_url_;
}

std::optional<int> LocalApiService::pid() const {
  std::lock_guard lock(state_mutex_);
  return proc_ ? std::optional<int>(proc_->pid()) : std::nullopt;
}

QString LocalApiService::status_text() { return running() ? QStringLiteral("已就绪") : QStringLiteral("未启动"); }

bool LocalApiService::probe_current(const QString& url) { return !url.isEmpty() && _probe(url); }

void LocalApiService::stop() {
  std::shared_ptr<process::ChildProcess> child;
  std::shared_ptr<ServiceLog> service_log;
  std::shared_ptr<LifeLine> life_line;
  QString record_name;
  {
    std::lock_guard lock(state_mutex_);
    record_name = record_name_;
    child = std::move(proc_);
    proc_.reset();
    base_url_.clear();
    service_log = std::move(log_handle_);
    log_handle_.reset();
    life_line = std::move(life_line_);
    life_line_.reset();
  }
  stopped_.notify_all();
  if (!child) return;
  remove_server_record(record_name, child->pid());
  if (child->poll()) return;
  log().info("平台服务: 停止内置服务 pid=%s", child->pid());
  child->terminate();
  if (!child->wait(ms(STOP_GRACE_S))) child->kill();
  // The log handle and the life line close as the last references go.
}

bool LocalApiService::pause_while_owned(const std::shared_ptr<process::ChildProcess>& child, double seconds) {
  std::unique_lock lock(state_mutex_);
  stopped_.wait_for(lock, ms(seconds), [&] { return proc_ != child; });
  return proc_ == child;
}

std::vector<std::string> LocalApiService::child_environment(int port) {
  std::vector<std::string> env = process::current_environment();
  process::set_env_entry(env, "PORT", std::to_string(port));
  process::set_env_entry(env, "HOST", "127.0.0.1");
  process::set_env_entry(env, "NODE_ENV", "production");
  // The NetEase server checks its version with the npm registry before it listens; offline that
  // check alone takes longer than any start deadline.
  process::set_env_entry(env, "npm_config_offline", "true");
  process::set_env_entry(env, "TMPDIR", private_tmp_dir(log_name()).string());
  for (const auto& [name, value] : _extra_env()) process::set_env_entry(env, name, value);
  return env;
}

std::pair<bool, QString> LocalApiService::ensure_running(const QString& preferred_base, double timeout_s) {
  std::lock_guard hold(lock_);
  if (!orphans_checked_) {
    // Before any address is probed: an orphan on the preferred port would pass for the user's.
    orphans_checked_ = true;
    stop_orphan_servers(log_name(), STOP_GRACE_S);
  }
  const QString preferred = normalized_preference(preferred_base);
  const std::optional<int> preferred_port = local_port(preferred);

  if (!preferred.isEmpty()) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (_probe(preferred)) {
        {
          std::lock_guard lock(state_mutex_);
          base_url_ = preferred;
        }
        log().info("平台服务: 复用已部署服务 %s", preferred);
        return {true, preferred};
      }
      if (attempt == 0) std::this_thread::sleep_for(ms(RETRY_PAUSE_S));
    }
  }

  const QString current = base_url();
  if (running() && probe_current(current)) return {true, current};

  if (!preferred.isEmpty() && !preferred_port)
    log().warning("%s服务: %s 不是可用的接口服务（%s），改用内置服务", label(), preferred,
                  describe_occupant(preferred));

  if (running()) {
    // One more chance before a restart; a server that answers now is kept, never left running
    // untracked beside a second one.
    if (probe_current(current)) return {true, current};
    log().warning("平台服务: 已托管进程无响应，重启: %s", current);
    stop();
  }
  return start_locked(preferred, preferred_port, timeout_s);
}

LocalApiService::Readiness LocalApiService::await_ready(const std::shared_ptr<process::ChildProcess>& child,
                                                        const QString& url, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    if (const std::optional<int> code = child->poll()) return {Readiness::EXITED, *code};
    if (_probe(url, PROBE_TIMEOUT_S)) return {Readiness::ANSWERED};
    if (!pause_while_owned(child, RETRY_PAUSE_S)) return {Readiness::STOPPED};
  }
  return {Readiness::TIMED_OUT};
}

std::pair<bool, QString> LocalApiService::start_locked(const QString& preferred, std::optional<int> preferred_port,
                                                       double timeout_s) {
  (void)preferred;
  const std::optional<stdfs::path> node = find_node();
  const std::optional<stdfs::path> app = _find_app();
  if (!node) return {false, QStringLiteral("未找到内置 Node 运行时（安装包不完整）；可手动填写已部署的 API 地址")};
  if (!app) return {false, _missing_app_reason()};

  std::optional<int> port;
  if (preferred_port && _port_free(*preferred_port, true)) port = preferred_port;
  if (!port) port = _choose_port();
  std::optional<Clock::time_point> deadline;  // from the first start on; a new start keeps it
  for (int start = 1;; ++start) {
    if (!port) {
      const auto [first, last] = port_range();
      return {false, QStringLiteral("本地端口 %1-%2 没有可用端口，无法启动内置").arg(first).arg(last - 1) + label() +
                         QStringLiteral("服务")};
    }

    const std::vector<std::string> env = child_environment(*port);
    log().info("%s服务: 启动内置服务 node=%s port=%s", label(), fs::from_path(*node), *port);

    std::shared_ptr<ServiceLog> service_log = open_service_log(log_name(), label());
    std::shared_ptr<process::ChildProcess> child;
    std::shared_ptr<LifeLine> life_line;
    try {
      const stdfs::path cwd = _start_cwd(*app);
      life_line = std::make_shared<LifeLine>();
      const stdfs::path watch = life_watch_script();
      child = spawn_service({node->string(), "--require", watch.string(), app->string()}, cwd, env,
                            service_log ? service_log->fd() : -1, life_line->child_end());
      life_line->child_started();
    } catch (const std::system_error& e) {
      service_log.reset();
      log().exception("平台服务启动失败（node=%s app=%s）", fs::from_path(*node), fs::from_path(*app));
      return {false, QStringLiteral("内置服务启动失败：") + error_message(e)};
    }
    write_server_record(log_name(), child->pid(), *port);
    {
      std::lock_guard lock(state_mutex_);
      proc_ = child;
      log_handle_ = service_log;
      life_line_ = life_line;
      record_name_ = log_name();
    }
    if (!deadline) deadline = Clock::now() + ms(timeout_s);

    const QString candidate = QStringLiteral("http://127.0.0.1:") + QString::number(*port);
    // stop() from another thread (the exit hook, the window closing) takes the process away; the
    // start keeps its own handle and ends without touching what is no longer its own.
    auto stopped_meanwhile = [&] {
      log().warning("平台服务: 启动等待期间服务被停止: %s", candidate);
      return std::pair<bool, QString>{false, QStringLiteral("内置服务启动已中止（服务被停止）")};
    };
    const Readiness outcome = await_ready(child, candidate, *deadline);
    if (outcome.state == Readiness::STOPPED) return stopped_meanwhile();
    {
      std::lock_guard lock(state_mutex_);
      if (proc_ != child) return stopped_meanwhile();
      if (outcome.state == Readiness::ANSWERED) {
        base_url_ = candidate;
        log().info("平台服务: 就绪 %s", candidate);
        return {true, candidate};
      }
      if (outcome.state == Readiness::EXITED) {
        proc_.reset();
        log_handle_.reset();
        life_line_.reset();
      }
    }
    if (outcome.state == Readiness::TIMED_OUT) {
      stop();
      log().error("平台服务启动超时（%.0fs）", timeout_s);
      return {false, QStringLiteral("内置服务启动超时（") + QString::number(timeout_s, 'f', 0) +
                         QStringLiteral(" 秒）；请检查日志或改用已部署地址")};
    }
    remove_server_record(log_name(), child->pid());
    // The port was free when it was chosen, but another program may take it before the server
    // binds it; the server then ends at once. That is no fault of the server: start it again on
    // another port, a few times at most.
    if (start < START_ATTEMPTS && !_port_free(*port, true)) {
      log().warning("%s服务: 端口 %s 在启动期间被其他程序占用（进程退出码 %s），换端口重新启动", label(), *port,
                    outcome.exit_code);
      port = _choose_port();
      continue;
    }
    log().error("平台服务进程提前退出: code=%s", outcome.exit_code);
    return {false, QStringLiteral("内置服务启动失败（进程退出码 ") + QString::number(outcome.exit_code) +
                       QStringLiteral("）")};
  }
}

// ---- QQ Music ----

stdfs::path QQApiService::_state_dir() {
  const stdfs::path dir = paths::data_dir() / "qq-service";
  fs::ensure_private_dir(dir, true);
  return dir;
}

bool QQApiService::_probe(const QString& base_url, double timeout) { return probe_qq(base_url, timeout); }

std::optional<stdfs::path> QQApiService::_find_app() { return find_qq_app(); }

stdfs::path QQApiService::_start_cwd(const stdfs::path&) { return _state_dir(); }

QString QQApiService::_missing_app_reason() {
  return QStringLiteral("未安装内置QQ音乐服务；可在 config.json 的 qq_api_base_url 填写已部署的 API 地址");
}

std::vector<std::pair<std::string, std::string>> QQApiService::_extra_env() {
  const stdfs::path dir = _state_dir();
  const stdfs::path secret_file = dir / "session-secret";
  QString secret;
  if (const std::optional<std::string> bytes = fs::read_file_if_exists(secret_file)) {
    if (!text::is_valid_utf8(*bytes))
      throw std::invalid_argument("QQ音乐会话密钥文件不是有效的 UTF-8: " + secret_file.string());
    secret = text::strip(QString::fromUtf8(*bytes));
  }
  if (secret.isEmpty()) {
    secret = QString::fromStdString(random_hex(32));
    try {
      fs::write_private_file_atomic(secret_file, secret.toStdString());
    } catch (const std::system_error& e) {
      log().warning("QQ音乐会话密钥写入失败（重启后需重新登录）: %s", error_message(e));
    }
  }
  return {{"QQ_SESSION_SECRET", secret.toStdString()},
          {"QQ_AUTH_STATE_PATH", (dir / "auth-state.json").string()},
          {"QQ_AUTH_SESSION_PATH", (dir / "auth-session.json").string()}};
}

}  // namespace corvalen::providers::platform
