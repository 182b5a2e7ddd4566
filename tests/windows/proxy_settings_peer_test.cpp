// The proxy of the user's settings, where Windows keeps them for every
// program (the Internet settings' connection value in the registry, which
// WinHTTP reads), carries quovel-updater.exe to nginx through tinyproxy,
// both run natively beside Wine (tests/windows/peers.sh); a host that the
// bypass list names is reached directly. The settings are the Wine
// prefix's own, so CTest runs this test alone.
#include <gtest/gtest.h>

// Before windows.h can turn CreateDirectory and friends into macros.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/host_win32.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/win_peers.h"
#include "updater/run_log.h"

using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WindowsPath;
using testsupport::WriteFile;

namespace {

const wchar_t kConnections[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t kValue[] = L"DefaultConnectionSettings";

// The user's proxy and bypass list, written as the settings dialog keeps
// them, for the object's lifetime; what stood there before comes back.
class ScopedUserProxy {
 public:
  ScopedUserProxy(const std::string& proxy, const std::string& bypass) {
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_READ | KEY_WRITE,
                          nullptr, &key_, nullptr) != ERROR_SUCCESS)
      return;
    DWORD size = 0;
    if (::RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      old_.resize(size);
      had_ = ::RegQueryValueExW(key_, kValue, nullptr, nullptr, old_.data(), &size) == ERROR_SUCCESS;
    }
    // Its version, a change counter, the flags (direct, and through the
    // proxy), then each text after its length: the proxy, the bypass list,
    // the configuration script (none).
    std::vector<BYTE> value;
    const auto add = [&](std::uint32_t word) {
      for (int i = 0; i < 4; ++i) value.push_back(static_cast<BYTE>(word >> (8 * i)));
    };
    const auto text = [&](const std::string& t) {
      add(static_cast<std::uint32_t>(t.size()));
      value.insert(value.end(), t.begin(), t.end());
    };
    add(0x46);
    add(1);
    add(0x1 | 0x2);
    text(proxy);
    text(bypass);
    text("");
    for (int i = 0; i < 8; ++i) add(0);
    written_ = ::RegSetValueExW(key_, kValue, 0, REG_BINARY, value.data(),
                                static_cast<DWORD>(value.size())) == ERROR_SUCCESS;
  }
  ~ScopedUserProxy() {
    if (!key_) return;
    if (had_)
      ::RegSetValueExW(key_, kValue, 0, REG_BINARY, old_.data(), static_cast<DWORD>(old_.size()));
    else
      ::RegDeleteValueW(key_, kValue);
    ::RegCloseKey(key_);
  }
  bool written() const { return written_; }

 private:
  HKEY key_ = nullptr;
  bool had_ = false;
  bool written_ = false;
  std::vector<BYTE> old_;
};

TEST(WindowsProxySettings, TheUsersProxyCarriesTheUpdateAndItsBypassListGoesAround) {
  testsupport::WinPeers peers;
  std::string error;
  ASSERT_TRUE(testsupport::LoadWinPeers(&peers, &error)) << error;
  ASSERT_GT(peers.proxyPort, 0);
  const std::string proxy = "127.0.0.1:" + std::to_string(peers.proxyPort);
  const std::string content = PatternBytes(40 * 1024 + 1, 53);
  std::filesystem::create_directories(peers.root + "\\proxied");
  const struct Row {
    const char* what;
    std::string proxy;
    std::string bypass;
    std::string host;
    const char* file;
    bool throughProxy;
  } rows[] = {
      {"one proxy for every scheme", proxy, "<local>", "127.0.0.1", "every.bin", true},
      {"<local>: a name without a dot", proxy, "<local>", "localhost", "local.bin", false},
      {"per scheme, an address the bypass list names",
       "http=" + proxy + ";https=127.0.0.1:1", "127.0.0.*", "127.0.0.1", "listed.bin", false},
      {"per scheme, http://", "https=127.0.0.1:1;http=" + proxy, "", "127.0.0.1", "scheme.bin",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(WriteFile(peers.root + "\\proxied\\" + row.file, content));
    const std::string url = "http://" + row.host + ":" + std::to_string(peers.httpPort) +
                            "/proxied/" + row.file;
    TempDir player;
    testsupport::ProgramResult run;
    {
      ScopedUserProxy settings(row.proxy, row.bypass);
      ASSERT_TRUE(settings.written());
      testsupport::ScopedCurrentDir cwd(player.path());
      run = testsupport::RunProgram({WindowsPath(ORVO_UPDATER_BINARY), url, "2.0"});
    }
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(ReadFile(player.File(row.file)) == content);
    const std::string log = ReadFile(player.File(update::kLogFile));
    const std::string route = row.throughProxy
                                  ? "through HTTP proxy " + proxy + " (the user's proxy settings)"
                                  : std::string("direct");
    EXPECT_NE(log.find("request " + url + ": " + route + "\n"), std::string::npos) << log;
    // tinyproxy logs each request as it reads it, before it answers.
    const std::string carried = ":" + std::to_string(peers.httpPort) + "/proxied/" + row.file + " ";
    EXPECT_EQ(ReadFile(peers.logs + "\\tinyproxy.log").find(carried) != std::string::npos,
              row.throughProxy)
        << ReadFile(peers.logs + "\\tinyproxy.log");
  }
}

}  // namespace
