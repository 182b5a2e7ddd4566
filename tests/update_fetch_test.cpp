// One file fetched and installed by the update's two phases over a scripted
// transfer layer: blocks and progress, resumes and fresh starts, failed
// opens, starts and reads, pinned digests, and what the install does with
// the old copy (bak/, its permissions). No network, a real temporary folder,
// recorded sleeps and console.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <climits>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_transfer.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/recorder.h"
#include "support/test_stream.h"
#include "support/update_folder.h"
#include "net/http_socket.h"
#include "net/socket.h"
#include "platform/crypto.h"
#include "updater/update.h"

using testsupport::FakeTransfer;
using testsupport::FileExists;
using testsupport::kOldReleaseKeptText;
using testsupport::ReadFile;
using testsupport::RemoteBytes;
using testsupport::Step;
using testsupport::UpdaterTest;
using testsupport::WriteFile;

namespace {

constexpr std::int32_t kBlock = update::kBlockSize;
constexpr std::int64_t kR = 3000;  // a last block of at least 1024 and below 10240 bytes

// The console texts, byte for byte as the user sees them (UTF-8 here; the
// platform layer converts them for a console that wants another encoding).
const std::string kOpenFailedText = u8"打开网址失败，请稍候再试！";
const std::string kIncompleteText = u8"下载未完成，请稍候再试！";
const std::string kBadFileNameText = u8"下载地址中的文件名无效：";

TEST_F(UpdaterTest, FreshDownloadAsksFullBlocksThenTheRestAndPrintsProgress) {
  fake.Serve(2 * kBlock + kR);
  ASSERT_EQ(Download(), 1);

  EXPECT_EQ(fake.opens, std::vector<std::string>{url});
  EXPECT_EQ(fake.retries, 3);
  EXPECT_EQ(fake.starts, std::vector<std::int64_t>{0});
  EXPECT_EQ(fake.asks, (std::vector<std::int32_t>{kBlock, kBlock, static_cast<std::int32_t>(kR)}));
  // One line after the second block (20480 bytes since the start), none after the third.
  EXPECT_EQ(recorder.console(), u8"[clear]已经下载：20KB,剩余：2KB,请等待...\n");
  EXPECT_TRUE(recorder.sleeps().empty());  // no pause after a start that succeeded
  EXPECT_EQ(fake.closes, 1);
  EXPECT_EQ(fake.frees, 1);
  EXPECT_EQ(ReadFile(Path("setup.exe")), RemoteBytes(0, 2 * kBlock + kR));
  EXPECT_FALSE(FileExists(Path("setup.exe.bak")));
  EXPECT_FALSE(FileExists(Path("bak")));  // no old copy, no backup folder
}

// Reads that bring less than asked (a TLS record each) still fill the
// gathered buffer: a read asks for what is left of it, and it is written out
// whole, not after every record.
TEST_F(UpdaterTest, ShortReadsAreGatheredIntoWholeWrites) {
  constexpr std::int32_t kGather = 256 * 1024;
  fake.Serve(4 * kGather + kR);
  fake.record = 16 * 1024;
  FetchRhythm rhythm;
  rhythm.blockSize = kGather;
  rhythm.gatherBytes = kGather;
  FetchObserver observer;
  const FetchResult result = FetchToFile(fake, url, Path("f.bin"), rhythm, observer);
  EXPECT_EQ(result.end, FetchEnd::kComplete);
  EXPECT_EQ(ReadFile(Path("f.bin")), RemoteBytes(0, 4 * kGather + kR));
  // A full-sized ask starts each buffer but the last (the rest of the file).
  EXPECT_EQ(std::count(fake.asks.begin(), fake.asks.end(), kGather), 4);
  for (std::int32_t ask : fake.asks) EXPECT_GE(ask, std::min<std::int32_t>(16 * 1024, kR));
}

TEST_F(UpdaterTest, ResumesAStagingFileAtItsSize) {
  fake.Serve(2 * kBlock + kR);
  Keep(RemoteBytes(0, kBlock), 2 * kBlock + kR);
  ASSERT_EQ(Download(), 1);
  EXPECT_EQ(fake.starts, std::vector<std::int64_t>{kBlock});
  EXPECT_EQ(fake.asks, (std::vector<std::int32_t>{kBlock, static_cast<std::int32_t>(kR)}));
  EXPECT_EQ(ReadFile(Path("setup.exe")), RemoteBytes(0, 2 * kBlock + kR));
}

// Bytes without a record (an older updater's, a copy a user made) could
// be any release: continuing them at their size would put one release's
// beginning in front of another's rest.
TEST_F(UpdaterTest, AStagingFileWithoutARecordStartsAfresh) {
  fake.Serve(2 * kBlock + kR);
  fake.release = 1;
  ASSERT_TRUE(WriteFile(Path("setup.exe.bak"), RemoteBytes(0, kBlock)));
  ASSERT_EQ(Download(), 1);
  EXPECT_EQ(fake.starts, std::vector<std::int64_t>{0});
  EXPECT_TRUE(ReadFile(Path("setup.exe")) == RemoteBytes(0, 2 * kBlock + kR, 1));
}

TEST_F(UpdaterTest, CompleteStagingFileOrEmptyRemoteIsInstalledWithoutReading) {
  struct Case {
    const char* what;
    std::int64_t remote;
    bool staging;
  } cases[] = {{"staging file as long as the remote file", 5000, true},
               {"remote file of length 0, no staging file", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTransfer api;
    api.Serve(c.remote);
    api.validator = "\"v1\"";
    std::filesystem::remove(Path("setup.exe"));
    if (c.staging) Keep(RemoteBytes(0, c.remote), c.remote, "\"v1\"");
    EXPECT_EQ(testsupport::DownloadFile(url, api), 1);
    EXPECT_TRUE(api.asks.empty());
    EXPECT_EQ(ReadFile(Path("setup.exe")), RemoteBytes(0, c.remote));
    EXPECT_FALSE(FileExists(Path("setup.exe.bak")));
  }
}

TEST_F(UpdaterTest, StagingAndBackupNames) {
  std::string name;
  ASSERT_TRUE(GetTransferFileName(ParsedUrl::Of("http://a/abcdefghijklmnopqrst"), &name));
  EXPECT_EQ(name, "abcdefghijklmnopqrst");
  EXPECT_EQ(update::StagingPathIn(dir.path(), name), dir.File("abcdefghijklmnopqrst.bak"));
  ASSERT_TRUE(GetTransferFileName(ParsedUrl::Of("ftp://h/pub/a%20b.zip"), &name));
  EXPECT_EQ(name, "a b.zip");
}

TEST_F(UpdaterTest, NamesThatLeaveTheFolderAreRefusedBeforeAnyNetwork) {
  for (const char* address : {"http://h/dir/", "http://h/.", "http://h/..", "ftp://h/"}) {
    SCOPED_TRACE(address);
    FakeTransfer api;
    recorder.clear();
    EXPECT_EQ(testsupport::DownloadFile(address, api), 0);
    EXPECT_TRUE(api.opens.empty());
    EXPECT_EQ(api.retries, -1);  // not even options were made
    EXPECT_EQ(recorder.console(), kBadFileNameText + address + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST_F(UpdaterTest, OldCopyGoesToBakReplacingAnOlderBackup) {
  fake.Serve(kR);
  ASSERT_TRUE(WriteFile(Path("setup.exe"), "old copy"));
  std::filesystem::create_directory(Path("bak"));
  ASSERT_TRUE(WriteFile(Path("bak/setup.exe"), "older backup"));
  ASSERT_EQ(Download(), 1);
  EXPECT_EQ(ReadFile(Path("bak/setup.exe")), "old copy");
  EXPECT_EQ(ReadFile(Path("setup.exe")), RemoteBytes(0, kR));
  EXPECT_FALSE(FileExists(Path("setup.exe.bak")));
}

TEST_F(UpdaterTest, FailedInstallKeepsTheStagingFileAndReportsFailure) {
  // "bak" is a file, so the old copy cannot move away and the final name stays taken.
  fake.Serve(kR);
  fake.validator = "\"v1\"";
  ASSERT_TRUE(WriteFile(Path("setup.exe"), "old copy"));
  ASSERT_TRUE(WriteFile(Path("bak"), "not a folder"));
  EXPECT_EQ(Download(), 0);
  EXPECT_EQ(ReadFile(Path("setup.exe")), "old copy");
  EXPECT_EQ(ReadFile(Path("setup.exe.bak")), RemoteBytes(0, kR));
  EXPECT_EQ(recorder.console(), u8"bak 不是文件夹，无法备份旧文件：setup.exe\n" + kOldReleaseKeptText);

  // A later run finds the staging file complete, still the server's current
  // release, and installs it once the way is free.
  std::filesystem::remove(Path("bak"));
  FakeTransfer again;
  again.Serve(kR);
  again.validator = "\"v1\"";
  EXPECT_EQ(testsupport::DownloadFile(url, again), 1);
  EXPECT_TRUE(again.asks.empty());
  EXPECT_EQ(ReadFile(Path("setup.exe")), RemoteBytes(0, kR));
  EXPECT_EQ(ReadFile(Path("bak/setup.exe")), "old copy");
  EXPECT_FALSE(FileExists(Path("setup.exe.bak.resume")));  // gone with the install
}

// A staging file begun from one release is never finished or installed
// with another: what began it is kept beside it and compared.
TEST_F(UpdaterTest, StagingFileOfAnOlderReleaseStartsAfresh) {
  struct Case {
    const char* what;
    std::int64_t kept;        // bytes in the staging file after the first run
    std::string validator;    // the server's mark on the second run
    std::int64_t length;      // the server's length on the second run
    bool resumed;
  } cases[] = {
      {"whole, same release", kR, "\"v1\"", kR, true},
      {"whole, new release of the same size", kR, "\"v2\"", kR, false},
      {"partial, same release", kBlock, "\"v1\"", 2 * kBlock, true},
      {"partial, new release of the same size", kBlock, "\"v2\"", 2 * kBlock, false},
      {"partial, larger release, no mark", kBlock, "", 3 * kBlock, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(Path("setup.exe"));
    std::filesystem::remove(Path("setup.exe.bak"));
    {
      FakeTransfer first;
      first.Serve(c.kept == kR ? kR : 2 * kBlock);
      first.validator = "\"v1\"";
      first.reads = {Step::kData, Step::kFail, Step::kFail, Step::kFail, Step::kFail};
      if (c.kept == kR) {
        // Whole but not installed: an old copy that cannot move into "bak".
        ASSERT_TRUE(WriteFile(Path("setup.exe"), "old copy"));
        ASSERT_TRUE(WriteFile(Path("bak"), "not a folder"));
      }
      EXPECT_EQ(testsupport::DownloadFile(url, first), 0);
      std::filesystem::remove(Path("bak"));
      ASSERT_TRUE(ReadFile(Path("setup.exe.bak")) == RemoteBytes(0, c.kept));
    }
    FakeTransfer second;
    second.Serve(c.length);
    second.validator = c.validator;
    second.release = c.validator == "\"v1\"" ? 0 : 1;
    EXPECT_EQ(testsupport::DownloadFile(url, second), 1);
    EXPECT_TRUE(ReadFile(Path("setup.exe")) == RemoteBytes(0, c.length, second.release));
    std::filesystem::remove_all(Path("bak"));
    if (c.resumed && c.kept < c.length) {
      EXPECT_EQ(second.starts, std::vector<std::int64_t>{c.kept});
      EXPECT_EQ(second.checks,
                (std::vector<std::pair<std::string, std::int64_t>>{{"\"v1\"", c.length}}));
    } else if (!c.resumed) {
      // The range asked for the recorded release; the server's answer
      // proved another, and the file started afresh.
      EXPECT_EQ(second.starts, (std::vector<std::int64_t>{c.kept, 0}));
    }
  }
}

// An address may pin the file's SHA-256: only that file is installed; the
// digest covers the bytes kept from an earlier run too, and a continuation
// that misses it is fetched again from byte 0 in the same run.
TEST_F(UpdaterTest, PinnedDigestDecidesWhatIsInstalled) {
  const std::int64_t size = 2 * kBlock + kR;
  auto digest = platform::CreateSha256();
  ASSERT_TRUE(digest);
  const std::string bytes = RemoteBytes(0, size);
  digest->Update(bytes.data(), bytes.size());
  const std::string right = digest->FinishHex();
  const std::string wrong = std::string(63, '0') + "1";
  struct Case {
    const char* what;
    std::string pin;
    std::string kept;  // the staging file before the run
    int result;
    std::size_t opens;
  } cases[] = {
      {"right digest", right, "", 1, 1},
      {"right digest, upper case, resumed", right, RemoteBytes(0, kBlock), 1, 1},
      {"wrong digest", wrong, "", 0, 1},
      {"right digest, but the kept prefix is wrong", right, std::string(kBlock, 'x'), 1, 2},
      {"wrong digest, resumed", wrong, RemoteBytes(0, kBlock), 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(Path("setup.exe"));
    std::filesystem::remove(Path("setup.exe.bak"));
    if (!c.kept.empty()) Keep(c.kept, size);
    recorder.clear();
    FakeTransfer api;
    api.Serve(size);
    std::string pin = c.pin;
    if (std::string(c.what).find("upper") != std::string::npos)
      for (char& ch : pin) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string pinned = url + "#sha256=" + pin;
    EXPECT_EQ(testsupport::DownloadFile(pinned, api), c.result);
    EXPECT_EQ(api.opens, std::vector<std::string>(c.opens, pinned));
    if (c.opens == 2) {
      EXPECT_EQ(api.starts, (std::vector<std::int64_t>{kBlock, 0}));
    }
    if (c.result == 1) {
      EXPECT_TRUE(ReadFile(Path("setup.exe")) == bytes);
    } else {
      // Wrong bytes are deleted, not kept for a later run to resume.
      EXPECT_FALSE(FileExists(Path("setup.exe")));
      EXPECT_FALSE(FileExists(Path("setup.exe.bak")));
      const std::string said = u8"文件校验失败，已删除下载的文件：" + pinned + "\n";
      const std::string console = recorder.console();
      EXPECT_EQ(console.substr(console.size() - std::min(console.size(), said.size())), said);
    }
  }
  recorder.clear();
  FakeTransfer api;
  EXPECT_EQ(testsupport::DownloadFile(url + "#sha256=abc", api), 0);
  EXPECT_TRUE(api.opens.empty());
  EXPECT_EQ(recorder.console(), u8"下载地址中的校验值无效：" + url + "#sha256=abc\n");
}

TEST_F(UpdaterTest, DirectoryAtTheFinalPathIsNoOldCopy) {
  fake.Serve(kR);
  std::filesystem::create_directory(Path("setup.exe"));
  EXPECT_EQ(Download(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(Path("setup.exe")));
  EXPECT_FALSE(FileExists(Path("bak")));
  EXPECT_EQ(ReadFile(Path("setup.exe.bak")), RemoteBytes(0, kR));
}

TEST_F(UpdaterTest, StagingFileThatCannotBeCreatedClosesTheTransferAndSaysSo) {
  fake.Serve(kR);
  std::filesystem::create_directory(Path("setup.exe.bak"));
  EXPECT_EQ(Download(), 0);
  EXPECT_EQ(fake.closes, 1);
  EXPECT_EQ(fake.frees, 1);
  EXPECT_TRUE(fake.asks.empty());
  EXPECT_EQ(recorder.console(), u8"无法创建下载文件：" + Path("setup.exe.bak") + "\n");
}

TEST_F(UpdaterTest, FourthFailedReadEndsTheLoopAndKeepsTheStagingFile) {
  fake.Serve(3 * kBlock);
  fake.reads = {Step::kFail, Step::kFail, Step::kData, Step::kFail, Step::kFail};
  EXPECT_EQ(Download(), 0);
  EXPECT_EQ(fake.asks.size(), 5u);
  // One pause after each failed read, none after the start.
  EXPECT_EQ(recorder.sleeps(), std::vector<std::uint32_t>(4, 1000));
  EXPECT_FALSE(FileExists(Path("setup.exe")));
  EXPECT_EQ(ReadFile(Path("setup.exe.bak")), RemoteBytes(0, kBlock));
  EXPECT_EQ(recorder.console(), kIncompleteText);

  // The next run continues where this one stopped.
  FakeTransfer again;
  again.Serve(3 * kBlock);
  EXPECT_EQ(testsupport::DownloadFile(url, again), 1);
  EXPECT_EQ(again.starts, std::vector<std::int64_t>{kBlock});
  EXPECT_EQ(ReadFile(Path("setup.exe")), RemoteBytes(0, 3 * kBlock));
}

TEST_F(UpdaterTest, TransferEndingEarlyIsNotInstalled) {
  fake.length = 2 * kBlock;
  fake.size = kBlock + 5;  // the server closes after this many bytes
  EXPECT_EQ(Download(), 0);
  EXPECT_FALSE(FileExists(Path("setup.exe")));
  EXPECT_EQ(ReadFile(Path("setup.exe.bak")), RemoteBytes(0, kBlock + 5));
}

#if !defined(_WIN32)
TEST_F(UpdaterTest, FullDiskKeepsTheWholePrefixAndInstallsNothing) {
  struct Case {
    const char* what;
    std::int64_t room;  // bytes the disk takes
    bool lengthKnown;
  } cases[] = {{"full inside the second block: a short write", kBlock + 1000, true},
               {"full right after the first block: nothing of the second written", kBlock, true},
               // No length to compare with: only the failed write tells that
               // the file is not whole.
               {"unknown length, a short write", kBlock + 1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Path("bak"));
    std::filesystem::remove(Path("setup.exe.bak"));
    ASSERT_TRUE(WriteFile(Path("setup.exe"), "old copy"));
    recorder.clear();
    FakeTransfer api;
    api.Serve(3 * kBlock);
    if (!c.lengthKnown) api.length = -1;
    {
      testsupport::FileSizeCap cap(static_cast<rlim_t>(c.room));
      ASSERT_TRUE(cap.ok());
      EXPECT_EQ(testsupport::DownloadFile(url, api), 0);
    }
    // Writes are gathered, so the failure shows when they go out; every
    // byte on disk is the remote file's own, at its own place.
    EXPECT_TRUE(ReadFile(Path("setup.exe.bak")) == RemoteBytes(0, c.room));
    EXPECT_TRUE(ReadFile(Path("setup.exe")) == "old copy") << "the old copy was replaced";
    EXPECT_FALSE(FileExists(Path("bak")));
    const std::string console = recorder.console();
    EXPECT_EQ(console.substr(console.size() - std::min(console.size(), kIncompleteText.size())),
              kIncompleteText);

    // With room again, the next run continues behind the prefix (or, with
    // no length to trust it by, the server's whole file to the range starts
    // it afresh).
    FakeTransfer again;
    again.Serve(3 * kBlock);
    if (!c.lengthKnown) again.length = -1;
    EXPECT_EQ(testsupport::DownloadFile(url, again), 1);
    const std::vector<std::int64_t> starts =
        c.lengthKnown ? std::vector<std::int64_t>{c.room} : std::vector<std::int64_t>{c.room, 0};
    EXPECT_EQ(again.starts, starts);
    EXPECT_TRUE(ReadFile(Path("setup.exe")) == RemoteBytes(0, 3 * kBlock));
    EXPECT_EQ(ReadFile(Path("bak/setup.exe")), "old copy");
  }
}
#endif

TEST_F(UpdaterTest, SizesAreNotCutTo32Bits) {
  const std::int64_t fourGiB = std::int64_t(1) << 32;
  // 4 GiB + 10 announced, 10 bytes delivered: never installed.
  fake.length = fourGiB + 10;
  fake.size = 10;
  EXPECT_EQ(Download(), 0);
  EXPECT_FALSE(FileExists(Path("setup.exe")));

  // A sparse staging file of 4 GiB continues at its full 64-bit offset.
  std::filesystem::resize_file(Path("setup.exe.bak"), fourGiB);
  FakeTransfer big;
  big.Serve(fourGiB + 10);
  EXPECT_EQ(testsupport::DownloadFile(url, big), 1);
  EXPECT_EQ(big.starts, std::vector<std::int64_t>{fourGiB});
  EXPECT_EQ(big.asks, std::vector<std::int32_t>{10});
  EXPECT_EQ(std::filesystem::file_size(Path("setup.exe")), static_cast<std::uintmax_t>(fourGiB + 10));
  std::ifstream in(Path("setup.exe"), std::ios::binary);
  in.seekg(fourGiB);
  std::string tail(10, '\0');
  in.read(tail.data(), 10);
  EXPECT_EQ(tail, RemoteBytes(fourGiB, 10));
}

TEST_F(UpdaterTest, UnknownLengthStartsEmptyAndReadsUntilTheServerEnds) {
  Keep("stale bytes of an earlier run", -1);
  fake.length = -1;
  fake.size = kBlock + kR;
  ASSERT_EQ(Download(), 1);
  // A server without a length answers the range with the whole file.
  EXPECT_EQ(fake.starts, (std::vector<std::int64_t>{29, 0}));
  EXPECT_EQ(fake.asks, (std::vector<std::int32_t>{kBlock, kBlock, kBlock}));
  EXPECT_EQ(ReadFile(Path("setup.exe")), RemoteBytes(0, kBlock + kR));
  EXPECT_EQ(recorder.console(), u8"[clear]已经下载：12KB,剩余：0KB,请等待...\n");
}

TEST_F(UpdaterTest, StagingFileLongerThanTheRemoteFileStartsAfresh) {
  Keep(std::string(kR + 1, 'x'), kR + 1, "\"v1\"");
  fake.Serve(kR);
  ASSERT_EQ(Download(), 1);
  EXPECT_EQ(fake.starts, (std::vector<std::int64_t>{kR + 1, 0}));
  EXPECT_EQ(ReadFile(Path("setup.exe")), RemoteBytes(0, kR));
}

TEST_F(UpdaterTest, RefusedResumeNeverAppendsTheBeginningBehindOldBytes) {
  // The server proves it cannot continue at the offset: no use asking again.
  Keep(RemoteBytes(0, kBlock), 2 * kBlock + kR);
  fake.Serve(2 * kBlock + kR);
  fake.startResults = {0};
  ASSERT_EQ(Download(), 1);
  // The fresh start is asked for at once, so that its own length and mark
  // are kept beside the new staging file.
  EXPECT_EQ(fake.starts, (std::vector<std::int64_t>{kBlock, 0}));
  EXPECT_TRUE(recorder.sleeps().empty());
  EXPECT_EQ(ReadFile(Path("setup.exe")), RemoteBytes(0, 2 * kBlock + kR));
}

TEST_F(UpdaterTest, StartIsRetriedUntilItSucceeds) {
  fake.Serve(kR);
  fake.startResults = {0, 1};
  ASSERT_EQ(Download(), 1);
  EXPECT_EQ(fake.starts, (std::vector<std::int64_t>{0, 0}));
  // A pause after the failed attempt only.
  EXPECT_EQ(recorder.sleeps(), (std::vector<std::uint32_t>{1000}));
}

// The real transfer on an in-memory server: every start the updater asks
// for (the open's GET and its retries, then the start attempts) meets a busy
// server, and the read that then starts the retrieval brings the release of
// 300,000 bytes, which is installed whole.
TEST_F(UpdaterTest, TheReleaseTheRetrievalBringsIsInstalledWhole) {
  const std::string release = RemoteBytes(0, 300000, 1);
  const std::string busy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
  auto answers = std::make_shared<std::deque<std::string>>(std::deque<std::string>{
      busy, busy, busy, busy, busy,
      "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + release});
  testsupport::TestConnector connector({}, nullptr);
  connector.Listen("h", 80, answers);
  ScopedConnector scope(connector);
  ASSERT_EQ(testsupport::DownloadFile(url, RealTransferApi()), 1);
  EXPECT_TRUE(answers->empty());  // the five busy answers spent the starts
  EXPECT_TRUE(ReadFile(Path("setup.exe")) == release);
}

TEST_F(UpdaterTest, ThreeFailedOpensPrintTheMessage) {
  fake.failedOpens = 3;
  EXPECT_EQ(Download(), 0);
  EXPECT_EQ(fake.opens.size(), 3u);
  EXPECT_EQ(recorder.sleeps(), std::vector<std::uint32_t>(3, 1000));
  EXPECT_EQ(recorder.console(), kOpenFailedText);
  EXPECT_EQ(fake.frees, 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A server that refused the address's login refuses it again: the login is
// sent once, not once per open attempt.
TEST_F(UpdaterTest, ARefusedLoginEndsTheOpensAtOnce) {
  fake.failedOpens = 3;
  fake.openError = http_error::kLoginRefused;
  EXPECT_EQ(Download(), 0);
  EXPECT_EQ(fake.opens.size(), 1u);
  EXPECT_TRUE(recorder.sleeps().empty());
  EXPECT_EQ(recorder.console(), kOpenFailedText);
}

TEST_F(UpdaterTest, SecondOpenAttemptMaySucceed) {
  fake.failedOpens = 1;
  fake.Serve(kR);
  EXPECT_EQ(Download(), 1);
  EXPECT_EQ(fake.opens.size(), 2u);
  EXPECT_EQ(recorder.sleeps(), (std::vector<std::uint32_t>{1000}));  // after the failed open
}

TEST_F(UpdaterTest, NoOptionsRecordMeansNoTransfer) {
  fake.noOptions = true;
  EXPECT_EQ(Download(), 0);
  EXPECT_TRUE(fake.opens.empty());
  EXPECT_EQ(recorder.console(), "");
}

#if !defined(_WIN32)
// A new copy of a program keeps the execute bits of the one it replaces.
TEST_F(UpdaterTest, InstalledFileKeepsThePermissionsOfTheOldCopy) {
  fake.Serve(kR);
  ASSERT_TRUE(WriteFile(Path("setup.exe"), "old"));
  std::filesystem::permissions(Path("setup.exe"), std::filesystem::perms(0750));
  ASSERT_EQ(Download(), 1);
  EXPECT_EQ(std::filesystem::status(Path("setup.exe")).permissions(), std::filesystem::perms(0750));
}

// A current folder deeper than PATH_MAX: its path is learned whole, and no
// file goes anywhere else (such as the root).
TEST_F(UpdaterTest, FolderDeeperThanPathMaxIsNeverTheRoot) {
  std::string deep = dir.path();
  const std::string segment(200, 'd');
  std::filesystem::path here = dir.path();
  std::string current;
  {
    // Walk down by relative names: the whole path is longer than a path may be.
    testsupport::ScopedCurrentDir cwd(dir.path());
    for (int i = 0; i < 25; ++i) {
      std::filesystem::create_directory(segment);
      ASSERT_EQ(::chdir(segment.c_str()), 0);
    }
    current = platform::CurrentDirectory();
    EXPECT_GT(current.size(), static_cast<std::size_t>(PATH_MAX));
    EXPECT_EQ(current.rfind(dir.path(), 0), 0u);
    fake.Serve(kR);
    Download();
    EXPECT_FALSE(FileExists("/setup.exe"));
    EXPECT_FALSE(FileExists("/setup.exe.bak"));
    for (int i = 0; i < 25; ++i) ASSERT_EQ(::chdir(".."), 0);
  }
  std::filesystem::remove_all(dir.File(segment));
}
#endif

}  // namespace
