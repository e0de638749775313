#include "providers/platform/quality.h"

#include "providers/platform/api_common.h"
#include "util/text.h"

namespace corvalen::providers::platform {

namespace {

const std::map<QString, QStringList>& netease_chains() {
  static const std::map<QString, QStringList> chains = {
      {QStringLiteral("auto"),
       {QStringLiteral("lossless"), QStringLiteral("exhigh"), QStringLiteral("higher"), QStringLiteral("standard")}},
      {QStringLiteral("standard"), {QStringLiteral("standard")}},
      {QStringLiteral("higher"), {QStringLiteral("higher"), QStringLiteral("standard")}},
      {QStringLiteral("exhigh"), {QStringLiteral("exhigh"), QStringLiteral("standard")}},
      {QStringLiteral("lossless"), {QStringLiteral("lossless"), QStringLiteral("exhigh"), QStringLiteral("standard")}},
  };
  return chains;
}

// "auto" asks once for the best: the QQ Music service steps down song by song itself.
const std::map<QString, QStringList>& qq_chains() {
  static const std::map<QString, QStringList> chains = {
      {QStringLiteral("auto"), {QStringLiteral("best")}},
      {QStringLiteral("standard"), {QStringLiteral("128")}},
      {QStringLiteral("higher"), {QStringLiteral("128")}},
      {QStringLiteral("exhigh"), {QStringLiteral("320"), QStringLiteral("128")}},
      {QStringLiteral("lossless"), {QStringLiteral("flac"), QStringLiteral("320"), QStringLiteral("128")}},
  };
  return chains;
}

const std::map<QString, QStringList>& platform_excludes() {
  static const std::map<QString, QStringList> excludes = {{QStringLiteral("qq"), {QStringLiteral("higher")}}};
  return excludes;
}

const std::map<QString, int>& netease_ranks() {
  static const std::map<QString, int> ranks = {{QStringLiteral("standard"), 1},
                                               {QStringLiteral("higher"), 2},
                                               {QStringLiteral("exhigh"), 3},
                                               {QStringLiteral("lossless"), 4},
                                               {QStringLiteral("hires"), 5}};
  return ranks;
}

// A stored field as the comparison reads it: its text form, stripped and lower-cased.
QString field_text(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end()) return {};
  return text::lower(text::strip(json_text_form(*it)));
}

// The bit rate as a whole number: numbers truncated (a rate beyond any whole number is the largest
// one), decimal texts parsed, anything else 0.
long long whole_number(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end()) return 0;
  const Json& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return api::clamped_whole(v);
  if (v.is_string()) {
    bool ok = false;
    const long long n = text::strip(to_qstring(v)).toLongLong(&ok, 10);
    return ok ? n : 0;
  }
  return 0;
}

}  // namespace

QStringList quality_values_for(const QString& platform) {
  if (!QUALITY_PLATFORMS.contains(platform)) return {};
  auto ex = platform_excludes().find(platform);
  QStringList out;
  for (const QString& level : QUALITY_VALUES)
    if (ex == platform_excludes().end() || !ex->second.contains(level)) out.push_back(level);
  return out;
}

QString normalize_quality(const QString& value) {
  const QString stripped = text::strip(value);
  return QUALITY_VALUES.contains(stripped) ? stripped : DEFAULT_QUALITY;
}

QString normalize_quality(const Json& value) {
  return value.is_string() ? normalize_quality(to_qstring(value)) : DEFAULT_QUALITY;
}

QString normalize_quality_for(const QString& platform, const Json& value) {
  const QStringList values = quality_values_for(platform);
  if (values.isEmpty()) return QStringLiteral("auto");
  const QString quality = normalize_quality(value);
  if (values.contains(quality)) return quality;
  return values.contains(DEFAULT_QUALITY) ? DEFAULT_QUALITY : values.front();
}

QString normalize_quality_for(const QString& platform, const QString& value) {
  return normalize_quality_for(platform, to_json(value));
}

QStringList netease_levels(const QString& quality) { return netease_chains().at(normalize_quality(quality)); }

QStringList qq_quality_levels(const QString& quality) { return qq_chains().at(normalize_quality(quality)); }

QString qq_quality_value(const QString& quality) { return qq_quality_levels(quality).front(); }

QString netease_actual_level(const Json& item, const QString& requested) {
  const QString ext = field_text(item, "type");
  const QString level = field_text(item, "level");
  const long long br = whole_number(item, "br");
  if (ext == QStringLiteral("flac"))
    return level == QStringLiteral("lossless") || level == QStringLiteral("hires") ? level : QStringLiteral("lossless");
  if (br >= 300000) return QStringLiteral("exhigh");
  if (br >= 190000) return QStringLiteral("higher");
  if (br > 0) return QStringLiteral("standard");
  return level.isEmpty() ? requested : level;
}

int netease_rank(const QString& level) {
  auto it = netease_ranks().find(text::lower(text::strip(level)));
  return it == netease_ranks().end() ? 1 : it->second;
}

int netease_rank(const Json& level) { return netease_rank(json_text_form(level)); }

}  // namespace corvalen::providers::platform
