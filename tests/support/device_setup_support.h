#pragma once
// Fixtures of the device set-up tests: tiny audio files with tags, written without any outside
// tool, and a device folder builder.
#include <QString>
#include <QStringList>
#include <filesystem>
#include <string>

namespace corvalen::test {

// A FLAC file of `seconds` of silence (stream information only, no audio frames) carrying
// Vorbis comments; values of a list key are kept as given, empty ones included. An empty
// `title` writes no title.
void device_write_flac(const std::filesystem::path& path, const QString& title, const QStringList& artists = {},
                       const QString& album = {}, double seconds = 0.0);

// Creates the file (and its folders) with the given bytes.
void device_touch(const std::filesystem::path& path, const std::string& bytes = "x");

}  // namespace corvalen::test
