#pragma once
// JSON on nlohmann's basic_json with insertion-ordered objects whose key lookup does not grow
// with the object (util/json_object.h). dump_json writes the layout Python's json.dumps gives:
// with an indent, items on their own lines and ": " after keys; without one (indent < 0), ", "
// and ": " separators on one line.
#include "util/json_object.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvalen {

using Json = nlohmann::basic_json<json_detail::indexed_map>;

struct JsonDumpOptions {
  int indent = 2;              // < 0: one line
  bool ensure_ascii = false;   // true: non-ASCII as \uXXXX escapes
  const char* newline = "\n";  // "\r\n" for layouts that fix CR LF
};

std::string dump_json(const Json& value, const JsonDumpOptions& options = {});

// Strict parse of UTF-8 bytes: a byte-order mark, invalid UTF-8 or invalid JSON throws
// DecodeError with a readable reason. `check_cancelled`, when given, is asked once in so many
// values (a large document takes a while to read); what it throws goes on.
Json parse_json(std::string_view bytes, const std::function<void()>& check_cancelled = {});
// The same without throwing; `error` gets the reason.
std::optional<Json> try_parse_json(std::string_view bytes, QString* error = nullptr);
// As strict as parse_json, but into unordered objects, for files whose member order does not matter.
nlohmann::json parse_unordered_json(std::string_view bytes, const std::function<void()>& check_cancelled = {});

// An answer from outside (a platform, a server): as strict as parse_json, and bounded in memory.
// Its parse may hold OUTSIDE_JSON_FACTOR times its bytes plus OUTSIDE_JSON_SLACK_BYTES, the answer
// itself and its mended copy, the lexer's buffers, the queues of waiting values and every value
// and text counted as the allocator hands them out, and what taking the document apart costs when
// it goes; a document that needs more (a flood of empty containers, texts, numbers or short keys)
// throws OutsideJsonBoundError (util/errors.h) once it passes the bound, before it is whole.
// The factor sits above the peak of the services' own answers, as bench/outside_json_bench.cpp
// measures it (Xiaoyuzhou episodes 4.4 times their bytes, NetEase songs with their privileges 6.4
// to 6.7, QQ Music's song listings 7.4), so that every real answer up to a call's body cap parses;
// the client's buffer of the body comes on top. An answer below OUTSIDE_JSON_SMALL_BYTES has room
// besides, half of what it falls short of them (3 MiB for the smallest), for the densest small
// answer a platform sends: a NetEase playlist detail that lists only its track ids, each as short
// as {"id":1,"v":1,"t":0}, takes 13 times its bytes and parses up to some 30,000 ids, while the
// floods at the body caps meet the plain bound.
// An answer read with its invalid bytes replaced may hold, besides, the answer itself, kept while
// its mended copy is parsed: it parses as it would without them.
inline constexpr std::size_t OUTSIDE_JSON_FACTOR = 8;
inline constexpr std::size_t OUTSIDE_JSON_SLACK_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t OUTSIDE_JSON_SMALL_BYTES = std::size_t{6} << 20;
// A whole number beyond the 64-bit range reads as the text of its digits, so that an id keeps
// every digit it was written with.
// Bytes that are not UTF-8 are refused like any invalid JSON, or with Replaced each invalid sequence
// reads as U+FFFD first (as text::from_utf8 reads it), for services that cut texts by bytes; valid
// bytes are parsed as they are, without a copy.
enum class InvalidUtf8 { Refused, Replaced };

// The bound for an answer of `bytes`, and the peak a parse of `bytes` reaches by the same count.
std::size_t outside_json_limit(std::size_t bytes);
std::size_t outside_json_peak(std::string_view bytes, InvalidUtf8 invalid = InvalidUtf8::Refused);
Json parse_outside_json(std::string_view bytes, InvalidUtf8 invalid = InvalidUtf8::Refused);
std::optional<Json> try_parse_outside_json(std::string_view bytes, QString* error = nullptr,
                                           InvalidUtf8 invalid = InvalidUtf8::Refused);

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
