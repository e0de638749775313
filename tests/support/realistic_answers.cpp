/*
 * Builds JSON answers by joining raw string literals with numbers worked out from an item's index.
 * Item functions write one song, privilege or episode, and answer functions wrap a run of
 * consecutive items in the surrounding object. The same arguments give the same text, with no
 * state kept between calls, so a test can work out which ids to expect. Nothing is escaped on the
 * way in: text put between the literals must already be valid inside a JSON string.
 */
#include "support/realistic_answers.h"

namespace corvalen::test {

namespace {

// Takes long long so that ids and millisecond times beyond 32 bits pass through whole; int
// arguments widen.
std::string n(long long v) { return std::to_string(v); }

// A quality level of a NetEase song: bit rate, file id, size, volume and sample rate.
std::string level(int i, int br, int factor) {
  // The LL keeps the product in 64 bits. For i = 10, br = 320000 and factor 3, the size is
  // 10,200,000 + 370 = 10,200,370. The minus sign of "vd" is in the literal, so 50000 + 10 comes
  // out as -50010.
  return R"({"br":)" + n(br) + R"(,"fid":0,"size":)" + n(3400000LL * factor + i * 37) + R"(,"vd":-)" +
         n(50000 + i % 997) + R"(,"sr":44100})";
}

// Takes a plain function of one int, which is why the episodes, with their second argument, have a
// loop of their own. The comma goes before every item but the first: join(5, 2, f) gives f(5), a
// comma and f(6). A count of 0 gives an empty string, and so an empty array in the answer.
std::string join(int first, int count, std::string (*item)(int)) {
  std::string out;
  for (int i = first; i < first + count; ++i) out += (i == first ? "" : ",") + item(i);
  return out;
}

}  // namespace

// Indexes are meant to start at 0. The remainders make values recur as in a real list: songs 7 and
// 507 share their first artist, id 12007, while song and album ids stay distinct. "mv" is non-zero
// for multiples of three: song 3 gets 14000003, song 4 gets 0. "pic" is made by putting digits
// side by side, not by adding: song 7 has 109951168100000007, which is past 2^53, so a reader that
// goes through a double loses its last digits; "pic_str" holds the same digits as text.
std::string netease_song(int i) {
  const std::string id = n(1800000000LL + i);
  return R"({"name":"歌曲名称 )" + n(i) + R"( Live版","id":)" + id + R"(,"pst":0,"t":0,"ar":[{"id":)" +
         n(12000 + i % 500) + R"(,"name":"歌手甲乙)" + n(i % 500) + R"(","tns":[],"alias":[]},{"id":)" +
         n(34000 + i % 300) +
         R"(,"name":"合作歌手","tns":[],"alias":[]}],"alia":["电视剧《某某》插曲"],"pop":100,"st":0,"rt":"","fee":8,"v":)" +
         n(10 + i % 40) + R"(,"crbt":null,"cf":"","al":{"id":)" + n(150000000LL + i) + R"(,"name":"专辑名称 )" + n(i) +
         R"(","picUrl":"https://p1.music.126.net/AbCdEfGhIjKlMnOpQrStUv==/109951168)" + n(100000000LL + i) +
         R"(.jpg","tns":[],"pic_str":"109951168)" + n(100000000LL + i) + R"(","pic":109951168)" + n(100000000LL + i) +
         R"(},"dt":)" + n(180000 + i % 120000) + R"(,"h":)" + level(i, 320000, 3) + R"(,"m":)" + level(i, 192000, 2) +
         R"(,"l":)" + level(i, 128000, 1) + R"(,"sq":)" + level(i, 915000, 9) +
         R"(,"hr":null,"a":null,"cd":"01","no":)" + n(1 + i % 12) +
         R"(,"rtUrl":null,"ftype":0,"rtUrls":[],"djId":0,"copyright":1,"s_id":0,"mark":17716748288,"originCoverType":1,)"
         R"("originSongSimpleData":null,"tagPicList":null,"resourceState":true,"version":)" +
         n(1 + i % 9) +
         R"(,"songJumpInfo":null,"entertainmentTags":null,"awardTags":null,"single":0,"noCopyrightRcmd":null,"rtype":0,)"
         R"("rurl":null,"mst":9,"cp":1416682,"mv":)" +
         n(i % 3 ? 0 : 14000000 + i) + R"(,"publishTime":)" + n(1600000000000LL + i * 1000LL) + "}";
}

// The id uses the same formula as netease_song(), so that entry i belongs to song i; change both
// together. Besides the id, just "flag" varies, from 260 to 263: for i = 5 it is 261.
std::string netease_privilege(int i) {
  return R"({"id":)" + n(1800000000LL + i) +
         R"(,"fee":8,"payed":0,"st":0,"pl":320000,"dl":0,"sp":7,"cp":1,"subp":1,"cs":false,"maxbr":999000,"fl":320000,)"
         R"("toast":false,"flag":)" +
         n(260 + i % 4) +
         R"(,"preSell":false,"playMaxbr":999000,"downloadMaxbr":999000,"maxBrLevel":"lossless","playMaxBrLevel":"lossless",)"
         R"("downloadMaxBrLevel":"lossless","plLevel":"exhigh","dlLevel":"none","flLevel":"exhigh","rscl":null,)"
         R"("freeTrialPrivilege":{"resConsumable":false,"userConsumable":false,"listenType":null,"cannotListenReason":null,)"
         R"("playReason":null,"freeLimitTagType":null},"rightSource":0,"chargeInfoList":[{"rate":128000,"chargeUrl":null,)"
         R"("chargeMessage":null,"chargeType":0},{"rate":192000,"chargeUrl":null,"chargeMessage":null,"chargeType":1},)"
         R"({"rate":320000,"chargeUrl":null,"chargeMessage":null,"chargeType":1},{"rate":999000,"chargeUrl":null,)"
         R"("chargeMessage":null,"chargeType":1}],"code":0,"message":null})";
}

// Both arrays run over the same range, so songs and privileges match by position as well as by id.
// With first = 20 and count = 10, they hold items 20 to 29.
std::string netease_songs_answer(int first, int count) {
  return R"({"songs":[)" + join(first, count, netease_song) + R"(],"privileges":[)" +
         join(first, count, netease_privilege) + R"(],"code":200})";
}

std::string netease_detail_answer(int tracks, const std::string& name) {
  std::string ids;
  // Repeats the id and "v" formulas of netease_song(), so an entry here agrees with the whole song
  // in "tracks". The std::string around the literal is needed: the conditional before it yields a
  // char pointer, and two pointers cannot be added.
  for (int i = 0; i < tracks; ++i)
    ids +=
        (i ? "," : "") + std::string(R"({"id":)") + n(1800000000LL + i) + R"(,"v":)" + n(10 + i % 40) +
        R"(,"t":0,"at":)" + n(1650000000000LL + i * 1000LL) +
        R"(,"alg":null,"uid":32953014,"rcmdReason":"","rcmdReasonTitle":"","sc":null,"f":null,"sr":null,"dpr":null})";
  // The playlist object closes before "urls", so "privileges" stands beside it and not inside. The
  // privileges stop at 1000 while the other lists do not: 1500 tracks give 1500 songs, 1500 track
  // ids and 1000 privileges. `name` goes in as it is, so a quote or backslash in it has to arrive
  // escaped.
  return R"({"code":200,"relatedVideos":null,"playlist":{"id":42,"name":")" + name +
         R"(","coverImgId":109951168000000000,"coverImgUrl":"https://p1.music.126.net/cover==/109951168000000000.jpg",)"
         R"("adType":0,"userId":32953014,"createTime":1600000000000,"status":0,"opRecommend":false,"highQuality":false,)"
         R"("newImported":false,"updateTime":1700000000000,"trackCount":)" +
         n(tracks) +
         R"(,"specialType":0,"privacy":0,"trackUpdateTime":1700000000000,"commentThreadId":"A_PL_0_42",)"
         R"("playCount":123456,"trackNumberUpdateTime":1700000000000,"subscribedCount":321,"cloudTrackCount":0,)"
         R"("ordered":true,"description":"歌单的介绍文字","tags":["华语","流行"],"updateFrequency":null,)"
         R"("backgroundCoverId":0,"backgroundCoverUrl":null,"titleImage":0,"titleImageUrl":null,"englishTitle":null,)"
         R"("officialPlaylistType":null,"copied":false,"relateResType":null,"subscribers":[],"subscribed":false,)"
         R"("creator":{"defaultAvatar":false,"province":110000,"authStatus":0,"followed":false,"avatarUrl":"https://p1.music.126.net/a.jpg",)"
         R"("accountStatus":0,"gender":1,"city":110101,"birthday":0,"userId":32953014,"userType":0,"nickname":"用户昵称",)"
         R"("signature":"","description":"","detailDescription":"","avatarImgId":109951165000000000,"backgroundImgId":109951165000000001,)"
         R"("backgroundUrl":"https://p1.music.126.net/b.jpg","authority":0,"mutual":false,"expertTags":null,"experts":null,)"
         R"("djStatus":0,"vipType":11,"remarkName":null,"authenticationTypes":0,"avatarDetail":null}, "tracks":[)" +
         join(0, tracks, netease_song) + R"(],"videoIds":null,"videos":null,"trackIds":[)" + ids +
         R"(],"bannedTrackIds":null,"mvResourceInfos":null,"shareCount":12,"commentCount":34,"remixVideo":null,)"
         R"("sharedUsers":null,"historySharedUsers":null,"gradeStatus":"NONE","score":null,"algTags":null},)"
         R"("urls":null,"privileges":[)" +
         join(0, std::min(tracks, 1000), netease_privilege) + R"(],"sharedPrivilege":null,"resEntrance":null})";
}

std::string netease_small_ids_detail(int count) {
  std::string ids;
  // Ids count from 1, unlike the other lists, and stay short on purpose of size: an entry with a
  // four-digit id takes 23 bytes, 24 with its comma.
  for (int i = 1; i <= count; ++i) ids += std::string(i > 1 ? "," : "") + R"({"id":)" + n(i) + R"(,"v":1,"t":0})";
  // "tracks" is empty though "trackCount" gives the full count, so a reader can learn of the songs
  // from "trackIds" alone.
  return R"({"code":200,"playlist":{"id":42,"name":"分享歌单","trackCount":)" + n(count) +
         R"(,"tracks":[],"trackIds":[)" + ids + "]}}";
}

// The index ends up in seven texts (mids, names and titles), so a song grows by several bytes with
// each further digit of i. The singer's id and mid use the same remainder and therefore stay
// paired: songs 5 and 905 both have singer 4563. "interval" runs from 180 to 299 and "index_album"
// from 1 to 12.
std::string qq_song(int i) {
  const std::string k = n(i);
  return R"({"id":)" + n(200000000LL + i) + R"(,"type":0,"mid":"003aBcDe)" + k + R"(","name":"歌曲名称 )" + k +
         R"(","title":"歌曲名称 )" + k + R"(","subtitle":"","singer":[{"id":)" + n(4558 + i % 900) +
         R"(,"mid":"0025NhlN2y)" + n(i % 900) +
         R"(","name":"歌手甲乙","title":"歌手甲乙","type":0,"uin":0}],"album":{"id":)" + n(8220000 + i) +
         R"(,"mid":"002eFUFm2XYZ)" + k + R"(","name":"专辑名称 )" + k + R"(","title":"专辑名称 )" + k +
         R"(","subtitle":"","time_public":"2020-01-01","pmid":"002eFUFm2XYZ_1"},"mv":{"id":0,"vid":"","name":"","title":"","vt":0},)"
         R"("interval":)" +
         n(180 + i % 120) + R"(,"isonly":0,"language":0,"genre":1,"index_cd":0,"index_album":)" + n(1 + i % 12) +
         R"(,"time_public":"2020-01-01","status":0,"fnote":4009,"file":{"media_mid":"000aBcDe)" + k +
         R"(","size_24aac":0,"size_48aac":1687543,"size_96aac":3412345,"size_192ogg":6123456,"size_192aac":6834567,)"
         R"("size_128mp3":4512345,"size_320mp3":11234567,"size_ape":0,"size_flac":30123456,"size_dts":0,"size_try":0,)"
         R"("try_begin":0,"try_end":0,"url":"","size_hires":0,"hires_sample":0,"hires_bitdepth":0,"b_30s":0,"e_30s":0,)"
         R"("size_96ogg":3012345,"size_360ra":[],"size_dolby":0,"size_new":[0,0,0,0,0,0,0,0]},"pay":{"pay_month":1,)"
         R"("price_track":200,"price_album":0,"pay_play":1,"pay_down":1,"pay_status":0,"time_free":0},"action":{"switch":17413891,)"
         R"("msgid":14,"alert":2,"icons":8527740,"msgshare":0,"msgfav":0,"msgdown":0,"msgpay":6,"switch2":0,"icon2":0},)"
         R"("ksong":{"id":0,"mid":""},"volume":{"gain":-8.21,"peak":0.978,"lra":7.6},"label":"0","url":"","bpm":0,)"
         R"("version":0,"trace":"","data_type":0,"modify_stamp":0,"pingpong":"","aid":0,"ppurl":"","tid":0,"ov":0,)"
         R"("sa":0,"es":"","vs":["","","","","","","","","","","","","","","",""],"vi":[0,0,0],"ktag":"","vf":[0,0,0]})";
}

std::string qq_songs_answer(int first, int count) {
  // "total" is the end of the range, so the answer reads as the tail of its list: first = 100 and
  // count = 50 give a total of 150.
  return R"({"code":200,"total":)" + n(first + count) + R"(,"songs":[)" + join(first, count, qq_song) + "]}";
}

std::string xiaoyuzhou_episode(int i, std::size_t notes_bytes) {
  const std::string k = n(i);
  // Filled by whole paragraphs until notes_bytes is reached, counting bytes and not characters. In
  // UTF-8 the opening of episode 1 is 39 bytes and each added paragraph 76, so a request for 1500
  // adds 20 and ends at 1559. A request for 0 leaves the opening alone. The text has no quotes or
  // backslashes, so it can go into the JSON as it stands.
  std::string notes = "<p>本期节目的内容提要 " + k + "：</p>";
  while (notes.size() < notes_bytes) notes += "<p>00:00 开场，我们聊了聊最近读过的书和看过的电影。</p>";
  // The audio address appears three times, in "enclosure", "mediaKey" and "media", built from the
  // same k; keep them equal when changing one. The embedded podcast is the same for all episodes.
  return R"({"type":"EPISODE","eid":"6500aabbccdd)" + k + R"(","pid":"5e280fab418a84a0461fa1d3","title":"第 )" + k +
         R"( 期：节目的标题","description":"本期节目的简介，讲了几件有意思的事。","duration":)" + n(1800 + i % 3600) +
         R"(,"image":null,"enclosure":{"url":"https://media.xyzcdn.net/5e280fab418a84a0461fa1d3/)" + k +
         R"(.m4a"},"isPrivateMedia":false,"mediaKey":"https://media.xyzcdn.net/5e280fab418a84a0461fa1d3/)" + k +
         R"(.m4a","media":{"id":"6500aabbccdd)" + k + R"(","size":)" + n(40000000 + i) +
         R"(,"mimeType":"audio/mp4","source":{"mode":"PUBLIC","url":"https://media.xyzcdn.net/5e280fab418a84a0461fa1d3/)" +
         k +
         R"(.m4a"}},"podcast":{"type":"PODCAST","pid":"5e280fab418a84a0461fa1d3","title":"播客的名字","author":"主播们",)"
         R"("description":"一档聊天节目。","subscriptionCount":123456,"image":{"picUrl":"https://image.xyzcdn.net/Fabc.png",)"
         R"("largePicUrl":"https://image.xyzcdn.net/Fabc.png@large","middlePicUrl":"https://image.xyzcdn.net/Fabc.png@middle",)"
         R"("smallPicUrl":"https://image.xyzcdn.net/Fabc.png@small","thumbnailUrl":"https://image.xyzcdn.net/Fabc.png@thumbnail",)"
         R"("width":1400,"height":1400,"format":"png"},"color":{"original":"#8a6b4e","light":"#c7ad94","dark":"#5a4633"},)"
         R"("syncMode":"RSS","episodeCount":300,"latestEpisodePubDate":"2024-01-01T00:00:00.000Z","subscriptionStatus":"ON",)"
         R"("subscriptionPush":false,"subscriptionStar":false,"status":"NORMAL","permissions":[{"name":"SHARE","status":"PERMITTED"}],)"
         R"("payType":"FREE","payEpisodeCount":0,"podcasters":[{"type":"USER","uid":"5e1fa0d6c4d24a1a2b3c4d5e","avatar":{"picture":{"picUrl":"https://image.xyzcdn.net/u.jpg","format":"jpg","width":600,"height":600}},"nickname":"主播","isNicknameSet":true,"bio":"简介","gender":"MALE","isCancelled":false,"readTrackInfo":{},"ipLoc":"北京","relationship":"STRANGE","isBlockedByViewer":false}],)"
         R"("hasPopularEpisodes":true},"playCount":)" +
         n(10000 + i) + R"(,"clapCount":0,"commentCount":)" + n(i % 300) + R"(,"favoriteCount":)" + n(i % 500) +
         R"(,"pubDate":"2023-09-12T00:00:00.000Z","status":"NORMAL","isPlayed":false,"isFinished":false,"isFavorited":false,)"
         R"("isPicked":false,"permissions":[{"name":"SHARE","status":"PERMITTED"},{"name":"COMMENT","status":"PERMITTED"}],)"
         R"("payType":"FREE","wechatShare":{"style":"DEFAULT"},"labels":[],"sponsors":[],"isCustomized":false,"ipLoc":"北京",)"
         R"("shownotes":")" +
         notes + R"("})";
}

std::string xiaoyuzhou_episodes_answer(int first, int count, bool last, std::size_t notes_bytes) {
  std::string items;
  for (int i = first; i < first + count; ++i) items += (i == first ? "" : ",") + xiaoyuzhou_episode(i, notes_bytes);
  std::string out = R"({"data":[)" + items + "]";
  // The key names the first episode after this answer: with first = 0 and count = 20 its id ends
  // in 20, which is the "eid" of the item that a following answer with first = 20 begins with. On
  // the last page the member is left out altogether, not set to null.
  if (!last)
    out += R"(,"loadMoreKey":{"pubDate":"2023-09-12T00:00:00.000Z","id":"6500aabbccdd)" + n(first + count) + R"("})";
  return out + "}";
}

// The added 1 is the comma after an item, and the division rounds down: 1,000,000 bytes with items
// of 1399 give 714. The object around the list is not counted, so the finished answer may differ a
// little from `bytes`. The quotient has to fit an int.
int items_within(std::size_t bytes, std::size_t item_bytes) { return static_cast<int>(bytes / (item_bytes + 1)); }

int netease_songs_within(std::size_t bytes) {
  // Index 9999 has four digits and is a multiple of three, so its song carries the long "mv"
  // value. The 2 stands for the commas that a song and its privilege add to their two arrays.
  // Indexes of five digits make longer names, so the figure is meant for lists below 10,000.
  return items_within(bytes, netease_song(9999).size() + netease_privilege(9999).size() + 2);
}

}  // namespace corvalen::test
