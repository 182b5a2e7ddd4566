// What gets installed can be trusted, against real servers: a staging file
// begun from one release is never finished with another (nginx's ETag and
// Last-Modified with If-Range, vsftpd's MDTM with REST), and a pinned SHA-256
// decides what is installed without ever reaching the server. And over
// https, the minimums of TLS against nginx serving certificates and
// protocols that fall short of them, each refusal read in orvo-fetch's
// error line.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/fetch.h"
#include "platform/crypto.h"
#include "support/ftp_peers.h"
#include "support/http_peers.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/recorder.h"
#include "support/tls_peers.h"
#include "support/update_folder.h"
#include "updater/update.h"

namespace {

using testsupport::NginxLogEntry;
using testsupport::NginxPeer;
using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr std::size_t kSize = 600 * 1024 + 5;
const std::string kRelease1 = PatternBytes(kSize, 31);
const std::string kRelease2 = PatternBytes(kSize, 32);  // the same size, other bytes

// Stops a fetch once it holds at least `stop` bytes: a run cut short.
class StopAfter : public FetchObserver {
 public:
  explicit StopAfter(std::int64_t stop) : stop_(stop) {}
  void Received(std::int64_t, std::int64_t done, std::int64_t) override { done_ = done; }
  bool Cancelled() override { return done_ >= stop_; }

 private:
  std::int64_t stop_;
  std::int64_t done_ = 0;
};

// Replaces a served file, its modification time moved on so that every
// validator (ETag, Last-Modified, MDTM) tells the releases apart.
void Publish(const std::string& path, const std::string& bytes, std::time_t when) {
  ASSERT_TRUE(WriteFile(path, bytes));
  const timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

class TrustTest : public ::testing::Test {
 protected:
  TempDir folder;
  testsupport::ScopedCurrentDir cwd{folder.path()};
  testsupport::PlatformRecorder recorder;

  std::string Path(const std::string& name) const { return folder.File(name); }

  // A first run that stops early, leaving a staging file and its record.
  void BeginStaging(const std::string& url, const std::string& name) {
    FetchRhythm rhythm;
    StopAfter stop(200 * 1024);
    const FetchResult r = FetchToFile(RealTransferApi(), url, Path(name + ".bak"), rhythm, stop);
    ASSERT_EQ(r.end, FetchEnd::kIncomplete);
    ASSERT_GE(ReadFile(Path(name + ".bak")).size(), 200u * 1024);
    ASSERT_TRUE(testsupport::FileExists(Path(name + ".bak.resume")));
  }
};

// nginx with a strong ETag, and with Last-Modified alone.
TEST_F(TrustTest, HttpResumesOnlyTheReleaseItBegan) {
  for (const bool etag : {true, false}) {
    for (const bool replaced : {false, true}) {
      SCOPED_TRACE(std::string(etag ? "ETag" : "Last-Modified") + (replaced ? ", replaced" : ""));
      std::string error;
      auto nginx = NginxPeer::Start(etag ? "" : "location / { etag off; }\n", &error);
      ASSERT_TRUE(nginx) << error;
      Publish(nginx->root() + "/f.bin", kRelease1, 1700000000);
      BeginStaging(nginx->Url("/f.bin"), "f.bin");
      if (replaced) Publish(nginx->root() + "/f.bin", kRelease2, 1700000100);

      EXPECT_EQ(testsupport::DownloadFile(nginx->Url("/f.bin"), RealTransferApi()), 1);
      EXPECT_TRUE(ReadFile(Path("f.bin")) == (replaced ? kRelease2 : kRelease1));
      EXPECT_FALSE(testsupport::FileExists(Path("f.bin.bak")));
      EXPECT_FALSE(testsupport::FileExists(Path("f.bin.bak.resume")));

      // The second run: one ranged GET naming the release (If-Range),
      // answered with the rest, or for a new release with the whole file.
      const std::vector<NginxLogEntry> log = nginx->LogEntries();
      ASSERT_EQ(log.size(), 2u);
      const NginxLogEntry& get = log.back();
      EXPECT_EQ(get.request, "GET /f.bin HTTP/1.1");
      EXPECT_EQ(get.range.rfind("bytes=", 0), 0u);
      EXPECT_EQ(get.status, replaced ? 200 : 206);
      EXPECT_NE(get.ifRange, "-");
      // nginx logs the ETag's quotes as \x22; a date has none.
      EXPECT_EQ(get.ifRange.rfind("\\x22", 0) == 0, etag) << get.ifRange;
      std::filesystem::remove(Path("f.bin"));
    }
  }
}

// vsftpd: MDTM and SIZE tell the releases apart.
TEST_F(TrustTest, FtpResumesOnlyTheReleaseItBegan) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "unchanged");
    TempDir root;
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    Publish(root.File("f.bin"), kRelease1, 1700000000);
    std::filesystem::permissions(root.File("f.bin"), std::filesystem::perms(0644));
    std::string error;
    auto vsftpd = testsupport::StartVsftpd(root.path(), false, &error);
    ASSERT_TRUE(vsftpd) << error;
    BeginStaging(vsftpd->Url("/f.bin"), "f.bin");
    const std::size_t kept = ReadFile(Path("f.bin.bak")).size();
    if (replaced) Publish(root.File("f.bin"), kRelease2, 1700000100);

    EXPECT_EQ(testsupport::DownloadFile(vsftpd->Url("/f.bin"), RealTransferApi()), 1);
    EXPECT_TRUE(ReadFile(Path("f.bin")) == (replaced ? kRelease2 : kRelease1));
    const std::string log = vsftpd->Log();
    EXPECT_NE(log.find("MDTM /f.bin"), std::string::npos);
    EXPECT_EQ(log.find("REST " + std::to_string(kept)) != std::string::npos, !replaced) << log;
    std::filesystem::remove(Path("f.bin"));
  }
}

// A pinned digest: the right one installs, a wrong one leaves nothing, and
// the fragment never travels to the server.
TEST_F(TrustTest, PinnedDigestAgainstNginx) {
  std::string error;
  auto nginx = NginxPeer::Start("", &error);
  ASSERT_TRUE(nginx) << error;
  ASSERT_TRUE(nginx->WriteRootFile("f.bin", kRelease1));
  auto digest = platform::CreateSha256();
  ASSERT_TRUE(digest);
  digest->Update(kRelease1.data(), kRelease1.size());
  const std::string right = digest->FinishHex();
  for (const std::string& pin : {right, std::string(64, 'a')}) {
    SCOPED_TRACE(pin);
    const std::string url = nginx->Url("/f.bin") + "#sha256=" + pin;
    const int installed = testsupport::DownloadFile(url, RealTransferApi());
    EXPECT_EQ(installed, pin == right ? 1 : 0);
    EXPECT_EQ(testsupport::FileExists(Path("f.bin")), pin == right);
    EXPECT_FALSE(testsupport::FileExists(Path("f.bin.bak")));
    EXPECT_FALSE(testsupport::FileExists(Path("f.bin.bak.resume")));
    std::filesystem::remove(Path("f.bin"));
  }
  for (const NginxLogEntry& entry : nginx->LogEntries())
    EXPECT_EQ(entry.request.find('#'), std::string::npos) << entry.request;
}

// ---------------------------------------------------------------- TLS minimums

// One server of the matrix: what nginx serves and how, and what orvo-fetch
// (trusting caFile) says of it.
struct MinimumCase {
  const char* name;
  const char* certificate;  // a file of TestCertificates (a chain where one goes along)
  const char* key;
  const char* caFile;
  const char* protocols;  // nginx's ssl_protocols; "" for its own choice
  bool smallDh;           // only DHE ciphers, with a 1024-bit group
  const char* refusal;    // the end of orvo-fetch's error line; nullptr: the file arrives
};

void PrintTo(const MinimumCase& c, std::ostream* out) { *out << c.name; }

class TlsMinimums : public ::testing::TestWithParam<MinimumCase> {
 protected:
  static const testsupport::TestCertificates& Certificates() {
    std::string error;
    const testsupport::TestCertificates* certs = testsupport::TestCertificates::Shared(&error);
    if (certs == nullptr) {
      ADD_FAILURE() << error;
      std::abort();
    }
    return *certs;
  }
};

TEST_P(TlsMinimums, OrvoFetchNamesEachRefusal) {
  const MinimumCase& c = GetParam();
  testsupport::NginxOptions options;
  options.certificate = Certificates().File(c.certificate);
  options.key = Certificates().File(c.key);
  options.protocols = c.protocols;
  if (c.smallDh)
    options.serverText = "ssl_ciphers DHE-RSA-AES128-GCM-SHA256;\nssl_dhparam " +
                         Certificates().File("dh1024.pem") + ";\n";
  // nginx loads its certificate before its ciphers: only OpenSSL's own
  // configuration lowers its security level early enough to serve them.
  const std::string config = Certificates().File("seclevel0.cnf");
  ::setenv("OPENSSL_CONF", config.c_str(), 1);
  std::string error;
  auto nginx = NginxPeer::Start(options, &error);
  ::unsetenv("OPENSSL_CONF");
  ASSERT_TRUE(nginx) << error;
  ASSERT_TRUE(nginx->WriteRootFile("f.bin", "the release"));
  TempDir out;
  const std::string url = nginx->Url("/f.bin");
  // orvo-fetch gets the loosened configuration too: its own minimums hold
  // whatever the system's OpenSSL configuration says.
  const testsupport::ProgramResult run = testsupport::RunProgram(
      {ORVO_FETCH_BINARY, "--trace", "--cacert", Certificates().File(c.caFile), "--quiet", url,
       out.File("f.bin")},
      {"OPENSSL_CONF=" + config});
  if (c.refusal == nullptr) {
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(out.File("f.bin")), "the release");
    return;
  }
  EXPECT_NE(run.exitCode, 0);
  EXPECT_FALSE(testsupport::FileExists(out.File("f.bin")));
  // The line names the reason in words, as the last line of the output.
  const std::string line = "orvo-fetch: cannot open " + url + ": " + c.refusal + "\n";
  ASSERT_GE(run.err.size(), line.size()) << run.err;
  EXPECT_EQ(run.err.substr(run.err.size() - line.size()), line) << run.err;
  EXPECT_EQ(run.err.find("TLS handshake failed: TLS handshake failed"), std::string::npos)
      << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TlsMinimums,
    ::testing::Values(
        MinimumCase{"GoodRsa2048", "server.pem", "server.key", "ca.pem", "", false, nullptr},
        MinimumCase{"GoodEcP256", "ec256.pem", "ec256.key", "ca.pem", "", false, nullptr},
        MinimumCase{"GoodTls12Only", "server.pem", "server.key", "ca.pem", "TLSv1.2", false,
                    nullptr},
        // The root vouches for itself: its own signature is not weighed.
        MinimumCase{"Sha1SignedRoot", "under-sha1-root.pem", "server.key", "sha1-root-ca.pem", "",
                    false, nullptr},
        MinimumCase{"OnlyTls10", "server.pem", "server.key", "ca.pem", "TLSv1", false,
                    "HTTPS: the server speaks only protocols older than TLS 1.2 (error code -226)"},
        MinimumCase{"OnlyTls11", "server.pem", "server.key", "ca.pem", "TLSv1.1", false,
                    "HTTPS: the server speaks only protocols older than TLS 1.2 (error code -226)"},
        MinimumCase{"DiffieHellman1024", "server.pem", "server.key", "ca.pem", "TLSv1.2", true,
                    "HTTPS: the server's key exchange is too weak (error code -229)"},
        MinimumCase{"Sha1Signed", "sha1.pem", "server.key", "ca.pem", "", false,
                    "HTTPS: the server's certificate is signed with too weak a digest "
                    "(signature digest too weak) (error code -227)"},
        MinimumCase{"Rsa1024", "rsa1024.pem", "rsa1024.key", "ca.pem", "", false,
                    "HTTPS: the server's certificate has too weak a key (key too weak) "
                    "(error code -228)"},
        MinimumCase{"SelfSigned", "self-signed.pem", "server.key", "ca.pem", "", false,
                    "HTTPS: the server's certificate is not trusted (self-signed certificate) "
                    "(error code -220)"},
        MinimumCase{"UnknownIssuer", "other-issuer.pem", "server.key", "ca.pem", "", false,
                    "HTTPS: the server's certificate is not trusted (unknown issuer) "
                    "(error code -220)"},
        MinimumCase{"IssuerNotACa", "via-not-ca.pem", "server.key", "ca.pem", "", false,
                    "HTTPS: the server's certificate is not trusted (issued by a certificate "
                    "that is not a CA) (error code -220)"},
        MinimumCase{"WrongPurpose", "wrong-purpose.pem", "server.key", "ca.pem", "", false,
                    "HTTPS: the server's certificate is not trusted (certificate for the wrong "
                    "purpose) (error code -220)"},
        MinimumCase{"OutsideNameConstraints", "outside-names.pem", "server.key", "ca.pem", "",
                    false,
                    "HTTPS: the server's certificate is not trusted (outside its CA's name "
                    "constraints) (error code -220)"},
        MinimumCase{"Expired", "expired.pem", "server.key", "ca.pem", "", false,
                    "HTTPS: the server's certificate has expired or is not yet valid (expired "
                    "certificate) (error code -222)"},
        MinimumCase{"NotYetValid", "future.pem", "server.key", "ca.pem", "", false,
                    "HTTPS: the server's certificate has expired or is not yet valid "
                    "(certificate not yet valid) (error code -222)"},
        MinimumCase{"OtherName", "other-name.pem", "server.key", "ca.pem", "", false,
                    "HTTPS: the server's certificate is for another name (certificate for "
                    "another name) (error code -221)"}),
    [](const ::testing::TestParamInfo<MinimumCase>& info) { return info.param.name; });

}  // namespace
