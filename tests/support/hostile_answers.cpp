#include "support/hostile_answers.h"

#include "application/downloads/downloader.h"
#include "application/import/platform_covers.h"
#include "application/import/playlist_share.h"
#include "application/platforms/outside_address.h"
#include "base/logging_setup.h"
#include "base/paths.h"
#include "domain/download_result.h"
#include "providers/platform/credentials.h"
#include "providers/platform/errors.h"
#include "providers/platform/netease.h"
#include "providers/platform/qq.h"
#include "providers/platform/xiaoyuzhou.h"
#include "support/audio_cdn.h"
#include "support/mount_namespace.h"
#include "support/platform_api_scripts.h"
#include "support/proxy_stand_in.h"
#include "support/realistic_answers.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/json.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace corvalen::test {

namespace pp = providers::platform;

const char* const FORGED_NAME = R"(歌单\n2026-01-01 00:00:00.000 ERROR   [corvalen.forged] 伪造的一行)";

namespace {

std::string deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

pp::CredentialStore store() { return pp::CredentialStore(paths::data_dir() / "platform_credentials.json"); }

void save_login(const QString& platform, const QString& token) {
  pp::PlatformCredential c;
  c.platform = platform;
  c.cookie = QStringLiteral("MUSIC_U=x");
  c.token = token;
  c.user_id = QStringLiteral("1");
  c.extra = {{QStringLiteral("refresh_token"), QStringLiteral("r")},
             {QStringLiteral("device_id"), QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")}};
  store().save(c);
}

QString first_title(const std::vector<pp::TrackMeta>& tracks) {
  if (tracks.empty()) throw std::runtime_error("no track");
  return tracks.front().title;
}

QString first_name(const std::vector<pp::PlaylistMeta>& lists) {
  if (lists.empty()) throw std::runtime_error("no playlist");
  return lists.front().name;
}

// A provider of an API server at `base`, logged in on `platform`, that never pauses between tries.
template <class Provider, class Options>
Provider api_provider(const char* platform, const std::string& base, double timeout) {
  save_login(QString::fromLatin1(platform), {});
  Options o;
  o.timeout = timeout;
  o.seams.sleep = [](double) {};
  return Provider(QString::fromStdString(base), store(), o);
}

}  // namespace

const std::vector<HostileCase>& hostile_cases() {
  static const std::vector<HostileCase> cases = {
      {"nesting 100,000 levels", [](const auto&) { return StandInAnswer::json(deep(100000)); }, false},
      {"endless body",
       [](const auto&) {
         StandInAnswer a = StandInAnswer::json(R"({"code":200,"songs":[)");
         a.body += std::string(64 * 1024, ' ');
         a.endless = true;
         return a;
       },
       false},
      {"trickle of a byte every 0.4 s",
       [](const auto& page) {
         StandInAnswer a = StandInAnswer::json(page("歌单"));
         a.chunk_bytes = 1;
         a.chunk_delay_s = 0.4;
         return a;
       },
       false},
      {"lone surrogate", [](const auto& page) { return StandInAnswer::json(page(R"(歌单\ud83d)")); }, true},
      {"forged log line", [](const auto& page) { return StandInAnswer::json(page(FORGED_NAME)); }, true},
  };
  return cases;
}

void answer_everything(HttpStandIn& server, const StandInAnswer& answer) { server.set("*", answer); }

std::vector<Reader> platform_readers() {
  const auto song_page = [](const char* list_key, const char* id_key) {
    return [list_key, id_key](const std::string& name) {
      return std::string(R"({"code":200,")") + list_key + R"(":[{")" + id_key + R"(":1,"mid":"m1","name":")" + name +
             R"(","ar":[{"name":"a"}],"singer":[{"name":"a"}],"al":{"name":"b"},"dt":1000}],"data":{"songlist":[]}})";
    };
  };
  return {
      {"NetEase tracks", song_page("songs", "id"),
       [](const std::string& base, double timeout) {
         auto p = api_provider<pp::NeteaseProvider, pp::netease::NeteaseOptions>("netease", base, timeout);
         return first_title(p.list_tracks(QStringLiteral("8"), 0, 100));
       }},
      {"NetEase playlists",
       [](const std::string& name) {
         return R"({"code":200,"playlist":[{"id":9,"name":")" + name + R"(","trackCount":1,"creator":{"userId":1}}]})";
       },
       [](const std::string& base, double timeout) {
         auto p = api_provider<pp::NeteaseProvider, pp::netease::NeteaseOptions>("netease", base, timeout);
         return first_name(p.list_playlists(0, 50));
       }},
      {"QQ Music tracks", song_page("songs", "id"),
       [](const std::string& base, double timeout) {
         auto p = api_provider<pp::QQMusicProvider, pp::qq::QQMusicOptions>("qq", base, timeout);
         return first_title(p.list_tracks(QStringLiteral("8"), 0, 100));
       }},
      {"Xiaoyuzhou",
       [](const std::string& name) { return R"({"data":[{"pid":"p1","title":")" + name + R"(","episodeCount":1}]})"; },
       [](const std::string& base, double timeout) {
         save_login(QStringLiteral("xiaoyuzhou"), QStringLiteral("acc"));
         pp::xiaoyuzhou::XiaoyuzhouOptions o;
         o.timeout = timeout;
         o.auth_base_url = QString::fromStdString(base);
         pp::XiaoyuzhouProvider p(QString::fromStdString(base), store(), o);
         return first_name(p.list_playlists(0, 50));
       }},
      {"downloader look-up",
       [](const std::string& name) {
         return R"({"code":200,"data":[{"url":"http://cdn.example/)" + name + R"(.mp3","type":"mp3","br":320000}]})";
       },
       [](const std::string& base, double timeout) {
         application::TrackDownloaderOptions o;
         o.timeout = timeout;
         o.sleep = [](double) {};
         application::TrackDownloader d(QString::fromStdString(base), std::nullopt, paths::data_dir() / "dl", o);
         const auto [source, failure] = d._resolve_legacy_http(pp::TrackMeta{.id = QStringLiteral("1")});
         if (failure) throw std::runtime_error(failure->code.toStdString() + ": " + failure->detail.toStdString());
         return source.url;
       }},
      {"share import",
       [](const std::string& name) {
         return R"({"code":200,"playlist":{"id":42,"name":")" + name + R"(","trackIds":[{"id":1}]}})";
       },
       [](const std::string& base, double timeout) {
         const Json answer = application::playlist_share::_get_json(
             QString::fromStdString(base), QStringLiteral("/playlist/detail"), {{QStringLiteral("id"), "42"}}, timeout);
         return QString::fromStdString(answer.at("playlist").at("name").get<std::string>());
       }},
  };
}

std::vector<std::string> clustered_keys(std::size_t count, std::size_t slots, std::size_t run,
                                        const json_detail::IndexHash& seen, const std::string& prefix) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (unsigned long long n = 0; keys.size() < count; ++n) {
    std::string key = prefix + std::to_string(n);
    if ((seen(key) & (slots - 1)) < run) keys.push_back(std::move(key));
  }
  return keys;
}

std::string object_of(const std::vector<std::string>& keys) {
  std::string out = "{";
  for (const std::string& k : keys) out += (out.size() > 1 ? ",\"" : "\"") + k + "\":0";
  return out + "}";
}

double status_mib(const char* field) {
  const std::string status = fs::read_file("/proc/self/status");
  const std::size_t at = status.find(field);
  return at == std::string::npos ? 0.0 : std::atof(status.c_str() + at + std::strlen(field)) / 1024.0;
}

void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

namespace {

using Clock = std::chrono::steady_clock;

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(std::size_t(n));
  }
}

// The text a failure of a reader shows: a platform error's own message, else what() says.
std::string failure_text(const std::exception& e) {
  if (const auto* p = dynamic_cast<const pp::PlatformError*>(&e)) return p->message().toStdString();
  return e.what();
}

[[noreturn]] void run_child(int fd, const std::function<MeasuredCall()>& prepare) {
  ChildCall c;
  try {
    const MeasuredCall call = prepare();
    // Memory the heap holds free (the parent's, inherited, and the scene's) goes back first: a call
    // that reused it would grow by nothing.
    ::malloc_trim(0);
    const double start_rss = status_mib("VmRSS:");
    reset_peak_memory();
    const auto t0 = Clock::now();
    try {
      c.outcome = call();
    } catch (const std::exception& e) {
      c.outcome = "threw: " + failure_text(e);
    }
    c.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    c.peak_growth_mib = status_mib("VmHWM:") - start_rss;
  } catch (const std::exception& e) {
    c.outcome = std::string("the scene could not be set: ") + e.what();
  }
  write_all(fd, std::to_string(c.seconds) + "\n" + std::to_string(c.peak_growth_mib) + "\n" + c.outcome);
  ::_exit(0);
}

}  // namespace

ChildCall run_in_child(const std::function<MeasuredCall()>& prepare, double kill_after_s) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::close(fds[0]);
    run_child(fds[1], prepare);
  }
  ::close(fds[1]);
  std::string report;
  const auto deadline = Clock::now() + std::chrono::duration<double>(kill_after_s);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::kill(child, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, int(std::min<long long>(left, 1000))) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buf, std::size_t(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ChildCall c;
  const std::size_t first = report.find('\n');
  const std::size_t second = first == std::string::npos ? first : report.find('\n', first + 1);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || second == std::string::npos) {
    c.outcome = "the child ended without a report";
    return c;
  }
  c.reported = true;
  c.seconds = std::atof(report.substr(0, first).c_str());
  c.peak_growth_mib = std::atof(report.substr(first + 1, second - first - 1).c_str());
  c.outcome = report.substr(second + 1);
  return c;
}

namespace {

// 0, or the errno of the step that failed.
int try_unshare_network() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return errno;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  return 0;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// The name server's address of a private network: 127.0.0.1, port 53.
sockaddr_in name_server_address() {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

// A private network namespace whose one interface is loopback, up, and whose resolver asks a
// name server on 127.0.0.1 with `resolver_options`. Only for a child of run_in_child.
void enter_private_network(const std::string& resolver_options) {
  if (const int err = try_unshare_network(); err != 0) {
    errno = err;
    fail("private network namespace");
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &lo) != 0) fail("loopback flags");
  lo.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(s, SIOCSIFFLAGS, &lo) != 0) fail("loopback up");
  ::close(s);
  const std::string conf = (paths::data_dir() / "resolv.conf").string();
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions " << resolver_options << "\n";
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) fail("mount --bind resolv.conf");
}

// A private network whose name server takes every query and never answers (the resolver's own
// defaults spelled out: 5 s a try, two tries).
void enter_silent_dns_namespace() {
  enter_private_network("timeout:5 attempts:2");
  const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // open until the child ends
  const sockaddr_in at = name_server_address();
  if (dns < 0 || ::bind(dns, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) fail("silent name server");
}

// A name server of a private network that rebinds every name: the first question for an IPv4
// address is answered with `first`, every later one with 127.0.0.1, each valid for no time; a
// question for IPv6 addresses finds none. It counts the questions for IPv4 addresses.
class RebindingNameServer {
 public:
  explicit RebindingNameServer(std::string first) : first_(std::move(first)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = name_server_address();
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) fail("rebinding name server");
    thread_ = std::thread([this] { serve(); });
  }
  ~RebindingNameServer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  RebindingNameServer(const RebindingNameServer&) = delete;
  RebindingNameServer& operator=(const RebindingNameServer&) = delete;

  int asked() const { return asked_; }

 private:
  void serve() {
    unsigned char q[512];
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 17) continue;
      std::size_t at = 12;  // the question's name: labels up to the empty one
      while (at < std::size_t(n) && q[at] != 0) at += q[at] + 1;
      if (at + 5 > std::size_t(n)) continue;
      const bool ipv4 = q[at + 1] == 0 && q[at + 2] == 1;
      std::string answer(reinterpret_cast<const char*>(q), at + 5);
      answer[2] = char(0x81);  // an answer, recursion wanted
      answer[3] = char(0x80);  // recursion available, no error
      answer[6] = 0;
      answer[7] = ipv4 ? 1 : 0;
      answer[8] = answer[9] = answer[10] = answer[11] = 0;
      if (ipv4) {
        in_addr address{};
        ::inet_pton(AF_INET, asked_++ == 0 ? first_.c_str() : "127.0.0.1", &address);
        // The question's name by reference, type A, class IN, no time to live, four bytes.
        answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04", 12);
        answer += std::string(reinterpret_cast<const char*>(&address), 4);
      }
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_len);
    }
  }

  std::string first_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> asked_{0};
  std::thread thread_;
};

}  // namespace

std::string network_namespace_unavailable() {
  if (::geteuid() != 0) return "a private network namespace needs root (as in CI)";
  if (::access("/etc/resolv.conf", F_OK) != 0) return "no /etc/resolv.conf to stand a silent name server in for";
  return failure_in_child(try_unshare_network, "no private network namespace here (unshare -n -m): ");
}

namespace {

// A line from `fd`, without its line end; what came when the other end closed first.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line += c;
  }
}

// What a server process runs: where its servers listen (one line), what they were asked so far
// (one line), and the servers themselves, kept for the process's life.
struct Served {
  std::string where;
  std::function<std::string()> asked;
  std::shared_ptr<void> servers;
};

// Servers started by `start` in a process of their own: their memory is not the call's, and no
// server thread lives in the process that forks the call's child (a child forked while another
// thread holds a lock of the allocator would wait for it forever). Made inside a call's child,
// it shares that child's network namespace. It ends with the object, or with the process that
// made it.
class ServerProcess {
 public:
  explicit ServerProcess(const std::function<Served()>& start) {
    int ask[2], tell[2];
    if (::pipe2(ask, O_CLOEXEC) != 0 || ::pipe2(tell, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(ask[1]);
      ::close(tell[0]);
      Served served;
      try {
        served = start();
      } catch (const std::exception& e) {
        write_all(tell[1], std::string("!") + e.what() + "\n");
        ::_exit(1);
      }
      write_all(tell[1], served.where + "\n");
      // Every line asked is answered with what the servers were asked so far; the end of the
      // questions ends the process.
      char c = 0;
      while (::read(ask[0], &c, 1) == 1) write_all(tell[1], served.asked() + "\n");
      ::_exit(0);
    }
    ::close(ask[0]);
    ::close(tell[1]);
    ask_ = ask[1];
    tell_ = tell[0];
    where_ = read_line(tell_);
    if (where_.empty() || where_.front() == '!') {
      end();
      throw std::runtime_error("the servers did not start: " + where_.substr(std::min<std::size_t>(1, where_.size())));
    }
  }
  ~ServerProcess() { end(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& where() const { return where_; }
  std::string asked() const {
    write_all(ask_, "?");
    return read_line(tell_);
  }

 private:
  void end() {
    ::close(ask_);
    ::close(tell_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid_ = -1;
  int ask_ = -1, tell_ = -1;
  std::string where_;
};

constexpr double TIMEOUT_S = 3.0;

// A fetch whose address comes from outside, as a cover or a play address is fetched.
http::Request outside_fetch(const std::string& url, std::vector<std::string> resolve = {},
                            const std::vector<QString>& also_allowed = {}) {
  http::Request r;
  r.url = url;
  r.connect_timeout_s = TIMEOUT_S;
  r.read_timeout_s = TIMEOUT_S;
  r.resolve = std::move(resolve);
  r.follow_redirects = true;
  application::guard_outside_address(r, also_allowed);
  return r;
}

std::string outcome_of(const http::Response& r) {
  return r.error ? http::kind_name(r.error->kind) : "HTTP " + std::to_string(r.status);
}

std::string requests_of(const HttpStandIn& server) {
  const auto requests = server.requests();
  std::string out = "asked " + std::to_string(requests.size());
  for (const auto& r : requests) out += ": " + r.method + " " + r.target;
  return out;
}

// An object of n members "k0": 0 ... "k<n-1>": 0.
std::string many_keys(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return out + "}";
}

// `[item,item,...]` inside `head` and `tail`, as long as fits in `bytes`.
std::string flood(const std::string& head, const std::string& item, const std::string& tail, std::size_t bytes) {
  std::string out = head + "[";
  const std::size_t end = bytes - tail.size() - 1;
  while (out.size() + item.size() + 1 <= end) out += item + ",";
  if (out.back() == ',') out.pop_back();
  return out + "]" + tail;
}

// The outcome of a parse whose bound on memory may refuse it.
MeasuredCall parse_of(std::shared_ptr<const std::string> body) {
  return [body] {
    try {
      const Json doc = parse_outside_json(*body);
      return std::string("parsed ") + std::to_string(doc.size()) + " values";
    } catch (const DecodeError& e) {
      return std::string(std::string_view(e.what()).substr(0, 17) == "more values than " ? "refused" : e.what());
    }
  };
}

pp::TrackMeta one_track() { return pp::TrackMeta{.id = QStringLiteral("1"), .title = QStringLiteral("歌")}; }

application::TrackDownloaderOptions downloader_options() {
  application::TrackDownloaderOptions o;
  o.timeout = TIMEOUT_S;
  o.level = QStringLiteral("standard");
  o.sleep = [](double) {};
  return o;
}

// The quality level the downloader records for a play address whose answer gives this bit rate.
EdgeCase bit_rate_case(const char* name, const std::string& br) {
  return {
      name,
      false,
      StandInAnswer::json(R"({"code":200,"data":[{"url":"http://cdn.example/a.mp3","type":"mp3","br":)" + br + "}]}"),
      false,
      [](const std::string& api) -> MeasuredCall {
        return [api] {
          application::TrackDownloader d(QString::fromStdString(api), std::nullopt, paths::data_dir() / "dl",
                                         downloader_options());
          const auto [source, failure] = d._resolve_legacy_http(one_track());
          return failure ? "failed: " + failure->code.toStdString() : source.level.toStdString();
        };
      },
      "exhigh",
      3.0,
      16.0};
}

// The proxy variable set to the stand-in, and a cover-like fetch of `url` with `resolve`.
std::function<MeasuredCall(const std::string&)> through_proxy(const char* variable, std::string url,
                                                              std::vector<std::string> resolve) {
  return [=](const std::string& proxy) -> MeasuredCall {
    ::setenv(variable, proxy.c_str(), 1);
    return [=] { return outcome_of(http::perform(outside_fetch(url, resolve))); };
  };
}

// --- https and forward proxies, rebinding names, no_proxy, the low-speed floor -------------------

// The public address that the names of these cases stand for, as the client's lookup finds them.
constexpr char PUBLIC[] = "203.0.113.7";

// `text` with the port number `port` written "<port>" wherever a colon leads to it, so that an
// outcome does not depend on the port a stand-in was given.
std::string without_port(std::string text, const std::string& port) {
  const std::string from = ":" + port;
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos;) {
    const std::size_t end = at + from.size();
    if (end < text.size() && std::isdigit((unsigned char)text[end])) {
      at = end;
      continue;
    }
    text.replace(at, from.size(), ":<port>");
  }
  return text;
}

// A target answering `answer` to every path that only a forward proxy reaches, at PUBLIC's port
// 80 (443 when it speaks https, with certificates for cover.example and cdn.example), both in a
// process of their own; `variable` names the proxy. asked() reads "proxy asked: ..., target
// asked N: ...".
class BehindProxy {
 public:
  BehindProxy(const char* variable, const StandInAnswer& answer, bool tunnels = true, bool tls = false)
      : certs_(tls ? std::make_shared<TestCertificates>(std::vector<std::string>{"cover.example", "cdn.example"})
                   : nullptr),
        servers_([&] {
          auto target = certs_ ? std::make_shared<HttpStandIn>(*certs_) : std::make_shared<HttpStandIn>();
          answer_everything(*target, answer);
          ProxyStandIn::Options o;
          o.tunnels = tunnels;
          o.routes[PUBLIC + std::string(certs_ ? ":443" : ":80")] = "127.0.0.1:" + std::to_string(target->port());
          auto proxy = std::make_shared<ProxyStandIn>(o);
          return Served{
              proxy->url(),
              [t = target.get(), p = proxy.get()] {
                return "proxy asked: " + p->asked() + ", target " + requests_of(*t);
              },
              std::make_shared<std::pair<std::shared_ptr<HttpStandIn>, std::shared_ptr<ProxyStandIn>>>(target, proxy)};
        }) {
    ::setenv(variable, servers_.where().c_str(), 1);
  }

  // The client as a cover or a song fetches through it: the target's authority trusted, and
  // `name` found at PUBLIC as the client's own lookup would find it.
  http::Fetch fetch(const std::string& name) const {
    return [ca = certs_ ? certs_->ca_file() : std::string(), name](http::Request r) {
      r.ca_bundle = ca;
      r.resolve.push_back(name + ":443:" + PUBLIC);
      return http::perform(r);
    };
  }
  std::string asked() const { return servers_.asked(); }

 private:
  std::shared_ptr<TestCertificates> certs_;
  ServerProcess servers_;
};

// A cover-like fetch of `url` with `resolve` through a forward proxy that reaches a target
// answering `answer`.
std::function<MeasuredCall(const std::string&)> behind_proxy(const StandInAnswer& answer, bool tunnels, std::string url,
                                                             std::vector<std::string> resolve) {
  return [=](const std::string&) -> MeasuredCall {
    auto scene = std::make_shared<BehindProxy>("http_proxy", answer, tunnels);
    return [=] {
      const std::string outcome = outcome_of(http::perform(outside_fetch(url, resolve)));
      return outcome + ", " + scene->asked();  // asked once the call is over
    };
  };
}

// A fetch of cover.example with `no_proxy` set to `value`, while http_proxy names a port that
// refuses every connection: only a fetch that goes direct reaches the stand-in.
EdgeCase no_proxy_case(const char* name, const char* value) {
  return {name,
          false,
          StandInAnswer::text("proxied", 200, "image/jpeg"),
          true,
          [value](const std::string& server) -> MeasuredCall {
            ::setenv("http_proxy", "http://127.0.0.1:9", 1);
            ::setenv("no_proxy", value, 1);
            const std::string port = server.substr(server.rfind(':') + 1);
            return [port] {
              // The stand-in plays the API server, whose loopback address the rule allows.
              const std::string url = "http://cover.example:" + port;
              return outcome_of(http::perform(outside_fetch(url + "/c.jpg", {"cover.example:" + port + ":127.0.0.1"},
                                                            {QString::fromStdString(url)})));
            };
          },
          "HTTP 200, asked 1: GET /c.jpg",
          4.0,
          16.0};
}

// The descriptors this process holds open.
std::size_t open_descriptors() {
  return std::size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// A private network whose name server rebinds rebind.example (PUBLIC for the client's lookup,
// 127.0.0.1 for every later one) and whose loopback holds an inside stand-in, with a forward
// proxy that looks names up itself; a cover-like fetch, or the downloader's transfer of a song,
// of rebind.example at the inside stand-in's port through that proxy.
EdgeCase rebinding_case(const char* name, bool tunnels, bool song, std::string outcome) {
  return {
      name,
      true,
      std::nullopt,
      false,
      [tunnels, song](const std::string&) -> MeasuredCall {
        enter_private_network("timeout:1 attempts:1");
        auto scene = std::make_shared<ServerProcess>([tunnels] {
          auto dns = std::make_shared<RebindingNameServer>(PUBLIC);
          auto inside = std::make_shared<HttpStandIn>();
          answer_everything(*inside, StandInAnswer::text(generated_mp3(4096), 200, "audio/mpeg"));
          ProxyStandIn::Options o;
          o.tunnels = tunnels;
          auto proxy = std::make_shared<ProxyStandIn>(o);
          return Served{proxy->url() + " " + std::to_string(inside->port()),
                        [d = dns.get(), i = inside.get(), p = proxy.get()] {
                          return "proxy asked: " + p->asked() + ", inside " + requests_of(*i) +
                                 ", the name looked up " + std::to_string(d->asked()) + " time(s)";
                        },
                        std::make_shared<std::tuple<std::shared_ptr<RebindingNameServer>, std::shared_ptr<HttpStandIn>,
                                                    std::shared_ptr<ProxyStandIn>>>(dns, inside, proxy)};
        });
        const std::string& where = scene->where();
        ::setenv("http_proxy", where.substr(0, where.find(' ')).c_str(), 1);
        const std::string port = where.substr(where.find(' ') + 1);
        const std::string url = "http://rebind.example:" + port + (song ? "/a.mp3" : "/c.jpg");
        std::filesystem::create_directories(paths::data_dir() / "dl");
        auto d = std::make_shared<application::TrackDownloader>(QStringLiteral("http://127.0.0.1:9"), std::nullopt,
                                                                paths::data_dir() / "dl", downloader_options());
        return [scene, d, song, url, port] {
          const std::string got =
              song ? domain::to_text(d->_transfer({.url = QString::fromStdString(url), .ext = QStringLiteral("mp3")},
                                                  paths::data_dir() / "dl" / "a.mp3.part")
                                         .code)
                         .toStdString()
                   : outcome_of(http::perform(outside_fetch(url)));
          return without_port(got + ", " + scene->asked(), port);
        };
      },
      std::move(outcome),
      TIMEOUT_S + 1,
      16.0};
}

// A song whose server sends 4 bytes every half second: above any floor of one byte a second,
// far below the downloader's, and never silent long enough for the read time-out.
StandInAnswer trickled_song() {
  StandInAnswer a = StandInAnswer::text(generated_mp3(64 << 10), 200, "audio/mpeg");
  a.chunk_bytes = 4;
  a.chunk_delay_s = 0.5;
  return a;
}

}  // namespace

const std::vector<EdgeCase>& edge_cases() {
  static const StandInAnswer proxied = StandInAnswer::text("proxied", 200, "image/jpeg");
  static const std::vector<EdgeCase> cases = {
      {"proxy: an internal target is refused before the proxy is asked", false, proxied, true,
       through_proxy("http_proxy", "http://cover.example/c.jpg", {"cover.example:80:127.0.0.1"}),
       "AddressRefused, asked 0", 4.0, 16.0},
      {"proxy: a public target goes through a proxy on this machine", false, std::nullopt, false,
       behind_proxy(proxied, true, "http://cover.example/c.jpg", {std::string("cover.example:80:") + PUBLIC}),
       "HTTP 200, proxy asked: CONNECT 203.0.113.7:80, target asked 1: GET /c.jpg", 4.0, 16.0},
      {"proxy: every hop is judged, a redirect to an internal name too", false, std::nullopt, false,
       behind_proxy(StandInAnswer::redirect(302, "http://inside.example/x"), true, "http://cover.example/c.jpg",
                    {std::string("cover.example:80:") + PUBLIC, "inside.example:80:127.0.0.1"}),
       "AddressRefused, proxy asked: CONNECT 203.0.113.7:80, target asked 1: GET /c.jpg", 4.0, 16.0},
      no_proxy_case("proxy: a name in no_proxy goes direct, to the address judged", "cover.example"),
      {"proxy: an https target is tunnelled to the address judged, not to its name", false,
       StandInAnswer::text("no", 403), true,
       through_proxy("https_proxy", "https://cover.example/c.jpg", {"cover.example:443:203.0.113.7"}),
       "Network, asked 1: CONNECT 203.0.113.7:443", 4.0, 16.0},
      {"proxy: a name whose lookup never answers", true, std::nullopt, false,
       [](const std::string&) -> MeasuredCall {
         enter_silent_dns_namespace();
         ::setenv("http_proxy", "http://127.0.0.1:9", 1);
         return [] { return outcome_of(http::perform(outside_fetch("http://silent.example/c.jpg"))); };
       },
       "ConnectTimeout", TIMEOUT_S + 1, 16.0},

      // https and forward proxies, rebinding names, no_proxy, the low-speed floor.
      {"proxy: plain http through a proxy without tunnels names the address judged, the name only in Host", false,
       std::nullopt, false,
       behind_proxy(proxied, false, "http://cover.example/c.jpg", {std::string("cover.example:80:") + PUBLIC}),
       "HTTP 200, proxy asked: CONNECT 203.0.113.7:80; GET http://203.0.113.7/c.jpg (Host cover.example), target "
       "asked 1: GET /c.jpg",
       4.0, 16.0},
      {"https proxy: a cover is read from the target's answer, not the tunnel's", false, std::nullopt, false,
       [](const std::string&) -> MeasuredCall {
         auto png = std::make_shared<const std::string>(tiny_png());
         auto scene =
             std::make_shared<BehindProxy>("https_proxy", StandInAnswer::text(*png, 200, "image/png"), true, true);
         return [scene, png] {
           application::covers::FetchOptions o;
           o.timeout = TIMEOUT_S;
           o.opener = scene->fetch("cover.example");
           std::string got;
           try {
             got = application::covers::fetch_cover(QStringLiteral("https://cover.example/c.png"), o) == *png
                       ? "the picture"
                       : "other bytes";
           } catch (const application::covers::CoverFetchError& e) {
             got = std::string("refused: ") + e.what();
           }
           return got + ", " + scene->asked();
         };
       },
       "the picture, proxy asked: CONNECT 203.0.113.7:443, target asked 1: GET /c.png", 4.0, 16.0},
      {"https proxy: 120 songs under a limit of 64 descriptors", false, std::nullopt, false,
       [](const std::string&) -> MeasuredCall {
         auto scene = std::make_shared<BehindProxy>(
             "https_proxy", StandInAnswer::text(generated_mp3(16 << 10), 200, "audio/mpeg"), true, true);
         std::filesystem::create_directories(paths::data_dir() / "dl");
         application::TrackDownloaderOptions o = downloader_options();
         o.fetch = scene->fetch("cdn.example");
         auto d = std::make_shared<application::TrackDownloader>(QStringLiteral("http://127.0.0.1:9"), std::nullopt,
                                                                 paths::data_dir() / "dl", o);
         rlimit limit{};
         ::getrlimit(RLIMIT_NOFILE, &limit);
         limit.rlim_cur = 64;
         if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("RLIMIT_NOFILE 64");
         return [scene, d] {
           constexpr int SONGS = 120;
           int done = 0;
           std::string first_failure;
           std::size_t after_first = 0;
           for (int i = 1; i <= SONGS; ++i) {
             const pp::TrackMeta track{.id = QString::number(i), .title = QStringLiteral("歌 %1").arg(i)};
             const pp::PlaybackSource source{.url = QStringLiteral("https://cdn.example/%1.mp3").arg(i),
                                             .ext = QStringLiteral("mp3")};
             const application::TrackDownload r = d->_transfer_with_policy(track, source);
             if (r.ok) ++done;
             if (!r.ok && first_failure.empty())
               first_failure = " (the first failure " + r.code.toStdString() + ": " + r.detail.toStdString() + ")";
             if (i == 1) after_first = open_descriptors();
           }
           const long kept = long(open_descriptors()) - long(after_first);
           return std::to_string(done) + " of " + std::to_string(SONGS) + " downloaded" + first_failure +
                  ", descriptors kept: " + std::to_string(kept);
         };
       },
       "120 of 120 downloaded, descriptors kept: 0", 30.0, 32.0},
      no_proxy_case("proxy: no_proxy=* sends every host direct", "*"),
      rebinding_case("proxy: a rebinding name through a forward proxy reaches nothing inside", true, false,
                     "Network, proxy asked: CONNECT 203.0.113.7:<port>, inside asked 0, the name looked up 1 time(s)"),
      rebinding_case("proxy: a rebinding name through a forward proxy without tunnels reaches nothing inside", false,
                     false,
                     "HTTP 502, proxy asked: CONNECT 203.0.113.7:<port>; GET http://203.0.113.7:<port>/c.jpg (Host "
                     "rebind.example:<port>), inside asked 0, the name looked up 1 time(s)"),
      rebinding_case("proxy: a song of a rebinding name through a forward proxy without tunnels reaches nothing inside",
                     false, true,
                     "HTTP_ERROR, proxy asked: CONNECT 203.0.113.7:<port>; GET http://203.0.113.7:<port>/a.mp3 (Host "
                     "rebind.example:<port>), inside asked 0, the name looked up 1 time(s)"),
      {"a song trickling 8 bytes a second is cut by the downloader's low-speed floor", false, trickled_song(), false,
       [](const std::string& api) -> MeasuredCall {
         std::filesystem::create_directories(paths::data_dir() / "dl");
         // The stand-in plays the API server, whose loopback address the rule allows.
         auto d = std::make_shared<application::TrackDownloader>(QString::fromStdString(api), std::nullopt,
                                                                 paths::data_dir() / "dl", downloader_options());
         return [d, api] {
           const application::Transfer t =
               d->_transfer({.url = QString::fromStdString(api + "/a.mp3"), .ext = QStringLiteral("mp3")},
                            paths::data_dir() / "dl" / "a.mp3.part");
           return domain::to_text(t.code).toStdString();
         };
       },
       "TIMEOUT", TIMEOUT_S + 2, 16.0},

      {"a name whose lookup never answers: one request", true, std::nullopt, false,
       [](const std::string&) -> MeasuredCall {
         enter_silent_dns_namespace();
         return [] {
           http::Request r;
           r.url = "http://silent.example/c.jpg";
           r.connect_timeout_s = TIMEOUT_S;
           r.read_timeout_s = TIMEOUT_S;
           return outcome_of(http::perform(r));
         };
       },
       "ConnectTimeout", TIMEOUT_S + 1, 16.0},
      {"a name whose lookup never answers: the downloader's three attempts", true, std::nullopt, false,
       [](const std::string&) -> MeasuredCall {
         enter_silent_dns_namespace();
         return [] {
           application::TrackDownloader d(QStringLiteral("http://127.0.0.1:9"), std::nullopt, paths::data_dir() / "dl",
                                          downloader_options());
           const pp::PlaybackSource silent{.url = QStringLiteral("http://silent.example/a.mp3"),
                                           .ext = QStringLiteral("mp3")};
           return d._transfer_with_policy(one_track(), silent).code.toStdString();
         };
       },
       "TIMEOUT", 3 * (TIMEOUT_S + 1), 16.0},
      // Members of 11 bytes each, held at some 12 times their bytes: a flood, not an answer.
      {"10^5 short keys in one object", false, std::nullopt, false,
       [](const std::string&) { return parse_of(std::make_shared<const std::string>(many_keys(100000))); }, "refused",
       10.0, 24.0},
      {"10^6 keys in one object", false, std::nullopt, false,
       [](const std::string&) { return parse_of(std::make_shared<const std::string>(many_keys(1000000))); }, "refused",
       10.0, 64.0},
      {"8 MiB of empty objects in a NetEase playlist page", false,
       StandInAnswer::json(flood(R"({"code":200,"playlist":)", "{}", "}", http::DEFAULT_MAX_BYTES)), false,
       [](const std::string& api) -> MeasuredCall {
         return [api] {
           auto p = api_provider<pp::NeteaseProvider, pp::netease::NeteaseOptions>("netease", api, TIMEOUT_S);
           return std::to_string(p.list_playlists(0, 50).size()) + " playlists";
         };
       },
       // The parse may hold eight times the answer, itself included; the client's buffer of the
       // answer (up to twice its bytes) comes on top. The refusal names the bound it passed.
       "threw: api-enhanced 的响应过大：8388607 字节的响应解析时要用的内存超过 65 MiB 上限", 10.0, 96.0},
      {"8 MiB of empty arrays", false, std::nullopt, false,
       [](const std::string&) {
         return parse_of(std::make_shared<const std::string>(flood("", "[]", "", http::DEFAULT_MAX_BYTES)));
       },
       "refused", 10.0, 96.0},
      {"8 MiB of zeros", false, std::nullopt, false,
       [](const std::string&) {
         return parse_of(std::make_shared<const std::string>(flood("", "0", "", http::DEFAULT_MAX_BYTES)));
       },
       "refused", 10.0, 96.0},
      {"direction controls in a title reach the log file escaped", false,
       StandInAnswer::json(platform_readers()[0].page(R"(歌单\u202e\u2066\u200f\u061c)")), false,
       [](const std::string& api) -> MeasuredCall {
         const std::filesystem::path logs = paths::data_dir() / "logs";
         std::filesystem::create_directories(logs);
         return [api, logs] {
           auto file = std::make_shared<RotatingFileHandler>(logs);
           add_handler(file);
           get_log("hostile").warning("读取: %s", platform_readers()[0].read(api, TIMEOUT_S));
           remove_handler(file);
           file->close();
           const std::string text = fs::read_file(file->path());
           const std::size_t at = text.find("] ");
           return at == std::string::npos ? "nothing logged" : text.substr(at + 2);
         };
       },
       "读取: 歌单\\u202e\\u2066\\u200f\\u061c\n", 3.0, 16.0},
      bit_rate_case("a bit rate of 1e300 is the highest level", "1e300"),
      bit_rate_case("a bit rate of 10^19 is the highest level", "10000000000000000000"),
  };
  return cases;
}

ChildCall run_edge_case(const EdgeCase& c) {
  std::optional<ServerProcess> server;
  if (c.served || c.scripted)
    server.emplace([&c] {
      auto stand_in = std::make_shared<HttpStandIn>();
      if (c.served) answer_everything(*stand_in, *c.served);
      if (c.scripted) c.scripted(*stand_in);
      return Served{stand_in->base_url(), [s = stand_in.get()] { return requests_of(*s); }, stand_in};
    });
  const std::string url = server ? server->where() : std::string();
  ChildCall call = run_in_child([&] { return c.prepare(url); });
  if (call.reported && c.shows_asked) call.outcome += ", " + server->asked();
  return call;
}

// ---------------------------------------------------------------------------------------------
// What the JSON reader holds: chosen keys, real answers at their caps, pages that are no answer,
// long texts.

namespace {

constexpr std::size_t MIB = std::size_t{1} << 20;

pp::XiaoyuzhouProvider xiaoyuzhou_provider(const std::string& base) {
  save_login(QStringLiteral("xiaoyuzhou"), QStringLiteral("acc"));
  pp::xiaoyuzhou::XiaoyuzhouOptions o;
  o.timeout = TIMEOUT_S;
  o.auth_base_url = QString::fromStdString(base);
  return pp::XiaoyuzhouProvider(QString::fromStdString(base), store(), o);
}

template <class Provider, class Options>
std::function<MeasuredCall(const std::string&)> tracks_read(const char* platform, int limit) {
  return [platform, limit](const std::string& api) -> MeasuredCall {
    return [platform, limit, api] {
      auto p = api_provider<Provider, Options>(platform, api, TIMEOUT_S);
      return std::to_string(p.list_tracks(QStringLiteral("8"), 0, limit).size()) + " tracks";
    };
  };
}

std::function<MeasuredCall(const std::string&)> episodes_read() {
  return [](const std::string& api) -> MeasuredCall {
    return [api] {
      auto p = xiaoyuzhou_provider(api);
      const auto episodes = p.all_tracks(QStringLiteral("p"), 100);
      std::size_t longest = 0;
      for (const auto& e : episodes) longest = std::max<std::size_t>(longest, std::size_t(e.title.size()));
      return std::to_string(episodes.size()) + " episodes" +
             (longest > 1000 ? ", a title of " + std::to_string(longest) + " characters" : std::string());
    };
  };
}

// Episode pages of `per_page` with show notes of `notes_bytes`, `pages` of them, the last without
// a continuation; page `broken` (from 1) is `instead`.
std::function<void(HttpStandIn&)> episode_pages(int per_page, int pages, std::size_t notes_bytes, int broken = 0,
                                                std::function<StandInAnswer()> instead = {}) {
  return [=](HttpStandIn& server) {
    auto served = std::make_shared<std::atomic<int>>(0);
    server.handle("/v1/episode/list", [=](const RecordedRequest&) {
      const int page = ++*served;
      if (page == broken) return instead();
      return StandInAnswer::json(
          test::xiaoyuzhou_episodes_answer((page - 1) * per_page, per_page, page >= pages, notes_bytes));
    });
  };
}

int netease_songs_at_cap() { return test::netease_songs_within(http::DEFAULT_MAX_BYTES - 4096); }

// The share import's read of a playlist's detail, told by `tell` from its "playlist".
std::function<MeasuredCall(const std::string&)> shared_detail(std::function<std::string(const Json&)> tell) {
  return [tell](const std::string& api) -> MeasuredCall {
    return [tell, api] {
      const Json answer = application::playlist_share::_get_json(
          QString::fromStdString(api), QStringLiteral("/playlist/detail"), {{QStringLiteral("id"), "42"}}, TIMEOUT_S);
      return tell(answer.at("playlist"));
    };
  };
}

// Every path answered with the body `make` gives, made in the stand-in's process when the row
// runs (the bodies are megabytes: no test program builds them before it needs them).
std::function<void(HttpStandIn&)> serving(std::function<std::string()> make) {
  return [make](HttpStandIn& server) { answer_everything(server, StandInAnswer::json(make())); };
}

}  // namespace

// A call may grow by the parse's bound (eight times the answer, itself included), the client's
// buffer of the answer and what the reader copies out of it: about ten times the answer at most.
// The large answers take half a second or so; their time bounds leave room for an unoptimised
// build with sanitizers.
const std::vector<EdgeCase>& json_answer_cases() {
  static const std::vector<EdgeCase> cases = {
      {"10^5 keys chosen against the index's hash, in a NetEase page", false, std::nullopt, false,
       tracks_read<pp::NeteaseProvider, pp::netease::NeteaseOptions>("netease", 100), "1 tracks", 6.0, 48.0,
       [](HttpStandIn& server) {
         // The keys a fixed hash would pile into one run of the table a 10^5-member object gets,
         // as long as member names of a real answer (3.5 MB in all).
         std::string keys =
             object_of(clustered_keys(100000, std::size_t{1} << 18, 1024, {}, "member-name-of-a-real-answer-"));
         keys.back() = ',';
         answer_everything(server, StandInAnswer::json(keys + R"("code":200,"songs":[{"id":1,"name":"歌单"}]})"));
       }},
      {"a NetEase page of songs just under the 8 MiB cap", false, std::nullopt, false,
       tracks_read<pp::NeteaseProvider, pp::netease::NeteaseOptions>("netease", netease_songs_at_cap()),
       std::to_string(netease_songs_at_cap()) + " tracks", 30.0, 112.0,
       serving([] { return test::netease_songs_answer(0, netease_songs_at_cap()); })},
      {"a shared playlist's detail with all its 10,000 tracks", false, std::nullopt, false,
       shared_detail(
           [](const Json& playlist) { return std::to_string(playlist.at("trackIds").size()) + " track ids"; }),
       "10000 track ids", 30.0, 160.0, serving([] { return test::netease_detail_answer(10000); })},
      {"5,000 QQ Music songs in one answer", false, std::nullopt, false,
       tracks_read<pp::QQMusicProvider, pp::qq::QQMusicOptions>("qq", 100), "5000 tracks", 30.0, 96.0,
       serving([] { return test::qq_songs_answer(0, 5000); })},
      {"2,000 Xiaoyuzhou episodes in one answer", false, std::nullopt, false, episodes_read(), "2000 episodes", 30.0,
       56.0, episode_pages(2000, 1, 1500)},
      {"3,000 Xiaoyuzhou episodes with long show notes, 15 a page", false, std::nullopt, false, episodes_read(),
       "3000 episodes", 60.0, 24.0, episode_pages(15, 200, 30000)},
      {"a Xiaoyuzhou page 10 that is an HTML page with status 200", false, std::nullopt, false, episodes_read(),
       "threw: 小宇宙返回的是网页而不是接口数据（网络可能被拦截，或服务正在维护）", 10.0, 16.0,
       episode_pages(15, 134, 1500, 10, [] { return StandInAnswer::html("<html><body>维护中</body></html>"); })},
      {"2,000 Xiaoyuzhou episodes in an answer cut short", false, std::nullopt, false, episodes_read(),
       "threw: 小宇宙返回的不是有效 JSON", 30.0, 64.0,
       episode_pages(2000, 1, 1500, 1,
                     [] {
                       const std::string whole = test::xiaoyuzhou_episodes_answer(0, 2000, true);
                       return StandInAnswer::json(whole.substr(0, whole.size() - 100));
                     })},
      {"a Xiaoyuzhou title of 15.9 MiB", false, std::nullopt, false, episodes_read(),
       "1 episodes, a title of 16672358 characters", 30.0, 176.0, serving([] {
         return R"({"data":[{"eid":"e1","title":")" + std::string(std::size_t(15.9 * MIB), 'a') + R"("}]})";
       })},
      {"a shared playlist's name of 31 MiB", false, std::nullopt, false, shared_detail([](const Json& playlist) {
         return "a name of " + std::to_string(playlist.at("name").get_ref<const std::string&>().size()) + " bytes";
       }),
       "a name of 32505856 bytes", 30.0, 280.0, serving([] {
         return R"({"code":200,"playlist":{"id":42,"name":")" + std::string(31 * MIB, 'a') + R"(","trackIds":[]}})";
       })},
  };
  return cases;
}

}  // namespace corvalen::test
