#pragma once
// The audio vocabulary every layer shares: which file extensions count as music, which a user may
// add one by one, which a sync transfers as they are, and what an NCM container is. Extensions are
// lower case with their leading dot, as text::extension_of gives them.
#include <QString>
#include <QStringList>

namespace corvalen::domain {

inline const QString NCM_EXT = QStringLiteral(".ncm");
// The files that count as music everywhere: the library scan, device listings, discovery.
inline const QStringList AUDIO_EXTS = {QStringLiteral(".mp3"), QStringLiteral(".flac"), QStringLiteral(".m4a"),
                                       QStringLiteral(".wav"), NCM_EXT};
// Adding chosen files also accepts ".aac" and ".ogg".
inline const QStringList IMPORT_EXTS = {
    QStringLiteral(".mp3"), QStringLiteral(".flac"), QStringLiteral(".m4a"), QStringLiteral(".wav"), NCM_EXT,
    QStringLiteral(".aac"), QStringLiteral(".ogg")};
// The music a sync transfers as it is (and may post-process): every kind but the NCM container.
inline const QStringList SYNC_AUDIO_EXTS = {QStringLiteral(".mp3"), QStringLiteral(".flac"), QStringLiteral(".m4a"),
                                            QStringLiteral(".wav")};
// What an NCM conversion can produce, in the order its product is looked for beside the source.
inline const QStringList NCM_PRODUCT_EXTS = {QStringLiteral(".flac"), QStringLiteral(".mp3"), QStringLiteral(".m4a"),
                                             QStringLiteral(".wav")};

// Whether an extension (as text::extension_of gives it) names a music file.
bool is_audio_ext(const QString& ext);
// Whether a file name (or a path) ends in such an extension: is_audio_ext(text::extension_of(name)),
// without making a text where the extension is ASCII.
bool is_audio_name(QStringView name);

// Whether a path, a file name or a stored format (".ncm") names an NCM container, in any letter
// case. A hidden file whose whole name is ".ncm" inside a folder has no extension and is none.
bool is_ncm(const QString& path_or_format);

}  // namespace corvalen::domain
