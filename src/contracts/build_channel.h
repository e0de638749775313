#pragma once
// The channel a build was made for. Code decides with resolve_build_channel() and no argument,
// so one package behaves the same on every machine: no environment variable or setting is read.
#include <QString>
#include <optional>

namespace corvalen::contracts {

enum class BuildChannel { STABLE, PREVIEW };

// The stored value: "stable" or "preview". These texts never change.
QString build_channel_value(BuildChannel channel);
inline bool operator==(BuildChannel channel, const QString& text) { return build_channel_value(channel) == text; }

// The channel used whenever the baked value is missing or invalid.
inline constexpr BuildChannel SOURCE_FALLBACK = BuildChannel::STABLE;

// Strict reading of an explicit value: absent gives STABLE; a text is trimmed and lower-cased;
// anything else throws std::invalid_argument("未知构建通道: '<raw>'（只接受 stable / preview）").
BuildChannel parse_build_channel(const std::optional<QString>& raw);
BuildChannel parse_build_channel(BuildChannel raw);
inline BuildChannel parse_build_channel(const char* raw) {
  return parse_build_channel(raw ? std::optional<QString>(QString::fromUtf8(raw)) : std::nullopt);
}

// The channel baked into this build; never throws.
BuildChannel baked_build_channel();

// An explicit value read strictly (may throw), or the baked channel when absent.
BuildChannel resolve_build_channel(const std::optional<QString>& channel = std::nullopt);
BuildChannel resolve_build_channel(BuildChannel channel);

namespace detail {
// baked_build_channel() for given constants: `channel` null means the constant is missing.
BuildChannel baked_from(bool present, const char* channel);
}  // namespace detail

}  // namespace corvalen::contracts
