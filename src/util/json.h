#pragma once
// JSON on nlohmann's ordered_json (members keep their order). dump_json writes the layout
// Python's json.dumps gives: with an indent, items on their own lines and ": " after keys;
// without one (indent < 0), ", " and ": " separators on one line.
#include <nlohmann/json.hpp>

#include <QString>
#include <optional>
#include <string>
#include <string_view>

namespace corvalen {

using Json = nlohmann::ordered_json;

struct JsonDumpOptions {
  int indent = 2;              // < 0: one line
  bool ensure_ascii = false;   // true: non-ASCII as \uXXXX escapes
  const char* newline = "\n";  // "\r\n" for layouts that fix CR LF
};

std::string dump_json(const Json& value, const JsonDumpOptions& options = {});

// Strict parse of UTF-8 bytes: a byte-order mark, invalid UTF-8 or invalid JSON throws
// DecodeError with a readable reason.
Json parse_json(std::string_view bytes);
// The same without throwing; `error` gets the reason.
std::optional<Json> try_parse_json(std::string_view bytes, QString* error = nullptr);
// As strict as parse_json, but into unordered objects: large files (device manifests) whose member
// order does not matter parse in O(n log n) instead of O(n^2).
nlohmann::json parse_unordered_json(std::string_view bytes);

// Tolerant accessors for stored files: the member when it has the wanted type, else the fallback.
QString json_text(const Json& obj, const char* key, const QString& fallback = {});
long long json_int(const Json& obj, const char* key, long long fallback = 0);
bool json_bool(const Json& obj, const char* key, bool fallback = false);

// Whether a stored value counts as empty the way the stored files were always read: null, false,
// zero, "", [] and {} are empty. Works on ordered and unordered documents alike.
template <class J>
bool json_is_empty(const J& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.template get<bool>();
  if (v.is_number_integer()) return v.template get<long long>() == 0;
  if (v.is_number_unsigned()) return v.template get<unsigned long long>() == 0;
  if (v.is_number_float()) return v.template get<double>() == 0.0;
  // nlohmann's empty() is false for every string, so a string is asked for its own length.
  if (v.is_string()) return v.template get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return true;
}

// A stored value as text: "" when it is empty (json_is_empty), texts as they are, true as "True",
// numbers in decimal, other shapes as one-line JSON.
QString json_text_form(const Json& v);

inline Json to_json(const QString& s) { return Json(s.toStdString()); }
inline QString to_qstring(const Json& j) {
  return j.is_string() ? QString::fromStdString(j.get<std::string>()) : QString();
}

}  // namespace corvalen
