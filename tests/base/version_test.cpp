/*
 * Pins the release number, the rule that picks the build id, and the platform tag and frozen flag,
 * which are checked against uname and the CORVALEN_FROZEN macro.
 */
#include "base/version.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <sys/utsname.h>

namespace corvalen {
namespace {

TEST(Version, IsTheReleaseNumber) { EXPECT_STREQ(version, "0.9.9"); }

TEST(Version, BuildIdFallsBackToDevWithoutConstants) {
  EXPECT_EQ(detail::build_id_from(false, "0.9.9-20261215-101500-abcdef0"), "dev");
  // The flag alone is not enough: with a null id the answer is still "dev".
  EXPECT_EQ(detail::build_id_from(true, nullptr), "dev");
  EXPECT_EQ(detail::build_id_from(true, "0.9.9-20261215-101500-abcdef0"), "0.9.9-20261215-101500-abcdef0");
}

TEST(Version, BuildIdOfThisBuildHasItsForm) {
  const QString id = build_id();
  static const QRegularExpression packaged(QStringLiteral("^0\\.9\\.9-\\d{8}-\\d{6}-[0-9a-f]{7}$"));
  // Either form passes, so the test holds in a plain build and in one given its build constants.
  EXPECT_TRUE(id == QLatin1String("dev") || packaged.match(id).hasMatch()) << id.toStdString();
}

TEST(Version, PlatformIsLowerCaseSystemAndMachine) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  const QString expected = QString::fromUtf8(u.sysname).toLower() + '-' + QString::fromUtf8(u.machine).toLower();
  EXPECT_EQ(platform_tag(), expected);
  EXPECT_EQ(platform_tag(), platform_tag().toLower());
}

TEST(Version, FrozenIsTheCompileTimeFact) {
#ifdef CORVALEN_FROZEN
  EXPECT_TRUE(is_frozen());
#else
  EXPECT_FALSE(is_frozen());
#endif
}

}  // namespace
}  // namespace corvalen
