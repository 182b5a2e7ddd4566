// The update run and the fetch-and-install over a scripted transfer layer:
// no network, a real temporary folder, recorded sleeps and console.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <functional>
#include <cctype>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_transfer.h"
#include "support/loopback.h"
#include "support/process.h"
#if defined(_WIN32)
#include "support/host_win32.h"
#endif
#include "support/recorder.h"
#include "support/test_stream.h"
#include "support/update_folder.h"
#include "net/http_socket.h"
#include "net/socket.h"
#include "platform/crypto.h"
#include "updater/run_log.h"
#include "updater/update.h"

using testsupport::FakeTransfer;
using testsupport::FileExists;
using testsupport::kOldReleaseKeptText;
using testsupport::PlatformRecorder;
using testsupport::ReadFile;
using testsupport::RemoteBytes;
using testsupport::Step;
using testsupport::TempDir;
using testsupport::UpdaterTest;
using testsupport::WriteFile;

namespace {

constexpr std::int32_t kBlock = update::kBlockSize;
constexpr std::int64_t kR = 3000;  // a last block of at least 1024 and below 10240 bytes

// The console texts, byte for byte as the user sees them (UTF-8 here; the
// platform layer converts them for a console that wants another encoding).
const std::string kBadArgumentsText = u8"参数不正确，请输入下载地址！";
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

// Files fetched side by side speak at once, also while the log turns over:
// every text reaches the console and the log whole and once, and what the
// log held before is kept in the older log.
TEST(RunLogTest, TextsOfThreadsSpeakingAtOnceStayWhole) {
  TempDir dir;
  PlatformRecorder recorder;
  constexpr int kThreads = 8;
  constexpr int kTexts = 100;
  // Room for a few texts before the log turns over.
  const std::string earlier(update::kLogLimit - 100, 'x');
  ASSERT_TRUE(WriteFile(dir.File(update::kLogFile), earlier + "\n"));
  {
    update::RunLog log(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kTexts; ++i) {
          log.Say("thread %d says %d\n", t, i);
          log.Line("thread " + std::to_string(t) + " notes " + std::to_string(i));
        }
      });
    for (std::thread& thread : threads) thread.join();
  }
  const auto lines = [](const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    std::sort(all.begin(), all.end());
    return all;
  };
  std::vector<std::string> said, logged{earlier};
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kTexts; ++i) {
      said.push_back("thread " + std::to_string(t) + " says " + std::to_string(i));
      logged.push_back(said.back());
      logged.push_back("thread " + std::to_string(t) + " notes " + std::to_string(i));
    }
  std::sort(said.begin(), said.end());
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(lines(recorder.console()), said);
  const std::string current = ReadFile(dir.File(update::kLogFile));
  EXPECT_LE(current.size(), static_cast<std::size_t>(update::kLogLimit));
  EXPECT_EQ(lines(ReadFile(dir.File(std::string(update::kLogFile) + update::kOldLogSuffix)) + current),
            logged);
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
// digest covers the bytes kept from an earlier run too.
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
  } cases[] = {
      {"right digest", right, "", 1},
      {"right digest, upper case, resumed", right, RemoteBytes(0, kBlock), 1},
      {"wrong digest", wrong, "", 0},
      {"right digest, but the kept prefix is wrong", right, std::string(kBlock, 'x'), 0},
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
    EXPECT_EQ(api.opens, std::vector<std::string>{pinned});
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

// ---------------------------------------------------------------- the run

// Serves every address whose text contains "ok"; the others cannot be opened.
class ListTransfer : public FakeTransfer {
 public:
  TransferHandle OpenAt(TransferOptions* options, const ParsedUrl& url, std::int64_t offset,
                        const ReleaseMarks& v, std::int64_t n, std::int64_t* started) override {
    failedOpens = url.GetText().find("ok") == std::string::npos ? 1 << 20 : 0;
    Serve(100);
    return FakeTransfer::OpenAt(options, url, offset, v, n, started);
  }
};

class UpdateRunTest : public UpdaterTest {
 protected:
  ListTransfer list;

  int Run(std::vector<const char*> args) {
    args.insert(args.begin(), "quovel-updater");
    return update::RunUpdate(static_cast<int>(args.size()), args.data(), list);
  }

  // The stand-in player writes its own path into a marker that the test reads.
  std::unique_ptr<testsupport::MarkerFifo> InstallStandInPlayer() {
    return testsupport::InstallStandInPlayer(dir.path());
  }
};

TEST_F(UpdateRunTest, WrongArgumentCountOnlyPrintsTheMessage) {
  for (auto args : {std::vector<const char*>{"http://h/ok"},
                    std::vector<const char*>{"http://h/ok", "1.0", "extra"}}) {
    recorder.clear();
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(recorder.console(), kBadArgumentsText);
  }
  EXPECT_TRUE(list.opens.empty());
}

// Every address is fetched, also after a failed one; any failed one keeps
// the whole release out.
TEST_F(UpdateRunTest, EveryAddressIsFetchedAndAnyFailureKeepsTheReleaseOut) {
  struct Case {
    const char* list;
    std::vector<std::string> opened;  // each distinct address once, in order
    bool versionWritten;
  } cases[] = {
      {"http://h/ok1", {"http://h/ok1"}, true},
      {"http://h/a(;)http://h/ok2", {"http://h/a", "http://h/ok2"}, false},
      {"http://h/ok1(;)http://h/b", {"http://h/ok1", "http://h/b"}, false},
      // An empty address names no file: refused before any open.
      {"http://h/ok1(;)", {"http://h/ok1"}, false},
      {"http://h/ok1(;)(;)http://h/ok2", {"http://h/ok1", "http://h/ok2"}, false},
      {"http://h/ok1(;)http://h/ok2", {"http://h/ok1", "http://h/ok2"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    ListTransfer api;
    std::filesystem::remove(Path("quovel.ini"));
    const char* argv[] = {"quovel-updater", c.list, "2.0.1"};
    EXPECT_EQ(update::RunUpdate(3, argv, api), 0);
    std::vector<std::string> distinct;
    for (const auto& o : api.opens)
      if (distinct.empty() || distinct.back() != o) distinct.push_back(o);
    EXPECT_EQ(distinct, c.opened);
    EXPECT_EQ(FileExists(Path("quovel.ini")), c.versionWritten);
  }
}

// Addresses of one file (on Windows also names that differ in case only)
// fill its one staging file one after the other, and the release installs
// that file once, under the first name the list gives it.
TEST_F(UpdateRunTest, AFileTheListNamesTwiceIsInstalledOnce) {
  struct Case {
    const char* list;
    std::vector<std::string> files;  // the folder's files afterwards, but quovel.ini and the log
  } cases[] = {
      {"http://h/ok.dll(;)http://h/v2/ok.dll", {"ok.dll"}},
#if defined(_WIN32)
      {"http://h/ok/Core.dll(;)http://h/ok/v2/core.dll", {"Core.dll"}},
#else
      {"http://h/ok/Core.dll(;)http://h/ok/v2/core.dll", {"Core.dll", "core.dll"}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    testsupport::TempDir folder;
    testsupport::ScopedCurrentDir here(folder.path());
    ListTransfer api;
    const char* argv[] = {"quovel-updater", c.list, "2.0"};
    EXPECT_EQ(update::RunUpdate(3, argv, api), 0);
    std::vector<std::string> distinct;
    for (const auto& o : api.opens)
      if (distinct.empty() || distinct.back() != o) distinct.push_back(o);
    const std::string list = c.list;
    EXPECT_EQ(distinct, (std::vector<std::string>{list.substr(0, list.find("(;)")),
                                                   list.substr(list.find("(;)") + 3)}));
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      const std::string name = entry.path().filename().u8string();
      if (name != "quovel.ini" && name != update::kLogFile && name != update::kLockFile)
        files.push_back(name);
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(ReadFile(folder.File("quovel.ini")), testsupport::NewIniText("[Version]\nVersion=2.0\n"));
  }
}

TEST_F(UpdateRunTest, WritesTheVersionKeepingTheRestOfTheIniAndStartsThePlayer) {
  auto player = InstallStandInPlayer();
  // Blank lines and the spelling of a key that is matched without regard to
  // case are the INI writer's own business (the platform tests): Windows keeps
  // the key as the file spells it, and Wine drops blank lines.
  const std::string before =
      "; player settings\r\n[Player]\r\nVolume=80\r\n[version]\r\nVersion=1.9\r\nChannel=beta\r\n";
  ASSERT_TRUE(WriteFile(Path("quovel.ini"), before));
#if !defined(_WIN32)
  testsupport::OpenWatch exec(Path("Quovel.exe"));
  ASSERT_TRUE(exec.ok());
#endif
  EXPECT_EQ(Run({"http://h/ok.dll", "2.0.1"}), 0);
#if !defined(_WIN32)
  // The start opened the program's file before the run returned (what the
  // test of the failed run below relies on).
  EXPECT_TRUE(exec.Opened());
#endif
  EXPECT_EQ(ReadFile(Path("quovel.ini")),
            "; player settings\r\n[Player]\r\nVolume=80\r\n[version]\r\nVersion=2.0.1\r\nChannel=beta\r\n");
  EXPECT_EQ(player->Read(testsupport::kWaitMs), Path("Quovel.exe") + "\n");
}

TEST_F(UpdateRunTest, EmptyVersionIsWrittenAsAnEmptyValue) {
  EXPECT_EQ(Run({"http://h/ok.dll", ""}), 0);
  EXPECT_EQ(ReadFile(Path("quovel.ini")), testsupport::NewIniText("[Version]\nVersion=\n"));
}

TEST_F(UpdateRunTest, FailedLastAddressLeavesIniAndPlayerAlone) {
  auto player = InstallStandInPlayer();
  ASSERT_TRUE(WriteFile(Path("quovel.ini"), "[Version]\nVersion=1.9\n"));
#if !defined(_WIN32)
  testsupport::OpenWatch exec(Path("Quovel.exe"));
  ASSERT_TRUE(exec.ok());
#endif
  EXPECT_EQ(Run({"http://h/ok.dll(;)http://h/missing.dll", "2.0.1"}), 0);
  EXPECT_EQ(ReadFile(Path("quovel.ini")), "[Version]\nVersion=1.9\n");
#if defined(_WIN32)
  EXPECT_EQ(player->Read(500), "");  // a bounded look: nothing may come
#else
  // A start would have opened the program's file by now: nothing to wait for.
  EXPECT_FALSE(exec.Opened());
#endif
}

}  // namespace

namespace {

// A version text with a control byte would write INI lines of its own: it
// is refused before anything is fetched.
TEST_F(UpdateRunTest, VersionWithAControlByteIsRefusedBeforeAnyFetch) {
  for (const char* version : {"2.0\r\n[Evil]\r\nKey=1", "2.0\n", "2.\t0"}) {
    SCOPED_TRACE(version);
    recorder.clear();
    EXPECT_EQ(Run({"http://h/ok.dll", version}), 0);
    EXPECT_TRUE(list.opens.empty());
    EXPECT_EQ(recorder.console(), u8"版本号含有控制字符，已拒绝！\n");
    EXPECT_FALSE(FileExists(Path("quovel.ini")));
  }
}

// One run at a time: a second one waits (through the platform's sleep, so
// no real time passes here) and gives up after a minute touching nothing,
// or goes on once the first is done.
TEST_F(UpdateRunTest, SecondRunWaitsForTheFirstOrGivesUp) {
  bool busy = false;
  platform::FileHandle first = platform::TryLockFile(Path(update::kLockFile), &busy);
  ASSERT_NE(first, platform::kInvalidFile);
  EXPECT_EQ(Run({"http://h/ok.dll", "2.0"}), 0);
  EXPECT_TRUE(list.opens.empty());
  EXPECT_EQ(recorder.sleeps(), std::vector<std::uint32_t>(update::kLockWaitSeconds, 1000));
  EXPECT_EQ(recorder.console(), u8"另一个更新程序正在运行，请稍候再试！\n");
  EXPECT_FALSE(FileExists(Path("ok.dll")));

  // The first run ends while the second waits: the second goes on.
  class FirstEndsAtThirdSleep : public platform::Seams {
   public:
    explicit FirstEndsAtThirdSleep(platform::FileHandle first) : first_(first) {}
    void Sleep(std::uint32_t) override {
      if (++slept_ == 3) platform::CloseFile(first_);
    }

   private:
    platform::FileHandle first_;
    int slept_ = 0;
  };
  {
    FirstEndsAtThirdSleep firstEnds(first);
    platform::ScopedSeams scope(firstEnds);
    EXPECT_EQ(Run({"http://h/ok.dll", "2.0"}), 0);
  }
  EXPECT_EQ(list.opens, std::vector<std::string>{"http://h/ok.dll"});
  EXPECT_TRUE(FileExists(Path("ok.dll")));
  EXPECT_EQ(ReadFile(Path("quovel.ini")), testsupport::NewIniText("[Version]\nVersion=2.0\n"));
}

// The staging file reaches the disk before it takes its final name, and the
// folder's entries after; the new quovel.ini before it replaces the old.
TEST_F(UpdateRunTest, FilesAreFlushedBeforeTheyAreRenamed) {
  struct FileEvents : platform::Seams {
    void FileEvent(const std::string& event, const std::string& path) override {
      seen.push_back(event + " " + path);
    }
    std::vector<std::string> seen;
  } watch;
  {
    platform::ScopedSeams scope(watch);
    EXPECT_EQ(Run({"http://h/ok.dll", "2.0"}), 0);
  }
  const std::vector<std::string>& events = watch.seen;
  const auto at = [&](const std::string& prefix, int from = 0) {
    for (std::size_t i = static_cast<std::size_t>(from); i < events.size(); ++i)
      if (events[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  };
  // The last flush of a file (its event names it) before the given event.
  const auto flushOf = [&](const std::string& name, int before) {
    const std::string tail = platform::kPathSeparator + name;
    int found = -1;
    for (int i = 0; i < before; ++i) {
      const std::string& e = events[static_cast<std::size_t>(i)];
      if (e.rfind("flush ", 0) == 0 && e.size() >= tail.size() &&
          e.compare(e.size() - tail.size(), tail.size(), tail) == 0)
        found = i;
    }
    return found;
  };
  const int install = at("rename " + Path("ok.dll.bak") + " -> " + Path("ok.dll"));
  ASSERT_GE(install, 0);
  EXPECT_GE(flushOf("ok.dll.bak", install), 0) << "the staging file is not flushed before its rename";
  EXPECT_GT(at("flush folder ", install), install);
  // The INI's copy: flushed, renamed over the old file.
  int iniRename = -1;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].find(" -> " + Path("quovel.ini")) != std::string::npos) iniRename = static_cast<int>(i);
  ASSERT_GT(iniRename, install);
  EXPECT_GT(flushOf(std::string("quovel.ini") + platform::kTemporarySuffix, iniRename), install);
}

#if !defined(_WIN32)
// Links are never followed: not at the staging file, the final name, bak/
// or its entries, nor quovel.ini. Nothing outside the folder is touched.
TEST_F(UpdateRunTest, LinksAreNeverFollowed) {
  TempDir outside;
  const std::string secret = outside.File("secret");
  const auto reset = [&] {
    for (const char* name : {"ok.dll", "ok.dll.bak", "ok.dll.bak.resume", "bak", "quovel.ini"})
      std::filesystem::remove_all(Path(name));
    ASSERT_TRUE(WriteFile(secret, "secret=1\n"));
    std::filesystem::create_directories(outside.File("dir"));
    ASSERT_TRUE(WriteFile(outside.File("dir/ok.dll"), "theirs"));
    recorder.clear();
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string message;  // the console's last line, "" when the run succeeds
  } cases[] = {
      // Our own names are replaced, not written through.
      {"staging file", [&] { std::filesystem::create_symlink(secret, Path("ok.dll.bak")); }, ""},
      {"final name", [&] { std::filesystem::create_symlink(secret, Path("ok.dll")); },
       u8"拒绝通过链接写入文件：" + Path("ok.dll") + "\n" + kOldReleaseKeptText},
      {"bak itself",
       [&] {
         ASSERT_TRUE(WriteFile(Path("ok.dll"), "old"));
         std::filesystem::create_directory_symlink(outside.File("dir"), Path("bak"));
       },
       u8"bak 不是文件夹，无法备份旧文件：ok.dll\n" + kOldReleaseKeptText},
      {"an entry of bak",
       [&] {
         ASSERT_TRUE(WriteFile(Path("ok.dll"), "old"));
         std::filesystem::create_directory(Path("bak"));
         std::filesystem::create_symlink(outside.File("dir/ok.dll"), Path("bak/ok.dll"));
       },
       ""},
      {"quovel.ini", [&] { std::filesystem::create_symlink(secret, Path("quovel.ini")); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    c.plant();
    EXPECT_EQ(Run({"http://h/ok.dll", "2.0"}), 0);
    EXPECT_EQ(ReadFile(secret), "secret=1\n");
    EXPECT_EQ(ReadFile(outside.File("dir/ok.dll")), "theirs");
    const std::string console = recorder.console();
    EXPECT_EQ(console.substr(console.size() - std::min(console.size(), c.message.size())),
              c.message);
  }
  // The entry of bak was a link: it went, the old copy took its place.
  EXPECT_EQ(ReadFile(Path("ok.dll")).size(), 100u);
}

// A new copy of a program keeps the execute bits of the one it replaces.
TEST_F(UpdaterTest, InstalledFileKeepsThePermissionsOfTheOldCopy) {
  fake.Serve(kR);
  ASSERT_TRUE(WriteFile(Path("setup.exe"), "old"));
  std::filesystem::permissions(Path("setup.exe"), std::filesystem::perms(0750));
  ASSERT_EQ(Download(), 1);
  EXPECT_EQ(std::filesystem::status(Path("setup.exe")).permissions(), std::filesystem::perms(0750));
}

// A folder the run cannot use gets a message, not silence; so does a
// quovel.ini that cannot be written, and the player still starts.
TEST_F(UpdateRunTest, UnusablePlacesAreNamed) {
  std::filesystem::create_directory(Path(update::kLockFile));
  EXPECT_EQ(Run({"http://h/ok.dll", "2.0"}), 0);
  EXPECT_EQ(recorder.console(), u8"拒绝通过链接写入文件：" + Path(update::kLockFile) + "\n");
  EXPECT_TRUE(list.opens.empty());
  std::filesystem::remove(Path(update::kLockFile));

  recorder.clear();
  auto player = InstallStandInPlayer();
  std::filesystem::create_directory(Path("quovel.ini"));
  EXPECT_EQ(Run({"http://h/ok.dll", "2.0"}), 0);
  EXPECT_EQ(recorder.console(), u8"无法写入 quovel.ini，版本未记录！\n");
  EXPECT_EQ(player->Read(testsupport::kWaitMs), Path("Quovel.exe") + "\n");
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
