/*
 * Pins the platform registry from two sides: the table of platform descriptions with its lookups,
 * and the factories that turn an id into a provider or a service manager. The factory tests begin
 * by putting a temporary application data folder in place, because a provider built without a
 * store falls back on the credential file there. The factory members of a table row are tried
 * through altered copies of a row, which shows that they go by the id the copy carries. Results
 * come back as base pointers, so dynamic casts tell the concrete classes apart.
 */
#include "providers/platform/registry.h"

#include "base/paths.h"
#include "providers/platform/local_service.h"
#include "providers/platform/netease.h"
#include "providers/platform/qq.h"
#include "providers/platform/xiaoyuzhou.h"
#include "support/temp_appdata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace corvalen::providers::platform {
namespace {

TEST(Registry, OrderLookupsAndFallbacks) {
  EXPECT_EQ(platform_ids(), (std::vector<QString>{"netease", "qq", "xiaoyuzhou"}));
  EXPECT_EQ(platform_label("netease"), QStringLiteral("网易云音乐"));
  EXPECT_EQ(platform_short("netease"), QStringLiteral("网易云"));
  // There is no shorter form for qq, so its short name is compared with its label instead of with
  // a literal.
  EXPECT_EQ(platform_short("qq"), platform_label("qq"));
  // Unknown ids (older source types, "local", the empty text) come back unchanged.
  EXPECT_EQ(platform_label("local"), QStringLiteral("local"));
  EXPECT_EQ(platform_short(""), QString());
  try {
    // This lookup is strict where the two label lookups hand an unknown id back: a difference in
    // case is enough for a refusal.
    get_platform("QQ");
    FAIL() << "ids are matched exactly";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "未知平台: QQ");
  }
}

TEST(Registry, OnlyXiaoyuzhouHasNoServiceAndAnItemLimit) {
  for (const PlatformSpec& spec : PLATFORMS()) {
    // One flag drives the whole row: without a local service there is no port to draw, hence the
    // pair (0, 0), while the other platforms share one range.
    const bool xyz = spec.id == QLatin1String("xiaoyuzhou");
    EXPECT_EQ(spec.has_local_service, !xyz) << spec.id.toStdString();
    EXPECT_EQ(spec.supports_track_limit, xyz) << spec.id.toStdString();
    EXPECT_EQ(spec.port_range, xyz ? std::pair(0, 0) : std::pair(40000, 49000));
    EXPECT_FALSE(spec.open_action.isEmpty());
  }
  EXPECT_EQ(get_platform("xiaoyuzhou").content_noun, QStringLiteral("播客"));
  EXPECT_EQ(get_platform("xiaoyuzhou").item_noun, QStringLiteral("单集"));
  EXPECT_EQ(get_platform("qq").default_base_url, QStringLiteral("http://127.0.0.1:3200"));
}

// Requires an invalid_argument with exactly this text. ADD_FAILURE lets the checks after a miss go
// on, and an exception of another type is not caught here, so it fails the test.
void expect_unknown(const std::function<void()>& call, const char* message) {
  try {
    call();
    ADD_FAILURE() << "no failure for " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

// Each platform id builds its own provider class on the default credential store (the data folder
// is made then, not before an unknown id is refused), with the platform's default address when
// none is given.
TEST(RegistryFactories, ProvidersByIdOnTheDefaultStore) {
  test::TempAppData appdata;
  const std::filesystem::path data_dir = appdata.root() / paths::DATA_DIR_NAME;
  expect_unknown([] { create_provider("spotify", ""); }, "未知平台: spotify");
  expect_unknown([] { create_service("QQ"); }, "未知平台: QQ");
  EXPECT_FALSE(std::filesystem::exists(data_dir));
  // A copy with only its id changed. The refusal shows that the row's factory looks the id up when
  // it is called and is not bound to netease.
  PlatformSpec odd = get_platform("netease");
  odd.id = QStringLiteral("odd");
  expect_unknown([&] { odd.create_provider(""); }, "未知平台: odd");

  // Each platform gets a token of its own in the one default store, such as tok-qq, so a provider
  // that read another platform's entry would be noticed below.
  for (const QString& id : platform_ids()) {
    PlatformCredential saved;
    saved.platform = id;
    saved.token = QStringLiteral("tok-") + id;
    CredentialStore().save(saved);
  }
  const auto netease = create_provider("netease", "");
  // Fatal on failure, because the next line dereferences the result of the same cast.
  ASSERT_TRUE(std::dynamic_pointer_cast<NeteaseProvider>(netease));
  EXPECT_EQ(std::dynamic_pointer_cast<NeteaseProvider>(netease)->_load_credential()->token, "tok-netease");
  const auto qq = std::dynamic_pointer_cast<QQMusicProvider>(create_provider("qq", ""));
  ASSERT_TRUE(qq);
  EXPECT_EQ(qq->base_url(), DEFAULT_QQ_BASE_URL);
  EXPECT_EQ(qq->_load_credential()->token, "tok-qq");
  const auto xyz = std::dynamic_pointer_cast<XiaoyuzhouProvider>(create_provider("xiaoyuzhou", ""));
  ASSERT_TRUE(xyz);
  EXPECT_EQ(xyz->base_url(), DEFAULT_XIAOYUZHOU_BASE_URL);
  EXPECT_EQ(xyz->store().path(), default_credentials_path());

  // A given store is the one used; a refused address reaches the caller as the provider threw it.
  const CredentialStore own(appdata.root() / "own.json");
  const auto other = std::dynamic_pointer_cast<XiaoyuzhouProvider>(create_provider("xiaoyuzhou", "", own));
  EXPECT_EQ(other->store().path(), own.path());
  EXPECT_THROW(create_provider("xiaoyuzhou", "ftp://x"), std::invalid_argument);
}

TEST(RegistryFactories, ServiceManagersAreNewEveryCall) {
  test::TempAppData appdata;
  const auto first = create_service("xiaoyuzhou");
  ASSERT_TRUE(std::dynamic_pointer_cast<NoopApiService>(first));
  // The first manager is still alive here, so equal pointers could only mean a shared instance and
  // not a reused address.
  EXPECT_NE(first, create_service("xiaoyuzhou"));
  // With nothing to start, the call reports success at once and hands back the address it was
  // given, or the platform's default when it was given none.
  EXPECT_EQ(first->ensure_running("https://x.example"), std::pair(true, QStringLiteral("https://x.example")));
  EXPECT_EQ(first->ensure_running(), std::pair(true, get_platform("xiaoyuzhou").default_base_url));
  EXPECT_TRUE(std::dynamic_pointer_cast<QQApiService>(create_service("qq")));
  const auto netease = create_service("netease");
  EXPECT_TRUE(std::dynamic_pointer_cast<LocalApiService>(netease));
  // The cast above would also succeed for a class derived from LocalApiService, so the QQ manager
  // is ruled out separately.
  EXPECT_FALSE(std::dynamic_pointer_cast<QQApiService>(netease));
  PlatformSpec odd = get_platform("qq");
  odd.id = QStringLiteral("odd");
  EXPECT_THROW(odd.create_service(), std::invalid_argument);
}

// A caller's factory always wins, and the id is then not looked at.
TEST(RegistryFactories, ResolveFactoryPrefersTheCallersOwn) {
  test::TempAppData appdata;
  const CredentialStore store(appdata.root() / "c.json");
  std::vector<std::pair<QString, std::filesystem::path>> calls;
  // One instance made up front, so that comparing pointers proves the result came from this
  // factory.
  const auto made = std::make_shared<XiaoyuzhouProvider>();
  const ProviderFactory factory = [&](const QString& base, std::optional<CredentialStore> given) {
    calls.emplace_back(base, given->path());
    return made;
  };
  // The unknown id would throw if it were looked up; getting the instance back shows that it was
  // not.
  EXPECT_EQ(resolve_factory(factory, "no-such-platform", "https://a.example", store), made);
  EXPECT_EQ(calls, (std::vector<std::pair<QString, std::filesystem::path>>{{"https://a.example", store.path()}}));
  // An empty factory leaves the choice to the id, so the same unknown id is refused two lines
  // further down.
  const auto built = resolve_factory({}, "xiaoyuzhou", "https://b.example", store);
  EXPECT_EQ(built->base_url(), QStringLiteral("https://b.example"));
  EXPECT_THROW(resolve_factory({}, "no-such-platform", ""), std::invalid_argument);
}

}  // namespace
}  // namespace corvalen::providers::platform
