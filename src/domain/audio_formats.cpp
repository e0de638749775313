#include "domain/audio_formats.h"

#include "util/text.h"

#include <algorithm>

namespace corvalen::domain {

bool is_audio_ext(const QString& ext) { return AUDIO_EXTS.contains(ext); }

bool is_audio_name(QStringView name) {
  const QStringView ext = text::written_extension(name);
  if (ext.isEmpty()) return false;
  // Lower case is ASCII's own for ASCII letters; any other letter goes the way of extension_of.
  if (std::any_of(ext.begin(), ext.end(), [](QChar c) { return c.unicode() >= 0x80; }))
    return is_audio_ext(text::lower(ext.toString()));
  return std::any_of(AUDIO_EXTS.begin(), AUDIO_EXTS.end(), [ext](const QString& e) {
    return e.size() == ext.size() && QStringView(e).compare(ext, Qt::CaseInsensitive) == 0;
  });
}

bool is_ncm(const QString& path_or_format) {
  const QString ext = text::extension_of(path_or_format);
  if (!ext.isEmpty()) return ext == NCM_EXT;
  // A stored format is the extension alone, which by itself reads as a hidden name.
  return text::lower(path_or_format) == NCM_EXT;
}

}  // namespace corvalen::domain
