/*
 * Turns raw manifest bytes into a checked record, and supplies the version order and address rule
 * used along the way. The bytes first become a JSON tree through a custom SAX handler, which
 * stores integers beyond 64 bits as binary values; the field checks and the display form both rely
 * on that convention. parse_manifest then reads the tree key by key and stops at the first broken
 * rule, so the order of its checks decides which message a user sees. Some keys are read
 * tolerantly, with defaults for empty values, while size, rollout and mandatory insist on their
 * JSON type.
 */
#include "application/updates/manifest.h"

#include "base/config_file.h"
#include "util/repr.h"
#include "util/text.h"

#include <QRegularExpression>
#include <limits>
#include <vector>

namespace corvalen::updates {
namespace {

const QRegularExpression& version_re() {
  // Minor and patch are optional, and group 4 takes the suffix after '-' or '+'. "v1.2.3-beta.1"
  // gives 1, 2, 3 and "beta.1". The Unicode option lets \d match decimal digits of other scripts,
  // which digits_value can read.
  static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral(
                                         "[vV]?(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?(?:[-+]([0-9A-Za-z.\\-]+))?")),
                                     QRegularExpression::UseUnicodePropertiesOption);
  return re;
}

const QRegularExpression& sha256_re() {
  // Lower case only, so callers must lower the text before matching.
  static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
  return re;
}

// The decimal value of a run of Unicode decimal digits; absent when it does not fit.
std::optional<std::int64_t> digits_value(const QString& digits) {
  std::int64_t value = 0;
  // Walking code points rather than UTF-16 units keeps a digit outside the basic plane in one
  // piece.
  for (char32_t c : digits.toUcs4()) {
    const int d = QChar::digitValue(c);
    if (d < 0) return std::nullopt;
    // Tests before multiplying, since signed overflow is undefined. For 9223372036854775807 the
    // last step compares 922337203685477580 with (max - 7) / 10, which is equal, so it fits; a
    // final 8 lowers the bound by one and is refused.
    if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// A too-wide integer kept as its digits (see parse_manifest_json).
bool is_wide_integer(const Json& v) { return v.is_binary(); }
std::string wide_integer_text(const Json& v) {
  const auto& bytes = v.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// The text form: a JSON text itself, any other value its display form.
QString text_form(const Json& v) { return v.is_string() ? to_qstring(v) : display_form(v); }

// The tolerant reading of a text key: empty values give the default.
QString tolerant_text(const Json& obj, const char* key, const QString& fallback = {}) {
  auto it = obj.find(key);
  // A wide integer is stored as binary and is never empty, so it skips the emptiness test and
  // yields its digits.
  if (it == obj.end() || (!it->is_binary() && json_is_empty(*it))) return fallback;
  return text_form(*it);
}

struct UrlParts {
  QString scheme, authority;
  bool has_authority = false;
};

// RFC 3986 generic split, scheme and authority only.
UrlParts split_url(const QString& url) {
  static const QRegularExpression re(QStringLiteral("^(?:([A-Za-z][A-Za-z0-9+.\\-]*):)?(//([^/?#]*))?"));
  const auto m = re.match(url);
  UrlParts parts;
  parts.scheme = m.captured(1).toLower();
  parts.has_authority = m.capturedStart(2) >= 0;
  parts.authority = m.captured(3);
  return parts;
}

// The address with any user information replaced by "***", for messages.
QString shown_url(const QString& url) {
  static const QRegularExpression re(QStringLiteral("^([A-Za-z][A-Za-z0-9+.\\-]*://)([^/?#]*)@"));
  const auto m = re.match(url);
  if (!m.hasMatch()) return url;
  return m.captured(1) + QStringLiteral("***@") + url.mid(m.capturedEnd(0));
}

// Receives parser events and builds the document tree. It stands in for the library's own builder
// only to keep the digits of integers that do not fit 64 bits. JSON text has no binary type, so a
// binary value in the tree can only be such an integer.
class SaxBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json root;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t& text) {
    // An integer that overflowed 64 bits arrives here with its digits: keep them.
    if (text.find_first_of(".eE") == string_t::npos)
      return put(Json::binary(std::vector<std::uint8_t>(text.begin(), text.end())));
    return put(Json(v));
  }
  bool string(string_t& s) { return put(Json(std::move(s))); }
  bool binary(binary_t& b) { return put(Json::binary(b)); }
  bool start_object(std::size_t) {
    Json* slot = place(Json::object());
    stack_.push_back(slot);
    return true;
  }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Json* slot = place(Json::array());
    stack_.push_back(slot);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Throwing here ends the parse at once, which is why the caller can ignore the result of
    // sax_parse.
    throw DecodeError(e.what());
  }

 private:
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  // Stores a value as the root, as a new array element or under the pending key, and returns where
  // it now lives so that a container can be pushed on the stack.
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    // A repeated key reaches the same slot, so the last value wins. The key is used up here,
    // before a nested object can overwrite key_.
    Json& slot = (*top)[key_];
    slot = std::move(v);
    return &slot;
  }
  // Open containers, outermost first, as pointers into root. Only the innermost one grows, and its
  // finished children are already popped, so a reallocation cannot leave a dangling pointer here.
  std::vector<Json*> stack_;
  string_t key_;
};

}  // namespace

QString display_form(const Json& value) {
  // Must come first, because the general path would treat the stored digits as binary data.
  if (is_wide_integer(value)) return QString::fromStdString(wide_integer_text(value));
  return repr(json_py_value(value));
}

Json parse_manifest_json(std::string_view bytes) {
  // The library would silently skip a byte order mark, so it has to be refused before parsing.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") throw DecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig)");
  if (!text::is_valid_utf8(bytes)) throw DecodeError("invalid UTF-8");
  SaxBuilder builder;
  // The final true asks for strict parsing: anything but white space after the document is an
  // error.
  Json::sax_parse(bytes, &builder, nlohmann::detail::input_format_t::json, true);
  return std::move(builder.root);
}

VersionTuple parse_version(const QString& text) {
  const auto m = version_re().match(text.trimmed());
  const auto refuse = [&] {
    return std::invalid_argument((QStringLiteral("无法解析版本号：") + repr(text)).toStdString());
  };
  if (!m.hasMatch()) throw refuse();
  // Missing parts stay 0, and the last element makes a release rank above its pre-releases.
  // "v1.4-rc1" becomes {1, 4, 0, 0} and "1.4" becomes {1, 4, 0, 1}. The suffix text itself is not
  // kept, so rc1 and rc2 compare equal.
  VersionTuple t{0, 0, 0, m.capturedLength(4) > 0 ? 0 : 1};
  for (int i = 0; i < 3; ++i) {
    if (m.capturedLength(i + 1) == 0) continue;
    const auto v = digits_value(m.captured(i + 1));
    // A number too large for 64 bits is refused like a malformed version instead of being wrapped.
    if (!v) throw refuse();
    t[i] = *v;
  }
  return t;
}

VersionTuple parse_version(const Json& value) {
  if (!value.is_string())
    throw std::invalid_argument((QStringLiteral("版本号必须是字符串：") + display_form(value)).toStdString());
  return parse_version(to_qstring(value));
}

int compare_versions(const QString& left, const QString& right) {
  const VersionTuple a = parse_version(left);
  const VersionTuple b = parse_version(right);
  // Arrays compare element by element as numbers, so 1.10.0 ranks above 1.9.0.
  return a > b ? 1 : (a < b ? -1 : 0);
}

void require_secure_url(const QString& url, bool allow_http) {
  const QString text = url.trimmed();
  if (text.isEmpty()) throw ManifestError(QStringLiteral("资源地址为空"));
  const UrlParts parts = split_url(text);
  if (!(parts.scheme == QLatin1String("https") || (allow_http && parts.scheme == QLatin1String("http"))))
    throw ManifestError(QStringLiteral("只允许 HTTPS 资源：") + repr(shown_url(url)));
  // User information ends at the last '@', so the host is what follows it even if the password
  // contains another one.
  const qsizetype at = parts.authority.lastIndexOf(QLatin1Char('@'));
  const QString userinfo = at >= 0 ? parts.authority.left(at) : QString();
  QString host = at >= 0 ? parts.authority.mid(at + 1) : parts.authority;
  if (host.startsWith(QLatin1Char('['))) {
    // An IPv6 host keeps its colons: "[::1]:8443" gives "::1". Without this branch the port rule
    // below would cut inside the address.
    host = host.mid(1, host.indexOf(QLatin1Char(']')) - 1);
  } else if (const qsizetype colon = host.lastIndexOf(QLatin1Char(':')); colon >= 0) {
    host = host.left(colon);
  }
  if (host.isEmpty()) throw ManifestError(QStringLiteral("资源地址没有主机名：") + repr(shown_url(url)));
  // A bare "@" or ":@" carries neither name nor password and is let through.
  if (!userinfo.isEmpty() && userinfo != QLatin1String(":"))
    throw ManifestError(QStringLiteral("资源地址不允许携带用户名/密码"));
}

void require_secure_url(const Json& value, bool allow_http) {
  if (!value.is_string()) throw ManifestError(QStringLiteral("资源地址为空"));
  require_secure_url(to_qstring(value), allow_http);
}

Manifest parse_manifest(const Json& payload, const ParseOptions& options) {
  if (!payload.is_object()) throw ManifestError(QStringLiteral("清单不是 JSON 对象"));
  const auto member = [&](const Json& obj, const char* key) {
    auto it = obj.find(key);
    // A missing key reads as null, so the checks below refuse it through their ordinary type
    // tests.
    return it == obj.end() ? Json(nullptr) : *it;
  };
  Manifest m;

  const Json schema = member(payload, "schema");
  // Accepts 1, 1.0 and true; a text "1" is refused.
  const bool schema_ok = (schema.is_boolean() && schema.get<bool>()) ||
                         (schema.is_number() && !schema.is_boolean() && schema.get<double>() == 1.0);
  if (!schema_ok) throw ManifestError(QStringLiteral("不支持的清单 schema：") + display_form(schema));

  const Json version = member(payload, "version");
  // A JSON number is accepted through its text form, so 2 reads as version "2"; a missing version
  // is refused by the parse below.
  m.version = text_form(version);
  try {
    parse_version(m.version);
  } catch (const std::invalid_argument&) {
    throw ManifestError(QStringLiteral("清单版本号非法：") + display_form(version));
  }

  const QString platform = tolerant_text(payload, "platform");
  // Checked only when the caller names a platform; a manifest without one then fails against any
  // non-empty name.
  if (options.platform && platform != *options.platform)
    throw ManifestError(QStringLiteral("平台不匹配：清单 ") + repr(platform) + QStringLiteral("，本机 ") +
                        repr(*options.platform));

  const Json artifact = member(payload, "artifact");
  if (!artifact.is_object()) throw ManifestError(QStringLiteral("清单缺少 artifact 对象"));
  m.artifact_url = tolerant_text(artifact, "url").trimmed();
  require_secure_url(m.artifact_url, options.allow_http);
  m.sha256 = tolerant_text(artifact, "sha256").trimmed().toLower();
  if (!sha256_re().match(m.sha256).hasMatch())
    throw ManifestError(QStringLiteral("artifact.sha256 必须是 64 位十六进制"));

  const Json size = member(artifact, "size");
  const QString bad_size = QStringLiteral("artifact.size 非法：") + display_form(size);
  // Wide integers need their own branch because is_number() is false for them. The sign picks the
  // message: negative is invalid, positive is over the limit.
  if (is_wide_integer(size)) {
    if (wide_integer_text(size).starts_with('-')) throw ManifestError(bad_size);
    throw ManifestError(QStringLiteral("artifact.size 超出限制"));
  }
  // The parser delivers non-negative integers as unsigned; the signed branch serves trees built in
  // code. Fractions and texts are refused, even 1024.0.
  if (size.is_number_unsigned()) {
    m.size = size.get<std::uint64_t>();
  } else if (size.is_number_integer() && size.get<std::int64_t>() > 0) {
    m.size = static_cast<std::uint64_t>(size.get<std::int64_t>());
  } else {
    throw ManifestError(bad_size);
  }
  // Zero gets through the unsigned branch and is stopped here.
  if (m.size < 1) throw ManifestError(bad_size);
  if (m.size > DOWNLOAD_LIMIT) throw ManifestError(QStringLiteral("artifact.size 超出限制"));

  if (auto it = payload.find("rollout"); it != payload.end()) {
    const Json& r = *it;
    if (is_wide_integer(r)) {
      // Converted so that a 25-digit integer fails the range check below, not the type check.
      m.rollout = std::stod(wide_integer_text(r));
    } else if (r.is_number() && !r.is_boolean()) {
      m.rollout = r.get<double>();
    } else {
      throw ManifestError(QStringLiteral("rollout 非法：") + display_form(r));
    }
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(m.rollout >= 0.0 && m.rollout <= 1.0))
      throw ManifestError(QStringLiteral("rollout 必须在 0..1：") + float_str(m.rollout));
  }

  m.min_version = tolerant_text(payload, "min_version", QStringLiteral("0.0.0"));
  try {
    parse_version(m.min_version);
  } catch (const std::invalid_argument&) {
    throw ManifestError(QStringLiteral("min_version 非法：") + repr(m.min_version));
  }

  m.notes_url = tolerant_text(payload, "notes_url").trimmed();
  if (!m.notes_url.isEmpty()) require_secure_url(m.notes_url, options.allow_http);

  if (auto it = payload.find("mandatory"); it != payload.end()) {
    // No conversion is made: 1, "true" and an explicit null are refused, while an absent key
    // leaves false.
    if (!it->is_boolean()) throw ManifestError(QStringLiteral("mandatory 必须是布尔值"));
    m.mandatory = it->get<bool>();
  }

  m.platform = !platform.isEmpty() ? platform : options.platform.value_or(QString());
  // Accepted spellings such as true or 1.0 are recorded as the plain number.
  m.schema = SCHEMA_VERSION;
  m.channel = tolerant_text(payload, "channel", QStringLiteral("stable"));
  m.released_at = tolerant_text(payload, "released_at");
  m.notes = tolerant_text(payload, "notes");
  return m;
}

// Writes the same key layout parse_manifest reads, with address, digest and size nested under
// "artifact", so a parsed manifest can be read back under the same options.
Json Manifest::to_dict() const {
  Json j = Json::object();
  j["schema"] = schema;
  j["version"] = to_json(version);
  j["channel"] = to_json(channel);
  j["platform"] = to_json(platform);
  j["released_at"] = to_json(released_at);
  j["min_version"] = to_json(min_version);
  j["rollout"] = rollout;
  j["mandatory"] = mandatory;
  j["notes"] = to_json(notes);
  j["notes_url"] = to_json(notes_url);
  Json a = Json::object();
  a["url"] = to_json(artifact_url);
  a["sha256"] = to_json(sha256);
  a["size"] = size;
  j["artifact"] = std::move(a);
  return j;
}

}  // namespace corvalen::updates
