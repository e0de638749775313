#pragma once
// Answers shaped as the three platforms really send them, every member a reader skips included:
// NetEase songs with their quality levels and privileges, a NetEase playlist detail that carries
// its whole track list, QQ Music songs as the service lists them, and Xiaoyuzhou episodes with
// their show notes and the podcast embedded in each. Sizes match what the services send: about
// 1.9 KB per NetEase song with its privilege, 2 KB per detail track, 1.4 KB per QQ song, and
// some 4 KB per episode. The tests that realistic answers parse up to each call's body cap, and
// the benchmark that measures what their parse holds, read these.
#include <cstddef>
#include <string>

namespace corvalen::test {

// One song of "/playlist/track/all" or "/song/detail", and its privilege entry.
std::string netease_song(int i);
std::string netease_privilege(int i);
// "/playlist/track/all" or "/song/detail" with songs [first, first + count).
std::string netease_songs_answer(int first, int count);
// "/playlist/detail" of `tracks` songs, each in "tracks" (whole) and in "trackIds".
std::string netease_detail_answer(int tracks, const std::string& name = "分享歌单");
// "/playlist/detail" that lists only its `count` track ids, the shortest way the platform writes
// them: {"id":1,"v":1,"t":0} and on (about 24 bytes an id, 239 KB for 10,000).
std::string netease_small_ids_detail(int count);
// One song of the QQ Music service's playlist listing, and an answer of `count` of them.
std::string qq_song(int i);
std::string qq_songs_answer(int first, int count);
// One episode of "/v1/episode/list", its show notes about `notes_bytes` long; an answer of
// episodes [first, first + count), with a continuation unless `last`.
std::string xiaoyuzhou_episode(int i, std::size_t notes_bytes = 1500);
std::string xiaoyuzhou_episodes_answer(int first, int count, bool last, std::size_t notes_bytes = 1500);

// How many items of `item_bytes` each fill an answer of about `bytes`.
int items_within(std::size_t bytes, std::size_t item_bytes);
// How many songs, each with its privilege, fill a netease_songs_answer of about `bytes` (counted at
// the longest of the first 10,000).
int netease_songs_within(std::size_t bytes);

}  // namespace corvalen::test
