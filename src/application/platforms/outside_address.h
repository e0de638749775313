#pragma once
// The rule of every fetch whose address comes from outside (a cover, a play address, and each of
// their redirects): http and https only, and no loopback, private, link-local, multicast or
// unspecified address at any hop. It judges the address actually connected to, after the name
// lookup, so a name that resolves to 127.0.0.1 is refused like 127.0.0.1 itself. The configured
// local API servers are the one exception: their addresses are loopback by design.
#include "providers/http_client.h"

#include <QString>
#include <string>
#include <utility>
#include <vector>

namespace corvalen::application {

// The reason a refused address gives.
inline const QString INTERNAL_ADDRESS_REFUSED = QStringLiteral("拒绝访问内网地址");

// Private (RFC 1918, unique local, shared), loopback, link-local, multicast, unspecified or
// otherwise not a public unicast address; IPv6 forms that carry an IPv4 address (mapped,
// translated, compatible, NAT64, 6to4) are judged by it, and the local-use NAT64 prefix is
// internal; a text that is no address counts as internal.
bool is_internal_address(const std::string& ip);

// (lower-case host, port) of the local API servers the settings name (NetEase and QQ Music).
std::vector<std::pair<QString, int>> local_api_endpoints();

// Puts the rule on `request`: an address rule that refuses internal addresses unless the hop
// goes to a local API server (those of the settings and `also_allowed`), kept current by the
// redirect rule, which wraps the one the request already has (that one decides first). Redirects
// are followed one hop at a time by the client; a refused address ends the call with
// http::ErrorKind::AddressRefused.
void guard_outside_address(http::Request& request, const std::vector<QString>& also_allowed = {});

}  // namespace corvalen::application
