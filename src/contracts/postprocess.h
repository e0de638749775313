#pragma once
// One single-track call of an in-process audio post-processor: its request, its result and the
// processor interface. The processor gets the request read-only and returns a fresh result.
#include <QMap>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace corvalen::contracts {

inline constexpr int POSTPROCESS_CONTRACT_VERSION = 1;

// The safe subset of a track's metadata: no platform id, credential or raw platform answer.
struct TrackMetadata {
  QString title{};
  QString artist{};
  QString album{};
  std::optional<int64_t> duration_ms{};
  bool operator==(const TrackMetadata&) const = default;
};

struct PostprocessRequest {
  QString source_path{};  // read-only for the processor
  QString output_path{};  // never the source; its folder exists before the call
  QString target_format = QStringLiteral("copy");
  TrackMetadata metadata{};
  QMap<QString, QString> params{};  // meaning belongs to the processor ("metadata.write_tags")
  // Returns, or throws CancelledError once cancellation was asked for. Not compared.
  std::function<void()> check_cancelled{};

  bool operator==(const PostprocessRequest& o) const {
    return source_path == o.source_path && output_path == o.output_path && target_format == o.target_format &&
           metadata == o.metadata && params == o.params;
  }
};

struct PostprocessResult {
  bool ok = false;
  std::optional<QString> output_path{};
  QString output_format{};  // the processing done ("copy")
  std::optional<TrackMetadata> metadata{};
  QString error_code{};  // empty on success
  QString error_message{};
  bool operator==(const PostprocessResult&) const = default;
};

// Never modifies the source; expresses failure with ok false and lets CancelledError pass.
class AudioPostprocessor {
 public:
  virtual ~AudioPostprocessor() = default;
  virtual int contract_version() const = 0;  // must equal POSTPROCESS_CONTRACT_VERSION
  virtual QString name() const = 0;
  virtual PostprocessResult process(const PostprocessRequest& request) = 0;
};

}  // namespace corvalen::contracts
