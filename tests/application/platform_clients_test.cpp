/*
 * Checks LinuxClientLauncher against files made in temporary folders. One test builds a small
 * process table and asks which programs count as running; the other checks that start and
 * open_link refuse unsuitable input and set the matching error text.
 */
#include "application/platform_clients.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace corvalen::application {
namespace {

// Creates the parent folders first, because QFile::open does not. A failed ASSERT leaves only this
// helper, not the calling test, and needs the helper to return void.
void write(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

TEST(LinuxClientLauncher, FindsNoClientAndReadsTheProcessTable) {
  QTemporaryDir proc;
  ASSERT_TRUE(proc.isValid());
  write(proc.filePath("12/comm"), "bash\n");
  // The length is given because a command line holds NUL separators: 13 characters, NUL, "-l", NUL
  // make 17. Without it the array would end at the first NUL.
  write(proc.filePath("12/cmdline"), QByteArray("/usr/bin/bash\0-l\0", 17));
  write(proc.filePath("40/comm"), "wine-preloader\n");
  write(proc.filePath("40/cmdline"), QByteArray("C:\\Program Files\\QQMusic\\QQMusic.exe\0", 37));
  write(proc.filePath("self/comm"), "QQMusic.exe\n");  // not a process number
  LinuxClientLauncher launcher(proc.path());
  EXPECT_FALSE(launcher.find("qq", "track", "abc", "1"));
  EXPECT_FALSE(launcher.find("netease", "playlist", "7", ""));
  // Process 40 is named wine-preloader in comm, so this match can come only from the last path
  // part of its command line.
  EXPECT_TRUE(launcher.process_running("/opt/qq/QQMusic.exe"));
  EXPECT_TRUE(launcher.process_running("D:\\QQMusic\\QQMusic.exe"));
  EXPECT_FALSE(launcher.process_running("/opt/qq/qqmusic.exe"));  // names compare exactly
  EXPECT_FALSE(launcher.process_running("/opt/qq/"));
  // With this command line gone, no match is left for process 40, so the next check rests on the
  // comm entry of process 41.
  QFile::remove(proc.filePath("40/cmdline"));
  write(proc.filePath("41/comm"), "QQMusic.exe\n");
  EXPECT_TRUE(launcher.process_running("QQMusic.exe"));
}

TEST(LinuxClientLauncher, StartsOnlyTheClientProgramAndOpensOnlyClientLinks) {
  QTemporaryDir dir;
  LinuxClientLauncher launcher;
  QString error;
  EXPECT_FALSE(launcher.start(dir.filePath("QQMusic.exe"), {}, error));  // missing
  EXPECT_EQ(error, QStringLiteral("不是客户端程序文件"));
  QDir().mkpath(dir.filePath("QQMusic.exe.d/QQMusic.exe"));
  EXPECT_FALSE(launcher.start(dir.filePath("QQMusic.exe.d/QQMusic.exe"), {}, error));  // a folder
  write(dir.filePath("other.sh"), "#!/bin/sh\n");
  EXPECT_FALSE(launcher.start(dir.filePath("other.sh"), {}, error));  // another name
  write(dir.filePath("x\\QQMusic.exe"), "#!/bin/sh\n");
  EXPECT_FALSE(launcher.start(dir.filePath("x\\QQMusic.exe"), {}, error));  // the backslash is in the name
  EXPECT_EQ(error, QStringLiteral("不是客户端程序文件"));
  // Covers a web link, a file link, a bare scheme name without "://" and an empty text.
  for (const char* url : {"https://music.163.com/", "file:///etc/passwd", "orpheus", ""}) {
    // Cleared so that the message compared below must come from this call and not from the
    // previous link.
    error.clear();
    EXPECT_FALSE(launcher.open_link(QString::fromLatin1(url), error)) << url;
    EXPECT_EQ(error, QStringLiteral("不是客户端链接")) << url;
  }
}

}  // namespace
}  // namespace corvalen::application
