// The publisher's side of signed releases, as a publisher meets it:
// quovel-sign makes the list for files that nginx serves, the updater
// installs that list as given, quovel-sign --verify and orvo-fetch
// --release-key check lists from anywhere. The keys come from the openssl
// command (support/signed_releases.sh).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "release/release.h"
#include "support/http_peers.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/signed_releases.h"
#include "support/update_folder.h"
#include "updater/release_check.h"

using testsupport::FileExists;
using testsupport::ProgramResult;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::SignedReleases;
using testsupport::WriteFile;

namespace {

// Each use reads SignedReleases::Get(); SetUpTestSuite stops the suite when it is not ok, so the
// tests read its files, keys and digests without checking again.
const SignedReleases& Fixture() { return SignedReleases::Get(); }
// The order matters: Sign adds one address per name in this order, and the tests pair addresses[i]
// with kNames[i], so addresses[0] is always QuovelCore.dll.
const std::vector<std::string> kNames = {"QuovelCore.dll", "readme.txt"};

// One nginx for the whole suite serves the 2.0.1 files under /q/, and each test signs or checks
// lists of their addresses.
class ReleaseToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // Empty server text: nginx only serves the files written into its root.
    nginx_ = testsupport::NginxPeer::Start("", &error);
    ASSERT_TRUE(nginx_) << error;
    ASSERT_TRUE(Fixture().ok()) << Fixture().error();
    // Only the 2.0.1 files are served, so a list signed as 2.0.1 matches the bytes the updater and
    // orvo-fetch will download.
    for (const auto& name : kNames)
      ASSERT_TRUE(nginx_->WriteRootFile("q/" + name, Fixture().File("2.0.1", name)));
  }
  static void TearDownTestSuite() { nginx_.reset(); }

  // The "/q/" prefix must match the "q/" root path the files were written to in SetUpTestSuite.
  static std::string Url(const std::string& name) { return nginx_->Url("/q/" + name); }

  // quovel-sign's list of the served files, signed as version with a key.
  static ProgramResult Sign(const std::string& version, const std::string& key = "release") {
    // The key is read from keys/<key>.key, and each file is passed as "address=local path", so the
    // list pins the bytes of the served files.
    std::vector<std::string> argv = {ORVO_SIGN_BINARY, "--key", Fixture().Path("keys/" + key + ".key"),
                                     "--version", version};
    // The local file is always the 2.0.1 copy, whatever version is signed.
    for (const auto& name : kNames) argv.push_back(Url(name) + "=" + Fixture().Path("2.0.1/" + name));
    return RunProgram(argv);
  }
  // Only trailing newlines are stripped, so quovel-sign's output can be passed on as one list;
  // output "a\nb\n" gives "a\nb".
  static std::string List(const ProgramResult& signed_) {
    std::string list = signed_.out;
    while (!list.empty() && list.back() == '\n') list.pop_back();
    return list;
  }

  static std::unique_ptr<testsupport::NginxPeer> nginx_;
};
std::unique_ptr<testsupport::NginxPeer> ReleaseToolsTest::nginx_;

TEST_F(ReleaseToolsTest, QuovelSignOutputInstallsAsGiven) {
  const ProgramResult signed_ = Sign("2.0.1");
  ASSERT_EQ(signed_.exitCode, 0) << signed_.err;
  const std::vector<std::string> addresses = release::SplitAddressList(List(signed_));
  ASSERT_EQ(addresses.size(), 2u);
  // Each file's line, and one signature for the release on every address:
  // the one of the statement that the openssl command signs too.
  const std::string sig = addresses[0].substr(addresses[0].find("&sig=") + 5);
  // Each address must be exactly url#size=N&sha256=D&sig=S. S is cut from the first address, five
  // characters past "&sig=", and every address must carry that same S.
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    EXPECT_EQ(addresses[i], Url(kNames[i]) + "#size=" +
                                std::to_string(Fixture().File("2.0.1", kNames[i]).size()) +
                                "&sha256=" + Fixture().Digest("2.0.1", kNames[i]) + "&sig=" + sig);
  }
  std::string der;
  // SignatureOf returns 0 when it fills der from the sig= of the address; that der must verify
  // against the release statement for 2.0.1.
  ASSERT_EQ(release::SignatureOf(ParsedUrl::Of(addresses[0]), &der), 0);
  EXPECT_EQ(platform::ImportSignatureKey(Fixture().PublicKey("release"))
                ->Verify(Fixture().Statement("2.0.1"), der),
            platform::SignatureKey::Check::kValid);

  // The player starts at 2.0.0 and holds the release public key, so the updater checks the list
  // before it installs it.
  testsupport::UpdateFolder player;
  ASSERT_TRUE(WriteFile(player.Path("quovel.ini"), "[Version]\nVersion=2.0.0\n"));
  ASSERT_TRUE(WriteFile(player.Path(update::kReleaseKeyFile), Fixture().PublicKey("release")));
  player.RunUpdater(List(signed_), "2.0.1");
  for (const auto& name : kNames) EXPECT_EQ(ReadFile(player.Path(name)), Fixture().File("2.0.1", name));
  EXPECT_NE(ReadFile(player.Path("quovel.ini")).find("Version=2.0.1"), std::string::npos);
}

TEST_F(ReleaseToolsTest, QuovelSignVerifiesAListAgainstLocalFiles) {
  // One list is signed with the release key as 2.0.1; each row changes only the key, version or
  // local files that --verify is given.
  const std::string list = List(Sign("2.0.1"));
  const std::string core = Fixture().Path("2.0.1/QuovelCore.dll");
  const std::string readme = Fixture().Path("2.0.1/readme.txt");
  const struct {
    const char* what;
    std::string key, version;
    std::vector<std::string> files;
    int exitCode;
    const char* says;
  } rows[] = {
      {"the files signed", "release", "2.0.1", {core, readme}, 0, "readme.txt: signature holds"},
      {"another version", "release", "2.0.2", {core, readme}, 1, "(error code -5002)"},
      {"another key", "other", "2.0.1", {core, readme}, 1, "(error code -5002)"},
      {"another release's file", "release", "2.0.1",
       {Fixture().Path("2.0.3/QuovelCore.dll"), readme}, 1, "error code -5005"},
      {"a file missing", "release", "2.0.1", {readme}, 1, "QuovelCore.dll: no local file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> argv = {ORVO_SIGN_BINARY, "--verify", "--pubkey",
                                     Fixture().Path("keys/" + row.key + ".pem"), "--version",
                                     row.version, list};
    // The local files follow the list argument.
    argv.insert(argv.end(), row.files.begin(), row.files.end());
    const ProgramResult checked = RunProgram(argv);
    EXPECT_EQ(checked.exitCode, row.exitCode) << checked.out << checked.err;
    // Stdout is checked whatever the exit code, because it holds the per-file verdict or the error
    // code.
    EXPECT_NE(checked.out.find(row.says), std::string::npos) << checked.out;
  }
}

TEST_F(ReleaseToolsTest, QuovelSignTakesOnlyAnEcdsaP256Key) {
  // P-384 and RSA keys must both be refused before anything is written to stdout.
  for (const char* key : {"p384", "rsa"}) {
    SCOPED_TRACE(key);
    const ProgramResult signed_ = Sign("2.0.1", key);
    EXPECT_EQ(signed_.exitCode, 1);
    EXPECT_EQ(signed_.out, "");
    EXPECT_NE(signed_.err.find("holds no ECDSA P-256 private key"), std::string::npos) << signed_.err;
  }
}

// orvo-fetch checks a list from anywhere, before it fetches anything: a
// list the signature does not hold for leaves every OUTPUT empty, and the
// line says why.
TEST_F(ReleaseToolsTest, OrvoFetchChecksSignedAddresses) {
  const std::vector<std::string> good = release::SplitAddressList(List(Sign("2.0.1")));
  ASSERT_EQ(good.size(), 2u);
  // The sig= part and everything after it are dropped, so size and sha256 still pin the file but
  // no signature is left.
  const std::string corePinned = good[0].substr(0, good[0].find("&sig="));
  // The offset from good[1] also fits the other key's second address: both lists hold the same
  // url, size and sha256, so only the part from "&sig=" differs.
  const std::string otherSig =
      release::SplitAddressList(List(Sign("2.0.1", "other")))[1].substr(good[1].find("&sig="));
  const struct {
    const char* what;
    std::string key;
    std::string core, readme;
    const char* says;  // nullptr: both fetched
  } rows[] = {
      {"signed", "release", good[0], good[1], nullptr},
      {"another key", "other", good[0], good[1], "(error code -5002)"},
      {"sig= stripped", "release", corePinned, good[1], "(error code -5000)"},
      {"signatures that differ", "release", good[0], good[1].substr(0, good[1].find("&sig=")) + otherSig,
       "the addresses carry different signatures: a release has one (error code -5006)"},
      {"a file left out", "release", good[0], "", "(error code -5002)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::TempDir out;
    std::vector<std::string> argv = {ORVO_FETCH_BINARY, "--release-key",
                                     Fixture().Path("keys/" + row.key + ".pem"), "--release-version",
                                     "2.0.1", row.core, out.File("core")};
    // The readme pair of address and output is passed only when the row gives a readme address.
    if (!row.readme.empty()) argv.insert(argv.end(), {row.readme, out.File("readme")});
    const ProgramResult fetched = RunProgram(argv);
    EXPECT_EQ(fetched.exitCode, row.says ? 1 : 0) << fetched.err;
    EXPECT_EQ(FileExists(out.File("core")), row.says == nullptr);
    // A readme output can exist only when its pair was passed and the check held.
    EXPECT_EQ(FileExists(out.File("readme")), row.says == nullptr && !row.readme.empty());
    if (row.says) {
      EXPECT_NE(fetched.err.find(row.says), std::string::npos) << fetched.err;
    }
  }
}

}  // namespace
