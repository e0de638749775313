#include "domain/audio_formats.h"

#include "util/text.h"

namespace corvalen::domain {

bool is_audio_ext(const QString& ext) { return AUDIO_EXTS.contains(ext); }

bool is_ncm(const QString& path_or_format) {
  const QString ext = text::extension_of(path_or_format);
  if (!ext.isEmpty()) return ext == NCM_EXT;
  // A stored format is the extension alone, which by itself reads as a hidden name.
  return text::lower(path_or_format) == NCM_EXT;
}

}  // namespace corvalen::domain
