#pragma once
// Masks credentials in every text meant for a person or a file: log lines, status texts,
// dialogs and the texts carried by exceptions. A secret is always replaced whole by MASK, so
// no prefix, suffix or length of it survives.
#include "util/repr.h"

#include <QSet>
#include <QString>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>

namespace corvalen::providers::platform {

inline const QString MASK = QStringLiteral("***");

// Lower-case key names whose values are secrets. A key is sensitive when its lower-cased form
// is one of these, or ends in "-" or "_" followed by one of these ("x-access-token", "__csrf").
inline const QSet<QString> SENSITIVE_KEYS = {
    QStringLiteral("cookie"),        QStringLiteral("cookies"),      QStringLiteral("set-cookie"),
    QStringLiteral("authorization"), QStringLiteral("auth"),         QStringLiteral("code"),
    QStringLiteral("ticket"),        QStringLiteral("secret"),       QStringLiteral("client_secret"),
    QStringLiteral("token"),         QStringLiteral("access_token"), QStringLiteral("refresh_token"),
    QStringLiteral("id_token"),      QStringLiteral("session"),      QStringLiteral("session_id"),
    QStringLiteral("sessionid"),     QStringLiteral("sess"),         QStringLiteral("csrf"),
    QStringLiteral("csrf_token"),    QStringLiteral("password"),     QStringLiteral("passwd"),
    QStringLiteral("api_key"),       QStringLiteral("apikey"),
};

bool is_sensitive_key(const QString& key);

// MASK for a non-empty value, the empty text for an empty or absent one.
QString mask_secret(const std::optional<QString>& value);
inline QString mask_secret(const char* value) { return mask_secret(std::optional<QString>(QString::fromUtf8(value))); }

// Free text with cookie header lines, Bearer/Basic credentials and sensitive key=value pairs
// masked. Any value is accepted: absent gives "", numbers their digits, exceptions their message.
QString redact(const QString& text);
inline QString redact(const char* text) { return redact(QString::fromUtf8(text ? text : "")); }
inline QString redact(const std::string& text) { return redact(QString::fromStdString(text)); }
inline QString redact(const std::optional<QString>& text) { return redact(text.value_or(QString())); }
inline QString redact(std::nullopt_t) { return QString(); }
QString redact(const std::exception& e);
QString redact(const PyValue& value);
template <class T>
requires std::is_arithmetic_v<T> QString redact(T value) { return redact(PyValue(value)); }

// A web address with the password of its user information, the values of sensitive query keys
// and credentials in the fragment masked; scheme (lower-cased), host, port and path unchanged.
// An address that cannot be split is redacted as free text. Never throws.
QString redact_url(const QString& url);
inline QString redact_url(const std::optional<QString>& url) { return redact_url(url.value_or(QString())); }
inline QString redact_url(const char* url) { return redact_url(QString::fromUtf8(url ? url : "")); }

// An address split by the generic syntax, in the tolerant manner of web browsers: leading
// controls and blanks dropped, tabs and line breaks removed, the scheme lower-cased.
struct UrlParts {
  QString scheme;
  bool has_authority = false;  // "//" followed
  QString authority;
  QString path;
  QString query;
  QString fragment;
};
// Throws std::invalid_argument for an address that cannot be split (unbalanced brackets, an
// invalid bracketed host, characters that normalise to a delimiter in the authority).
UrlParts split_url(const QString& url);

}  // namespace corvalen::providers::platform
