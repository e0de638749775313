#include "contracts/build_channel.h"

#include "base/build_constants.h"
#include "util/repr.h"
#include "util/text.h"

#include <stdexcept>

namespace corvalen::contracts {

QString build_channel_value(BuildChannel channel) {
  return channel == BuildChannel::PREVIEW ? QStringLiteral("preview") : QStringLiteral("stable");
}

BuildChannel parse_build_channel(BuildChannel raw) { return raw; }

BuildChannel parse_build_channel(const std::optional<QString>& raw) {
  if (!raw) return BuildChannel::STABLE;
  const QString v = text::lower(text::strip(*raw));
  if (v == QLatin1String("stable")) return BuildChannel::STABLE;
  if (v == QLatin1String("preview")) return BuildChannel::PREVIEW;
  const QString msg = QStringLiteral("未知构建通道: ") + repr(*raw) + QStringLiteral("（只接受 stable / preview）");
  throw std::invalid_argument(msg.toStdString());
}

BuildChannel detail::baked_from(bool present, const char* channel) {
  if (!present) return SOURCE_FALLBACK;
  try {
    return parse_build_channel(channel);
  } catch (const std::invalid_argument&) {
    return SOURCE_FALLBACK;
  }
}

BuildChannel baked_build_channel() { return detail::baked_from(build::PRESENT, build::BUILD_CHANNEL); }

BuildChannel resolve_build_channel(const std::optional<QString>& channel) {
  if (!channel) return baked_build_channel();
  return parse_build_channel(channel);
}

BuildChannel resolve_build_channel(BuildChannel channel) { return channel; }

}  // namespace corvalen::contracts
