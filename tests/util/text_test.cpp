/*
 * Checks the text, repr, format and JSON helpers against fixed expectations and, where there is a
 * second authority, against that one: ICU for order and case mapping, from_utf8 for mended bytes,
 * is_white for its pattern form. Tables of cases print the failing input, so one run can report
 * several mismatches. The tests share no data, but CommaLocale changes two things that belong to
 * the whole process, the C locale and LOCPATH. It holds them for the length of one test, and its
 * destructor goes back to the "C" locale.
 */
#include "util/errors.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/repr.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/stringoptions.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>

using namespace corvalen;

// The sample is four UTF-16 units but three code points, because the emoji is a surrogate pair. A
// cut counted in units would split the pair and leave half a character.
TEST(Text, CodePointsAndCuts) {
  QString emoji = QString::fromUtf8("a😀b");
  EXPECT_EQ(text::code_points(emoji), 3);
  EXPECT_EQ(text::left_code_points(emoji, 2), QString::fromUtf8("a😀"));
  EXPECT_EQ(text::mid_code_points(emoji, 1, 1), QString::fromUtf8("😀"));
}

TEST(Text, WhiteSpaceSetIncludesSeparatorControls) {
  // The text mixes ASCII separator controls (U+001C, U+001F), the ideographic space and the
  // no-break space on both sides of one letter, so strip has to work through a run of unlike
  // characters at each end.
  QString s = QString::fromUtf8("\u001c\u3000 x \u00a0\u001f");
  EXPECT_EQ(text::strip(s), "x");
  // U+180E is not White_Space
  EXPECT_EQ(text::strip(QString::fromUtf8("\u180ex")), QString::fromUtf8("\u180ex"));
  EXPECT_TRUE(text::is_blank(QString::fromUtf8("\u2003\t")));
}

TEST(Text, WhiteRangesSpellTheSameSetForPatterns) {
  // white_ranges gives only the inside of a character class, so the brackets are added here.
  const QRegularExpression white(QLatin1Char('[') + text::white_ranges() + QLatin1Char(']'),
                                 QRegularExpression::UseUnicodePropertiesOption);
  // Stops here because an invalid pattern matches nothing, and the loop below would then report
  // mismatched characters instead of the real cause.
  ASSERT_TRUE(white.isValid());
  // Members of the set stand beside near misses: U+001B lies just below the separator controls,
  // and U+200B has a space-like name. The expected answer comes from is_white, so the two
  // spellings of the set cannot drift apart on these characters.
  for (char32_t c : {U'\t', U'\r', U' ', U'\x1c', U'\x1f', U'\x85', U'\xa0', U'\u2028', U'\u3000', U'\u180e', U'a',
                     U'_', U'\x1b', U'\u200b'}) {
    EXPECT_EQ(white.match(QString::fromUcs4(&c, 1)).hasMatch(), text::is_white(c)) << static_cast<uint>(c);
  }
}

TEST(Text, InvalidUtf8BytesAreShownEscaped) {
  struct Case {
    std::string bytes;
    const char* shown;
    bool valid;
  };
  // Valid sequences must pass through untouched even next to broken bytes. In the sixth case 0xB2
  // is a stray continuation byte and is escaped alone, while the three bytes after it form a whole
  // "…".
  const Case cases[] = {
      {"歌.mp3", "歌.mp3", true},
      {"\xff\xfe歌", "\\xff\\xfe歌", false},
      {"a\xe6\xad", "a\\xe6\\xad", false},         // a truncated sequence: each byte on its own
      {"\xc0\xaf", "\\xc0\\xaf", false},           // an overlong "/"
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", false},  // a surrogate
      {"\xb2\xe2\x80\xa6", "\\xb2…", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::escape_invalid_utf8(c.bytes), QString::fromUtf8(c.shown)) << c.shown;
    EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << c.shown;
  }
}

// The bytes mended in UTF-8 read as from_utf8 reads them, whatever they hold: strings of the lead,
// continuation and stray bytes that make up truncated, overlong, surrogate and out-of-range
// sequences, with the size the copy is made at.
TEST(Text, InvalidUtf8IsReplacedAsItIsRead) {
  // The bytes sit on the edges of UTF-8's rules. After 0xE0 the second byte starts at 0xA0, after
  // 0xED it ends at 0x9F, after 0xF0 it starts at 0x90 and after 0xF4 it ends at 0x8F; 0xC0, 0xC1,
  // 0xF5 and 0xFF can never start a sequence.
  const unsigned char pool[] = {'a',  0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  // The fixed seed gives the same strings on each run, so a failure can be repeated.
  std::mt19937 random(11);
  for (int n = 0; n < 20000; ++n) {
    std::string bytes;
    // The length is drawn once, from 0 to 7, so empty strings are tried as well as ones long
    // enough to hold a broken sequence next to another.
    for (int length = static_cast<int>(random() % 8); length > 0; --length)
      bytes.push_back(static_cast<char>(pool[random() % sizeof pool]));
    const std::string mended = text::replace_invalid_utf8(bytes);
    ASSERT_EQ(mended, text::to_utf8(text::from_utf8(bytes))) << text::escape_invalid_utf8(bytes).toStdString();
    // The size is worked out separately from the copy, so it has to agree with it for broken input
    // too; a wrong count would spoil the single allocation checked below.
    ASSERT_EQ(text::replaced_utf8_size(bytes), mended.size());
  }
  // A truncated sequence gives one U+FFFD for each of its bytes, not one for the whole: 0xE6 0xAD
  // becomes two.
  EXPECT_EQ(text::replace_invalid_utf8("a\xe6\xad歌"), "a\xEF\xBF\xBD\xEF\xBF\xBD歌");
  // Made in one piece: no block it outgrew on the way.
  const std::string large = text::replace_invalid_utf8(std::string(100000, '\xff') + "a");
  // Each 0xFF grows from one byte to the three of U+FFFD: 100000 * 3 + 1 for the final letter.
  EXPECT_EQ(large.size(), 300001u);
  EXPECT_EQ(large.capacity(), large.size());
}

TEST(Text, FullCaseFoldingAndNfkc) {
  // Full folding may lengthen a text: the single ß becomes two letters, so no caller may assume
  // that the length is kept.
  EXPECT_EQ(text::casefold(QString::fromUtf8("Straße")), "strasse");
  EXPECT_EQ(text::nfkc(QString::fromUtf8("ＡＢＣ１")), "ABC1");
  EXPECT_EQ(text::upper(QString::fromUtf8("ß")), "SS");
}

TEST(Text, CodePointOrderDiffersFromUtf16Order) {
  QString bmp_high = QString::fromUtf8("\uff01");
  QString astral = QString::fromUtf8("😀");
  EXPECT_TRUE(bmp_high > astral);  // UTF-16 units: 0xFF01 > 0xD83D
  // By code point 0xFF01 is less than 0x1F600, the reverse of the unit order above.
  EXPECT_TRUE(text::code_point_less(bmp_high, astral));
}

// The order is ICU's code-point order for every pair: texts that differ inside and after a long
// common part, at a surrogate pair's either half, at U+E000..U+FFFF, at lone surrogates and
// where one text is the start of the other.
TEST(Text, CodePointOrderIsIcusForEveryPair) {
  const std::vector<std::u16string> units = {u"",
                                             u"a",
                                             u"ab",
                                             u"abcdefghij",
                                             u"abcdefghik",
                                             u"abcdefgh",
                                             u"abcd\uC000",
                                             u"abcd\uE000",
                                             u"abcd\uFFFF",
                                             u"abcd\U0001F600",
                                             u"abcd\U0001F601",
                                             u"abcd\U00010000x",
                                             {u'a', u'b', u'c', u'd', char16_t(0xD800)},
                                             {u'a', u'b', u'c', u'd', char16_t(0xDC00)},
                                             {u'a', u'b', u'c', u'd', char16_t(0xDBFF), u'x'},
                                             {char16_t(0xDC00), u'a'},
                                             u"\uFF01"};
  std::vector<QString> texts;
  for (const auto& u : units) texts.push_back(QString::fromUtf16(u.data(), qsizetype(u.size())));
  // Both orders of each pair are compared, and each text with itself, so a comparison that is
  // right in one direction only is caught.
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t j = 0; j < texts.size(); ++j) {
      // The last argument asks ICU for code-point order; with false it would compare UTF-16 units
      // and disagree wherever a surrogate meets U+E000 or above.
      const int icu = u_strCompare(reinterpret_cast<const UChar*>(texts[i].utf16()), int32_t(texts[i].size()),
                                   reinterpret_cast<const UChar*>(texts[j].utf16()), int32_t(texts[j].size()), true);
      // ICU promises only a sign, so its result is reduced to -1, 0 or 1. compare_code_points has
      // to return exactly those values.
      EXPECT_EQ(text::compare_code_points(texts[i], texts[j]), (icu > 0) - (icu < 0)) << i << " " << j;
    }
  }
}

// The mappings of ASCII texts (taken without ICU) are ICU's, and so is a text with anything else.
TEST(Text, CaseMappingsOfAsciiAreIcus) {
  QString all;
  for (char16_t c = 1; c < 0x80; ++c) all.append(QChar(c));
  const icu::UnicodeString u(reinterpret_cast<const UChar*>(all.utf16()), int32_t(all.size()));
  auto from_icu = [](const icu::UnicodeString& s) {
    // The length is passed because ICU's buffer need not end in a null character.
    return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
  };
  // foldCase and toLower change the string they are called on, so each works on a copy and u stays
  // as the common input.
  EXPECT_EQ(text::casefold(all), from_icu(icu::UnicodeString(u).foldCase(U_FOLD_CASE_DEFAULT)));
  // The root locale keeps language rules out, such as the Turkish lower case of I.
  EXPECT_EQ(text::lower(all), from_icu(icu::UnicodeString(u).toLower(icu::Locale::getRoot())));
  EXPECT_EQ(text::casefold(QStringLiteral("already folded")), QStringLiteral("already folded"));
  EXPECT_EQ(text::lower(QString::fromUtf8("ÀB")), QString::fromUtf8("àb"));
  EXPECT_EQ(text::casefold(QString::fromUtf8("MASSE Straße")), QStringLiteral("masse strasse"));
}

TEST(Text, Extension) {
  struct Case {
    const char* name;
    const char* ext;
  };
  // A dot that only leads the name starts no extension, so ".mp3" has none, while "..a.wav" has a
  // later dot that does. A dot in a folder's name does not count, and the result is in lower case.
  for (auto c : std::vector<Case>{{"a.MP3", ".mp3"},
                                  {".mp3", ""},
                                  {"dir.x/file", ""},
                                  {"a.b.flac", ".flac"},
                                  {"..a.wav", ".wav"},
                                  {"noext", ""}}) {
    EXPECT_EQ(text::extension_of(QString::fromUtf8(c.name)), QString::fromUtf8(c.ext)) << c.name;
  }
}

TEST(Repr, PythonForms) {
  EXPECT_EQ(repr(QStringLiteral("F:\\")), "'F:\\\\'");
  // A text that holds a single quote and no double quote is put in double quotes, so nothing needs
  // escaping.
  EXPECT_EQ(repr(QStringLiteral("it's")), "\"it's\"");
  EXPECT_EQ(repr(QString::fromUtf8("自定义设备")), QString::fromUtf8("'自定义设备'"));
  EXPECT_EQ(repr(QString::fromUtf8("a\u00a0\n")), "'a\\xa0\\n'");
  EXPECT_EQ(PyValue(QStringList{QString::fromUtf8("自定义设备")}).repr(), QString::fromUtf8("['自定义设备']"));
  EXPECT_EQ(PyValue::dict({{"add", 2}, {"skip", true}}).repr(), "{'add': 2, 'skip': True}");
  EXPECT_EQ(PyValue::tuple({3, 12, "x"}).repr(), "(3, 12, 'x')");
  // The comma after a lone element is what tells a tuple from a bracketed value.
  EXPECT_EQ(PyValue::tuple({1}).repr(), "(1,)");
  EXPECT_EQ(float_str(1.0), "1.0");
  EXPECT_EQ(float_str(0.1), "0.1");
  // Small and large values switch to an exponent of at least two digits, while 1.0 keeps its ".0"
  // so that it still reads as a float.
  EXPECT_EQ(float_str(1e-05), "1e-05");
  EXPECT_EQ(float_str(1e16), "1e+16");
  EXPECT_EQ(float_str(123456.789), "123456.789");
}

TEST(Fmt, Conversions) {
  EXPECT_EQ(pyfmt("x=%s n=%d r=%r %%", "a", 3, "b"), "x=a n=3 r='b' %");
  // 2.25 is exact in binary, so rounding to one decimal is a true tie and goes to the even digit:
  // 2.2, not 2.3.
  EXPECT_EQ(pyfmt("%.1f|%03d|%-5s|%5s", 2.25, 7, "ab", "cd"), "2.2|007|ab   |   cd");
  EXPECT_EQ(pyfmt("%s %s", true, PyValue()), "True None");
  EXPECT_EQ(pyfmt("扫描 %s", QString::fromUtf8("目录")), QString::fromUtf8("扫描 目录"));
}

TEST(Json, PythonLayoutAndStrictParse) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = Json::array({"é", 1.5, nullptr});
  j["e"] = Json::object();
  // Keys keep the order in which they were added (b before a), and an empty object stays on one
  // line.
  EXPECT_EQ(dump_json(j), "{\n  \"b\": 1,\n  \"a\": [\n    \"é\",\n    1.5,\n    null\n  ],\n  \"e\": {}\n}");
  // A negative indent writes everything on one line, with a space after each comma and colon.
  EXPECT_EQ(dump_json(j, {.indent = -1, .ensure_ascii = true}),
            "{\"b\": 1, \"a\": [\"\\u00e9\", 1.5, null], \"e\": {}}");
  JsonDumpOptions crlf;
  crlf.newline = "\r\n";
  EXPECT_EQ(dump_json(Json::array({1}), crlf), "[\r\n  1\r\n]");
  // A byte order mark is refused rather than skipped, so a caller that accepts one has to remove
  // it first.
  EXPECT_THROW(parse_json("\xEF\xBB\xBF{}"), DecodeError);
  EXPECT_THROW(parse_json("{"), DecodeError);
  EXPECT_EQ(parse_json("\"s\"").get<std::string>(), "s");
}

// Outside JSON: nesting is bounded in both document kinds, a lone surrogate becomes U+FFFD in its
// one text, and a failure names position and kind without the text around it.
TEST(Json, OutsideDocumentsAreBoundedAndMended) {
  const auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // 256 is the deepest nesting accepted; 257 is the first refused, below.
  for (size_t depth : {size_t{1}, size_t{256}}) {
    EXPECT_NO_THROW(parse_json(nested(depth, '[', ']'))) << depth;
    EXPECT_NO_THROW(parse_unordered_json(nested(depth, '[', ']'))) << depth;
  }
  std::string objects;
  // Objects nest through their values, so this shows that the limit counts braces as well as
  // brackets. The great depth would also exhaust the stack of a parser that recursed before
  // checking.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(100000, '}');
  for (const std::string& deep : {nested(257, '[', ']'), nested(100000, '[', ']'), objects}) {
    QString reason;
    EXPECT_EQ(try_parse_json(deep, &reason), std::nullopt);
    EXPECT_EQ(reason, QStringLiteral("nesting deeper than 256 levels"));
    EXPECT_THROW(parse_unordered_json(deep), DecodeError);
  }

  const struct {
    const char* json;
    const char* text;
  } surrogates[] = {
      {R"(["歌单\ud83d"])", "歌单\xEF\xBF\xBD"},
      {R"(["\ude00x"])", "\xEF\xBF\xBDx"},
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
      {R"(["\ud83d\ud83d\ude00"])", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(["\\ud83d"])", "\\ud83d"},
      {R"(["\\\ud83d"])", "\\\xEF\xBF\xBD"},
  };
  for (const auto& c : surrogates) EXPECT_EQ(parse_json(c.json)[0].get<std::string>(), c.text) << c.json;
  const Json page = parse_json(R"({"a":"歌单\ud83d","b":"ok"})");
  EXPECT_EQ(page["b"], "ok");

  QString reason;
  EXPECT_EQ(try_parse_json(R"({"cookie":"MUSIC_U=secret)", &reason), std::nullopt);
  EXPECT_FALSE(reason.contains(QStringLiteral("MUSIC_U"))) << reason.toStdString();
  EXPECT_TRUE(reason.contains(QStringLiteral("line 1, column"))) << reason.toStdString();
  // A number too large for any double is named, not repeated.
  EXPECT_EQ(try_parse_outside_json("[7" + std::string(400, '1') + "]", &reason), std::nullopt);
  // The number has 401 digits, and a double ends near 1.8e308. The reason keeps the library's
  // error id but leaves out the digits.
  EXPECT_EQ(reason, QStringLiteral("[json.exception.out_of_range.406] number overflow"));
}

// Texts escape as Python's json.dumps escapes them, with and without ensure_ascii.
TEST(Json, StringEscapesInBothModes) {
  struct Case {
    const char* in;
    const char* plain;
    const char* ascii;
  };
  for (const Case& c : std::vector<Case>{
           {"a\"b\\c/", R"("a\"b\\c/")", R"("a\"b\\c/")"},
           {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
           {"\x01\x1f ~", R"("\u0001\u001f ~")", R"("\u0001\u001f ~")"},
           {"\x7f", "\"\x7f\"", R"("\u007f")"},
           {"é歌", "\"é歌\"", R"("\u00e9\u6b4c")"},
           {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", R"("\ud83d\ude00")"},
       }) {
    EXPECT_EQ(dump_json(Json(c.in)), c.plain) << c.in;
    EXPECT_EQ(dump_json(Json(c.in), {.ensure_ascii = true}), c.ascii) << c.in;
  }
}

TEST(Json, StoredValueEmptinessAndTextForm) {
  struct Case {
    const char* json;
    bool empty;
    const char* text;
  };
  // The empty values are those Python treats as false, and their text form is empty, so 0 and
  // false leave no text. A string of spaces and a letter is not trimmed, and containers are
  // written as one-line JSON.
  for (auto c : std::vector<Case>{{"null", true, ""},
                                  {"false", true, ""},
                                  {"true", false, "True"},
                                  {"0", true, ""},
                                  {"0.0", true, ""},
                                  {"12", false, "12"},
                                  {"1.5", false, "1.5"},
                                  {"\"\"", true, ""},
                                  {"\" a \"", false, " a "},
                                  {"[]", true, ""},
                                  {"{}", true, ""},
                                  {"[1, \"x\"]", false, "[1, \"x\"]"},
                                  {"{\"b\": 1, \"a\": 2}", false, "{\"b\": 1, \"a\": 2}"}}) {
    const Json v = parse_json(c.json);
    EXPECT_EQ(json_is_empty(v), c.empty) << c.json;
    EXPECT_EQ(json_text_form(v), QString::fromUtf8(c.text)) << c.json;
    // The same question is put to the library's default JSON type, so both kinds of document have
    // to agree on what is empty.
    EXPECT_EQ(json_is_empty(nlohmann::json::parse(c.json)), c.empty) << c.json;
  }
}

TEST(Text, GroupsThousandsWithCommas) {
  const struct {
    qint64 n;
    const char* text;
  } cases[] = {{0, "0"},
               {999, "999"},
               {1000, "1,000"},
               {1234567, "1,234,567"},
               {-1000, "-1,000"},
               {-12, "-12"},
               {std::numeric_limits<qint64>::min(), "-9,223,372,036,854,775,808"}};
  // The smallest qint64 has no positive counterpart, so grouping cannot simply negate the number
  // first. For -12 and -1000 the sign must not count as a digit.
  for (const auto& c : cases) EXPECT_EQ(text::group_thousands(c.n), QString::fromUtf8(c.text)) << c.n;
}

namespace {

// A German locale (decimal comma) compiled into a private folder with the system's locale sources,
// so that the test runs the same whether or not the machine has generated one; LOCPATH points
// glibc at it while the test runs. The locale sources come with Debian's `locales` package.
class CommaLocale {
 public:
  CommaLocale() {
    const QString target = QDir(dir_.path()).filePath(QStringLiteral("de_DE.UTF-8"));
    QProcess localedef;
    // A target that contains a slash makes localedef write a folder there instead of adding to the
    // system's locale archive.
    localedef.start(QStringLiteral("localedef"), {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                                                  QStringLiteral("UTF-8"), target});
    localedef.waitForFinished(60000);
    build_error_ = QString::fromUtf8(localedef.readAllStandardError());
    // Success is judged by the folder, not by the exit code, since localedef can return non-zero
    // for warnings and still write the locale. On this return active_ stays false and build_error_
    // tells why.
    if (localedef.exitStatus() != QProcess::NormalExit || !QDir(target).exists()) return;
    const char* old = std::getenv("LOCPATH");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (old) old_locpath_ = old;
    // Has to come before setlocale, which looks LOCPATH up when it loads the locale.
    setenv("LOCPATH", dir_.path().toLocal8Bit().constData(), 1);
    active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  }
  ~CommaLocale() {
    // Runs before dir_ is destroyed, so the process has left the compiled locale by the time its
    // folder is deleted.
    std::setlocale(LC_ALL, "C");
    if (old_locpath_)
      setenv("LOCPATH", old_locpath_->c_str(), 1);
    else
      unsetenv("LOCPATH");
  }
  bool active() const { return active_; }
  const QString& build_error() const { return build_error_; }

 private:
  QTemporaryDir dir_;
  std::optional<std::string> old_locpath_;
  QString build_error_;
  bool active_ = false;
};

}  // namespace

TEST(Text, NumbersReadTheSameInACommaLocale) {
  CommaLocale comma;
  // The test must not pass by running in the C locale: localedef needs the `locales` package.
  ASSERT_TRUE(comma.active()) << "cannot build or load de_DE.UTF-8: " << comma.build_error().toStdString();
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 2.5);
  // Proves that printf really writes a comma. Without this the cases below could pass without
  // testing anything.
  ASSERT_STREQ(probe, "2,5") << "the locale in force does not write a decimal comma";

  // The texts are built in this initializer, while comma is alive, so each is formatted under the
  // German locale. 50 * 1024 * 1024 is divided by 1024 twice to reach MB, whole bytes get no
  // decimal, and the width 8 in %08.2f includes the sign: "-0003.14".
  const struct {
    QString got;
    const char* want;
  } cases[] = {
      {text::size_text(50.0 * 1024 * 1024, {"B", "KB", "MB", "GB"}), "50.0 MB"},
      {text::size_text(512, {"B", "KB", "MB"}), "512 B"},
      {pyfmt("obtainable_rate=%.1f%% elapsed=%.1fs", 100.0, 0.25), "obtainable_rate=100.0% elapsed=0.2s"},
      {pyfmt("%e|%.3g|%G|%+.2f|% .1f|%08.2f", 12345.678, 0.0001234, 1e20, 1.5, 2.0, -3.14159),
       "1.234568e+04|0.000123|1E+20|+1.50| 2.0|-0003.14"},
      {pyfmt("%f", 1.0 / 3), "0.333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, QString::fromUtf8(c.want));

  EXPECT_EQ(text::parse_c_number("1.5"), 1.5);
  EXPECT_EQ(text::parse_c_number("-2e3"), -2000.0);
  // strtod would read this as 1.5 in the locale now in force. The whole text has to be a number
  // with a decimal point, so a trailing space is refused as well.
  EXPECT_EQ(text::parse_c_number("1,5"), std::nullopt);
  EXPECT_EQ(text::parse_c_number(""), std::nullopt);
  EXPECT_EQ(text::parse_c_number("12 "), std::nullopt);
}
