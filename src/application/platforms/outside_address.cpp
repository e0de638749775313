#include "application/platforms/outside_address.h"

#include "providers/platform/settings.h"

#include <arpa/inet.h>

#include <QUrl>
#include <algorithm>
#include <memory>

namespace corvalen::application {

namespace {

// (lower-case host, port) of an http(s) address; an empty host when it has none.
std::pair<QString, int> endpoint_of(const QString& url) {
  const QUrl u(url);
  const QString scheme = u.scheme().toLower();
  const int port = u.port(scheme == QLatin1String("https") ? 443 : 80);
  return {u.host().toLower(), port};
}

struct HopState {
  std::vector<std::pair<QString, int>> allowed;
  bool to_api = false;

  bool is_api(const std::string& url) const {
    const auto endpoint = endpoint_of(QString::fromStdString(url));
    return !endpoint.first.isEmpty() && std::find(allowed.begin(), allowed.end(), endpoint) != allowed.end();
  }
};

}  // namespace

bool is_internal_address(const std::string& ip) {
  unsigned char v6[16] = {};
  in_addr v4{};
  const auto internal_v4 = [](const unsigned char* a) {
    return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) ||
           (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 100 && (a[1] & 0xC0) == 64) || a[0] >= 224;
  };
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) return internal_v4(reinterpret_cast<const unsigned char*>(&v4));
  if (::inet_pton(AF_INET6, ip.c_str(), v6) != 1) return true;  // not an address we can judge
  // Forms that carry an IPv4 address and reach it: judged by that address. IPv4-mapped
  // ::ffff:a.b.c.d, IPv4-translated ::ffff:0:a.b.c.d, IPv4-compatible ::a.b.c.d (:: and ::1
  // among them), the NAT64 prefix 64:ff9b::/96 and 6to4 2002:a.b.c.d::/48.
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const unsigned char translated[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0};
  static const unsigned char compatible[12] = {};
  static const unsigned char nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const unsigned char* prefix : {mapped, translated, compatible, nat64})
    if (std::equal(prefix, prefix + 12, v6)) return internal_v4(v6 + 12);
  if (v6[0] == 0x20 && v6[1] == 0x02) return internal_v4(v6 + 2);
  // The local-use NAT64 prefix 64:ff9b:1::/48 translates inside one network only.
  if (v6[0] == 0 && v6[1] == 0x64 && v6[2] == 0xFF && v6[3] == 0x9B && v6[4] == 0 && v6[5] == 1) return true;
  if ((v6[0] & 0xFE) == 0xFC) return true;                   // fc00::/7 unique local
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return true;  // fe80::/10 link-local
  if (v6[0] == 0xFF) return true;                            // multicast
  return false;
}

std::vector<std::pair<QString, int>> local_api_endpoints() {
  std::vector<std::pair<QString, int>> out;
  for (const char* platform : {"netease", "qq"}) {
    try {
      out.push_back(endpoint_of(providers::platform::load_base_url(std::nullopt, QString::fromLatin1(platform))));
    } catch (const std::exception&) {
      // An unreadable setting names no server: nothing more is allowed.
    }
  }
  return out;
}

void guard_outside_address(http::Request& request, const std::vector<QString>& also_allowed) {
  auto state = std::make_shared<HopState>();
  state->allowed = local_api_endpoints();
  for (const QString& url : also_allowed)
    if (const auto endpoint = endpoint_of(url); !endpoint.first.isEmpty()) state->allowed.push_back(endpoint);
  state->to_api = state->is_api(request.url);
  request.redirect_rule =
      [state, inner = std::move(request.redirect_rule)](const http::Redirect& hop) -> std::optional<std::string> {
    if (inner)
      if (std::optional<std::string> refusal = inner(hop)) return refusal;
    state->to_api = state->is_api(hop.to);
    return std::nullopt;
  };
  request.address_rule = [state](const std::string& ip) { return state->to_api || !is_internal_address(ip); };
}

}  // namespace corvalen::application
