#pragma once
// Small audio files for tests, generated in code: minimal valid WAV, FLAC, MP3, Ogg Vorbis and
// M4A of a second or less, then tagged through TagLib like any real file.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace corvalen::test {

enum class AudioKind { WAV, FLAC, MP3, OGG, M4A };

// Tag properties by TagLib's property names ("TITLE", "ARTIST", "ALBUM", "TRACKNUMBER", "DATE",
// "ALBUMARTIST", "ARTISTSORT", ...), each with its values; UTF-8.
using AudioTags = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The bytes of an untagged file of about `seconds` of silence (at most a few tens of KiB).
std::string audio_bytes(AudioKind kind, double seconds = 0.5);

// Writes an untagged file (creating its folder), then sets the tags when there are any.
void write_audio(const std::filesystem::path& path, AudioKind kind, const AudioTags& tags = {}, double seconds = 0.5);
// Sets the tags of an existing file of that kind, opened by its kind (not by its name).
void tag_audio(const std::filesystem::path& path, AudioKind kind, const AudioTags& tags);

// Writes raw bytes (creating the folder).
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace corvalen::test
