#pragma once
// The platforms' own addresses, in one place: their web sites (pages the window opens, the
// Referer of public requests) and the servers the program reaches directly. Tests point the
// operations that use them at loopback stand-ins through their options, never at these.
#include "providers/platform/settings.h"

#include <QString>

namespace corvalen::providers::platform {

inline const QString NETEASE_WEB_URL = QStringLiteral("https://music.163.com");
inline const QString QQ_WEB_URL = QStringLiteral("https://y.qq.com");
// QQ Music's public, anonymous web interface.
inline const QString QQ_PUBLIC_API_URL = QStringLiteral("https://c.y.qq.com");
inline const QString XIAOYUZHOU_WEB_URL = QStringLiteral("https://www.xiaoyuzhoufm.com");
// The app interface is a build setting (DEFAULT_XIAOYUZHOU_BASE_URL); the web login has its own
// interface and its own site, which the QR code request names as its origin.
inline const QString XIAOYUZHOU_AUTH_URL = QStringLiteral("https://login.xiaoyuzhoufm.com");
inline const QString XIAOYUZHOU_ACCOUNTS_ORIGIN = QStringLiteral("https://login.xiaoyuzhoufm.com");

}  // namespace corvalen::providers::platform
