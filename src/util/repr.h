#pragma once
// Renders values the way user texts and log lines show them: quoted literals ('F:\\'),
// lists (['自定义设备']), maps ({'add': 2}), tuples, True/False/None and float texts.
#include "util/fs.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvalen {

class PyValue {
 public:
  struct None {};
  using List = std::vector<PyValue>;
  using Dict = std::vector<std::pair<PyValue, PyValue>>;

  PyValue() : v_(None{}) {}
  PyValue(std::nullptr_t) : v_(None{}) {}
  PyValue(bool b) : v_(b) {}
  PyValue(int i) : v_(static_cast<int64_t>(i)) {}
  PyValue(long i) : v_(static_cast<int64_t>(i)) {}
  PyValue(long long i) : v_(static_cast<int64_t>(i)) {}
  PyValue(unsigned i) : v_(static_cast<int64_t>(i)) {}
  PyValue(unsigned long i) : v_(static_cast<int64_t>(i)) {}
  PyValue(unsigned long long i) : v_(static_cast<int64_t>(i)) {}
  PyValue(double d) : v_(d) {}
  PyValue(const QString& s) : v_(s) {}
  PyValue(const char* s) : v_(QString::fromUtf8(s)) {}
  PyValue(const std::string& s) : v_(QString::fromStdString(s)) {}
  PyValue(const std::filesystem::path& p) : v_(fs::from_path(p)) {}
  PyValue(const QStringList& l);
  template <class T>
  PyValue(const std::optional<T>& o) : PyValue(o ? PyValue(*o) : PyValue()) {}
  static PyValue list(List items);
  static PyValue tuple(List items);
  static PyValue dict(Dict items);

  bool is_none() const { return std::holds_alternative<None>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_int() const { return std::holds_alternative<int64_t>(v_); }
  bool is_float() const { return std::holds_alternative<double>(v_); }
  bool is_str() const { return std::holds_alternative<QString>(v_); }
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const QString& as_str() const { return std::get<QString>(v_); }

  // Python's repr() and str() of the value.
  QString repr() const;
  QString str() const;

 private:
  struct Seq {
    enum Kind { LIST, TUPLE, DICT } kind;
    List items;
    Dict pairs;
  };
  std::variant<None, bool, int64_t, double, QString, std::shared_ptr<const Seq>> v_;
};

// The quoted form of a text: single quotes unless the text holds a single quote and no double
// quote; backslashes, quotes, control and non-printable characters escaped.
QString repr(const QString& s);
QString repr(const PyValue& v);
// Python's str() of a float: shortest round-trip digits, "1.0", "1e-05", "inf", "nan".
QString float_str(double d);

}  // namespace corvalen
