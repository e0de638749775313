#pragma once
// Text rules shared by every layer: code points, the white-space set, Unicode normalisation
// and full case mappings (ICU), UTF-8 at the boundaries, code-point ordering.
#include <QString>
#include <QStringList>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalen::text {

// Code points of a text (never UTF-16 units).
std::u32string to_u32(const QString& s);
QString from_u32(std::u32string_view s);
qsizetype code_points(const QString& s);
// The first `n` code points (all of them when there are fewer).
QString left_code_points(const QString& s, qsizetype n);
// Code points [start, start + n) (n < 0: to the end).
QString mid_code_points(const QString& s, qsizetype start, qsizetype n = -1);

// Unicode White_Space plus the separator controls U+001C..U+001F.
bool is_white(char32_t c);
QString strip(const QString& s);
QString lstrip(const QString& s);
QString rstrip(const QString& s);
// True when the text is empty or holds only white space.
bool is_blank(const QString& s);
// Splits at runs of white space, dropping empty pieces (like Python's str.split()).
QStringList split_white(const QString& s);
// The same set as the inside of a regular-expression character class (\x{9}-\x{d}…), for
// patterns: \s of the expression engine is another set (it misses U+001C..U+001F and may
// match U+180E). White space is "[" + white_ranges() + "]", with more members before the "]".
const QString& white_ranges();

// ICU: NFKC, full case folding ("ß" -> "ss"), full upper and lower case mappings.
QString nfkc(const QString& s);
QString nfc(const QString& s);
QString casefold(const QString& s);
QString upper(const QString& s);
QString lower(const QString& s);
// Each UTF-16 unit by the up-case table that exFAT volumes carry (the standard table mkfs.exfat
// writes; scripts/exfat_upcase_table.py made the copy kept here), one unit to one, surrogates as
// they are: how a case-blind medium compares names, never a fuller folding ("Straße" stays apart
// from "Strasse", the Kelvin sign from "K", and "ı", "ſ" or "µ" from "I", "S" and "Μ").
QString simple_upcase(const QString& s);

// How a medium compares names: exactly (one that keeps case), by the ASCII letters alone (FAT as
// Linux's driver compares names: "Ä" and "ä" are two names there), or by simple_upcase (exFAT, by
// its up-case table). Made from a bool as "ignores case or not", true standing for the up-case
// table; tested as a bool it says whether the medium ignores case at all.
class CaseRule {
 public:
  enum Kind { EXACT, ASCII, UPCASE };
  constexpr CaseRule() = default;
  constexpr CaseRule(Kind kind) : kind_(kind) {}
  constexpr CaseRule(bool folds) : kind_(folds ? UPCASE : EXACT) {}
  constexpr Kind kind() const { return kind_; }
  constexpr explicit operator bool() const { return kind_ != EXACT; }
  constexpr bool operator==(const CaseRule&) const = default;

 private:
  Kind kind_ = EXACT;
};
// A name as a medium of that rule compares it: two names reach one file there exactly when their
// keys are equal.
QString case_key(const QString& name, CaseRule rule);

// Orders texts by code point (not QString's UTF-16 order, which differs outside the BMP).
int compare_code_points(const QString& a, const QString& b);
bool code_point_less(const QString& a, const QString& b);
void sort_code_points(QStringList& list);

// UTF-8 at file, database and process boundaries.
std::string to_utf8(const QString& s);
QString from_utf8(std::string_view s);  // invalid sequences become U+FFFD
bool is_valid_utf8(std::string_view s);
// The bytes with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD,
// as from_utf8 reads them, made in one piece at its final size; and that size, without making it.
std::string replace_invalid_utf8(std::string_view s);
std::size_t replaced_utf8_size(std::string_view s);
// The text with every byte that is not part of a well-formed UTF-8 sequence written as "\xNN"
// (two lower-case hex digits), as a name that is not UTF-8 is shown to the user.
QString escape_invalid_utf8(std::string_view s);

// The text's extension with its dot, lower-cased (".mp3"); empty when the name has none.
// A name whose only dot is its first character ("." files such as ".mp3") has no extension.
QString extension_of(const QString& file_name);
// The same extension as the name writes it (not lower-cased), a view into the name.
QStringView written_extension(QStringView file_name);

// An integer in decimal with a comma between groups of three digits ("1,234,567", "-1,000", "0").
QString group_thousands(qint64 n);

// A 1024-based size: whole bytes in units[0], else one decimal in the largest unit below 1024 (the
// last unit at most). printf rounds the exact binary value, an exact half to the even digit. A
// negative or NaN count is 0.
QString size_text(double bytes, std::initializer_list<const char*> units);

// A number as printf's "%.<precision><conversion>" writes it in the C locale (conversion one of
// f F e E g G), whatever locale the process runs in: a window sets the process locale from the
// environment, and a comma locale would otherwise turn "50.0 MB" into "50,0 MB" in texts and logs.
std::string c_number(double value, char conversion, int precision);
// strtod in the C locale: the whole of `s` must be a number (a decimal point, never a comma).
std::optional<double> parse_c_number(const std::string& s);

}  // namespace corvalen::text
