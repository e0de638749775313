#include "util/json.h"

#include "util/errors.h"
#include "util/repr.h"
#include "util/text.h"

#include <cmath>
#include <cstdio>
#include <type_traits>

namespace corvalen {
namespace {

// The escapes of one run of code units (UTF-16 units or UTF-8 bytes): the short forms, \uXXXX for
// control characters and for units above `highest_plain`, everything else as it is.
template <class Units>
void escape_units(std::string& out, const Units& units, unsigned highest_plain) {
  for (const auto unit : units) {
    const unsigned c = static_cast<std::make_unsigned_t<std::remove_cv_t<decltype(unit)>>>(unit);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c > highest_plain) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

void dump_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out.push_back('"');
  if (ensure_ascii)
    escape_units(out, QString::fromStdString(s).toStdU16String(), 0x7E);
  else
    escape_units(out, s, 0xFF);
  out.push_back('"');
}

void dump_value(std::string& out, const Json& v, const JsonDumpOptions& o, int depth) {
  const bool pretty = o.indent >= 0;
  auto newline_indent = [&](int d) {
    out += o.newline;
    out.append(static_cast<size_t>(o.indent * d), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<long long>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d > 0 ? "Infinity" : "-Infinity";
      else
        out += float_str(d).toStdString();
      break;
    }
    case Json::value_t::string: dump_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); break;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += pretty ? "," : ", ";
        first = false;
        if (pretty) newline_indent(depth + 1);
        dump_value(out, item, o, depth + 1);
      }
      if (pretty) newline_indent(depth);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += pretty ? "," : ", ";
        first = false;
        if (pretty) newline_indent(depth + 1);
        dump_string(out, it.key(), o.ensure_ascii);
        out += ": ";
        dump_value(out, it.value(), o, depth + 1);
      }
      if (pretty) newline_indent(depth);
      out.push_back('}');
      break;
    }
    default: out += "null"; break;
  }
}

}  // namespace

std::string dump_json(const Json& value, const JsonDumpOptions& options) {
  std::string out;
  dump_value(out, value, options, 0);
  return out;
}

namespace {

template <class J>
J strict_parse(std::string_view bytes) {
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
    throw DecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig)");
  if (!text::is_valid_utf8(bytes)) throw DecodeError("invalid UTF-8");
  try {
    return J::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    throw DecodeError(e.what());
  }
}

}  // namespace

Json parse_json(std::string_view bytes) { return strict_parse<Json>(bytes); }

nlohmann::json parse_unordered_json(std::string_view bytes) { return strict_parse<nlohmann::json>(bytes); }

std::optional<Json> try_parse_json(std::string_view bytes, QString* error) {
  try {
    return parse_json(bytes);
  } catch (const DecodeError& e) {
    if (error) *error = QString::fromUtf8(e.what());
    return std::nullopt;
  }
}

QString json_text_form(const Json& v) {
  if (json_is_empty(v)) return {};
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_boolean()) return QStringLiteral("True");
  if (v.is_number_unsigned()) return QString::number(v.get<unsigned long long>());
  if (v.is_number_integer()) return QString::number(v.get<long long>());
  if (v.is_number_float()) return float_str(v.get<double>());
  return QString::fromStdString(dump_json(v, {.indent = -1}));
}

QString json_text(const Json& obj, const char* key, const QString& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return QString::fromStdString(it->get<std::string>());
}

long long json_int(const Json& obj, const char* key, long long fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return fallback;
  return it->get<long long>();
}

bool json_bool(const Json& obj, const char* key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

}  // namespace corvalen
