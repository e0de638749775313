#pragma once
// The download quality levels: the one table of level strings, their labels and the request
// chains of each platform. Pure functions of constant tables; any thread may call them.
#include "util/json.h"

#include <QString>
#include <QStringList>
#include <map>

namespace corvalen::providers::platform {

// The five product levels, in the order a choice offers them.
inline const QStringList QUALITY_VALUES = {QStringLiteral("auto"), QStringLiteral("standard"), QStringLiteral("higher"),
                                           QStringLiteral("exhigh"), QStringLiteral("lossless")};
inline const std::map<QString, QString> QUALITY_LABELS = {
    {QStringLiteral("auto"), QStringLiteral("自动（最高可用）")},
    {QStringLiteral("standard"), QStringLiteral("标准 128k")},
    {QStringLiteral("higher"), QStringLiteral("较高 192k")},
    {QStringLiteral("exhigh"), QStringLiteral("极高 320k")},
    {QStringLiteral("lossless"), QStringLiteral("无损 FLAC")},
};
// The platforms that offer a choice of level.
inline const QStringList QUALITY_PLATFORMS = {QStringLiteral("netease"), QStringLiteral("qq")};
// The level for a missing or invalid value. Never "auto": that comes only from the user's choice,
// so an upgrade cannot silently switch an account to lossless downloads.
inline const QString DEFAULT_QUALITY = QStringLiteral("exhigh");

// The levels a platform offers, in QUALITY_VALUES order; empty for a platform without a choice.
QStringList quality_values_for(const QString& platform);
// A product level: the value without surrounding blanks when it is one exactly, else
// DEFAULT_QUALITY. A value that is not a text gives DEFAULT_QUALITY.
QString normalize_quality(const Json& value);
QString normalize_quality(const QString& value);
inline QString normalize_quality(const char* value) { return normalize_quality(QString::fromUtf8(value)); }
// A level the platform offers: the normalised value when offered, else DEFAULT_QUALITY (or the
// first offered level); "auto" for a platform without a choice.
QString normalize_quality_for(const QString& platform, const Json& value);
QString normalize_quality_for(const QString& platform, const QString& value);
inline QString normalize_quality_for(const QString& platform, const char* value) {
  return normalize_quality_for(platform, QString::fromUtf8(value));
}
// The `level` values of the NetEase song-address request, wanted level first.
QStringList netease_levels(const QString& quality);
// The `quality` values of the QQ Music play request.
QStringList qq_quality_levels(const QString& quality);
// The head of qq_quality_levels.
QString qq_quality_value(const QString& quality);
// The level a NetEase answer item really delivers: the file type first, then the bit rate, then
// the reported level, else `requested`.
QString netease_actual_level(const Json& item, const QString& requested);
// The level's place in the NetEase order (standard 1 ... hires 5); anything else ranks 1.
int netease_rank(const Json& level);
int netease_rank(const QString& level);
inline int netease_rank(const char* level) { return netease_rank(QString::fromUtf8(level)); }

}  // namespace corvalen::providers::platform
