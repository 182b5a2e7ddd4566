// The whole update over FTP against a real vsftpd, and a list that mixes
// HTTP and FTP addresses: the update run in-process (pauses recorded, not
// slept), real sockets and files.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/ftp_peers.h"
#include "support/http_peers.h"
#include "support/loopback.h"
#include "support/recorder.h"
#include "support/transfer_fetch.h"
#include "support/update_folder.h"
#include "updater/update.h"

using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// 200 KB plus 99 bytes, well past the 70000 bytes that the resume test keeps, so the resumed run
// still has about 134 KB left to fetch.
const std::string kCore = PatternBytes(200 * 1024 + 99, 21);
const std::string kSkin = PatternBytes(40 * 1024 + 1, 22);

// One vsftpd serving root_ and one nginx are started once for the whole suite and shared by its
// tests through static members.
class UpdaterFtpTest : public ::testing::Test, protected testsupport::UpdateFolder {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempDir>();
    ASSERT_TRUE(WriteFile(root_->File("QuovelCore.dll"), kCore));
    // Read access for others lets the anonymous FTP login read the file; vsftpd refuses anonymous
    // downloads of files that are not world-readable.
    std::filesystem::permissions(root_->File("QuovelCore.dll"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                     std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    std::string error;
    vsftpd_ = testsupport::StartVsftpd(root_->path(), false, &error);
    ASSERT_TRUE(vsftpd_) << error;
    // nginx serves skin.zip, so a single run's list can mix an HTTP address with the FTP one.
    nginx_ = testsupport::NginxPeer::Start("", &error);
    ASSERT_TRUE(nginx_) << error;
    ASSERT_TRUE(nginx_->WriteRootFile("skin.zip", kSkin));
  }
  // The servers stop before root_ goes, so vsftpd never serves from a folder that has been
  // deleted.
  static void TearDownTestSuite() {
    vsftpd_.reset();
    nginx_.reset();
    root_.reset();
  }

  // Every run in this suite installs version "3.1", which the tests then expect to find in
  // quovel.ini.
  int RunUpdater(const std::string& list) { return UpdateFolder::RunUpdater(list, "3.1"); }

  static std::unique_ptr<TempDir> root_;
  static std::unique_ptr<testsupport::FtpPeer> vsftpd_;
  static std::unique_ptr<testsupport::NginxPeer> nginx_;
};
// The static members are defined out of class; SetUpTestSuite fills them and TearDownTestSuite
// empties them.
std::unique_ptr<TempDir> UpdaterFtpTest::root_;
std::unique_ptr<testsupport::FtpPeer> UpdaterFtpTest::vsftpd_;
std::unique_ptr<testsupport::NginxPeer> UpdaterFtpTest::nginx_;

TEST_F(UpdaterFtpTest, InstallsOverFtpWithABackup) {
  ASSERT_TRUE(WriteFile(Path("QuovelCore.dll"), "old core"));
  EXPECT_EQ(RunUpdater(vsftpd_->Url("/QuovelCore.dll")), 0);
  EXPECT_TRUE(ReadFile(Path("QuovelCore.dll")) == kCore);
  // The replaced file's old content moves into the bak folder.
  EXPECT_EQ(ReadFile(Path("bak/QuovelCore.dll")), "old core");
  EXPECT_EQ(ReadFile(Path("quovel.ini")), "[Version]\nVersion=3.1\n");
}

TEST_F(UpdaterFtpTest, ResumesAPartialStagingFileWithRest) {
  // Leaves the first 70000 bytes in the staging file (the name plus ".bak"), as an interrupted run
  // would.
  ASSERT_TRUE(testsupport::KeepPartOf(vsftpd_->Url("/QuovelCore.dll"), Path("QuovelCore.dll.bak"),
                                      70000));
  EXPECT_EQ(RunUpdater(vsftpd_->Url("/QuovelCore.dll")), 0);
  EXPECT_TRUE(ReadFile(Path("QuovelCore.dll")) == kCore);
  // The server log shows the transfer restarting at the kept length, not at zero.
  EXPECT_NE(vsftpd_->Log().find("REST 70000"), std::string::npos) << vsftpd_->Log();
}

TEST_F(UpdaterFtpTest, MixedListOfHttpAndFtpAddresses) {
  EXPECT_EQ(RunUpdater(nginx_->Url("/skin.zip") + "(;)" + vsftpd_->Url("/QuovelCore.dll")), 0);
  EXPECT_TRUE(ReadFile(Path("skin.zip")) == kSkin);
  EXPECT_TRUE(ReadFile(Path("QuovelCore.dll")) == kCore);
  EXPECT_EQ(ReadFile(Path("quovel.ini")), "[Version]\nVersion=3.1\n");
}

TEST_F(UpdaterFtpTest, MissingFileOverFtpFailsTheRun) {
  // One address fails, so the whole release stays out and no version is recorded.
  EXPECT_EQ(RunUpdater(nginx_->Url("/skin.zip") + "(;)" + vsftpd_->Url("/missing.dll")), 0);
  // The file that came waits staged for the run that brings the whole release.
  EXPECT_FALSE(testsupport::FileExists(Path("skin.zip")));
  EXPECT_TRUE(ReadFile(Path("skin.zip.bak")) == kSkin);
  EXPECT_FALSE(testsupport::FileExists(Path("quovel.ini")));
}

// vsftpd with max_per_ip=1 greets every session beyond the first "421":
// the four files of a release take turns on the one logged-in connection
// it took, and the release goes in, in one run.
TEST(UpdaterOneSessionFtpTest, FourFilesFromAServerOfOneSessionPerAddressInstallInOneRun) {
  TempDir root;
  std::vector<std::string> files;
  std::string list;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "part" + std::to_string(i) + ".dat";
    // Each file gets its own size and seed, so a file installed under another's name fails the
    // comparison below.
    files.push_back(PatternBytes(60 * 1024 + static_cast<std::size_t>(i), 30 + i));
    ASSERT_TRUE(WriteFile(root.File(name), files.back()));
    std::filesystem::permissions(root.File(name), std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
  }
  std::string error;
  // The trailing 1 is the per-address session limit described above.
  auto vsftpd = testsupport::StartVsftpd(root.path(), false, &error, 1);
  ASSERT_TRUE(vsftpd) << error;
  for (int i = 0; i < 4; ++i)
    list += (i ? "(;)" : "") + vsftpd->Url("/part" + std::to_string(i) + ".dat");
  testsupport::UpdateFolder folder;
  EXPECT_EQ(folder.RunUpdater(list, "4.0"), 0);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(ReadFile(folder.Path("part" + std::to_string(i) + ".dat")) == files[i]) << i;
  EXPECT_EQ(ReadFile(folder.Path("quovel.ini")), "[Version]\nVersion=4.0\n");
  const std::string log = vsftpd->Log();
  std::size_t logins = 0;
  // Each search starts one byte past the last hit, so every login line is counted once.
  for (std::size_t at = log.find("\"USER anonymous\""); at != std::string::npos;
       at = log.find("\"USER anonymous\"", at + 1))
    ++logins;
  EXPECT_EQ(logins, 1u) << log;
  // The 421 shows that more sessions were tried and refused, so the single login reflects reuse
  // and not a run that never opened a second session.
  EXPECT_NE(log.find("421 There are too many connections"), std::string::npos) << log;
}

}  // namespace
