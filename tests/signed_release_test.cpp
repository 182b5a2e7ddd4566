// Signed releases: with quovel-release.pem in the player's folder, only
// files signed for the version being installed are installed. The keys and
// signatures come from the openssl command (support/signed_releases.sh), so
// the statement's form is pinned by a hand other than ours; the same
// signatures are checked by OpenSSL on POSIX and by CNG under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "release/release.h"
#include "release/version.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "support/loopback.h"
#include "support/recorder.h"
#include "support/release_server.h"
#include "support/signed_releases.h"
#include "updater/messages.h"
#include "updater/release_check.h"
#include "updater/update.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::SignedReleases;
using testsupport::WriteFile;
using Check = platform::SignatureKey::Check;

namespace {

const SignedReleases& Fixture() { return SignedReleases::Get(); }

// The words of a console message, without the address it names.
std::string Words(const char* format) {
  const std::string text = format;
  return text.substr(0, text.find('%'));
}

// ---------------------------------------------------------------- the key and the check

TEST(SignatureKeyTest, OnlyAnEcdsaP256PublicKeyIsTaken) {
  ASSERT_TRUE(Fixture().ok()) << Fixture().error();
  const std::string pem = Fixture().PublicKey("release");
  const struct {
    const char* what;
    std::string text;
    bool taken;
  } rows[] = {
      {"P-256", pem, true},
      {"with CR LF line ends", [&] {
         std::string crlf;
         for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(), true},
      {"P-384", Fixture().PublicKey("p384"), false},
      {"RSA", Fixture().PublicKey("rsa"), false},
      {"the private key", ReadFile(Fixture().Path("keys/release.key")), false},
      {"cut in half", pem.substr(0, pem.size() / 2), false},
      {"no PEM at all", "quovel-release.pem\n", false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(platform::ImportSignatureKey(row.text) != nullptr, row.taken);
  }
}

TEST(SignatureKeyTest, TellsValidWrongAndMalformedSignaturesApart) {
  ASSERT_TRUE(Fixture().ok()) << Fixture().error();
  const auto key = platform::ImportSignatureKey(Fixture().PublicKey("release"));
  ASSERT_TRUE(key);
  const std::string statement = Fixture().Statement("2.0.1", "QuovelCore.dll");
  std::string der, otherDer;
  ASSERT_EQ(release::SignatureOf(
                ParsedUrl::Of("http://h/f#sig=" +
                              Fixture().Signature("release", "2.0.1", "QuovelCore.dll")),
                &der),
            0);
  ASSERT_EQ(release::SignatureOf(
                ParsedUrl::Of("http://h/f#sig=" +
                              Fixture().Signature("other", "2.0.1", "QuovelCore.dll")),
                &otherDer),
            0);
  std::string flipped = statement;
  flipped[flipped.size() - 2] ^= 1;
  const struct {
    const char* what;
    std::string message;
    std::string der;
    Check check;
  } rows[] = {
      {"its statement", statement, der, Check::kValid},
      {"another statement", flipped, der, Check::kWrong},
      {"another key's signature", statement, otherDer, Check::kWrong},
      {"cut short", statement, der.substr(0, der.size() - 1), Check::kMalformed},
      {"a byte behind", statement, der + std::string(1, '\0'), Check::kMalformed},
      {"not DER", statement, std::string(64, 'x'), Check::kMalformed},
      {"empty", statement, "", Check::kMalformed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(key->Verify(row.message, row.der), row.check);
  }
}

TEST(ReleaseStatementTest, IsWordForWordWhatThePublisherSigns) {
  ASSERT_TRUE(Fixture().ok()) << Fixture().error();
  for (const char* name : {"QuovelCore.dll", "readme.txt"}) {
    SCOPED_TRACE(name);
    const std::string bytes = Fixture().File("2.0.1", name);
    EXPECT_EQ(release::Statement(name, "2.0.1", static_cast<std::int64_t>(bytes.size()),
                                 Fixture().Digest("2.0.1", name)),
              Fixture().Statement("2.0.1", name));
  }
}

TEST(ReleaseStatementTest, SignatureTextsAreBase64UrlWithoutPadding) {
  const struct {
    const char* fragment;
    std::int32_t code;
    std::string der;
  } rows[] = {
      {"", release_error::kUnsigned, ""},
      {"sha256=00", release_error::kUnsigned, ""},
      {"sig=-_-_", 0, "\xfb\xff\xbf"},
      {"sha256=00&SIG=YWI", 0, "ab"},
      {"sig=YQ", 0, "a"},
      {"sig=", release_error::kSignatureMalformed, ""},
      {"sig=Y", release_error::kSignatureMalformed, ""},   // a character short of a byte
      {"sig=YQ==", release_error::kSignatureMalformed, ""},  // padding
      {"sig=+/+/", release_error::kSignatureMalformed, ""},  // the other alphabet
      {"sig=YW!i", release_error::kSignatureMalformed, ""},
      {"sig=YQ&sig=YQ", release_error::kSignatureMalformed, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fragment);
    std::string der;
    EXPECT_EQ(release::SignatureOf(ParsedUrl::Of(std::string("http://h/f#") + row.fragment), &der),
              row.code);
    if (row.code == 0) {
      EXPECT_EQ(der, row.der);
      std::string text;
      ParsedUrl::Of(std::string("http://h/f#") + row.fragment).GetFragmentField("sig", &text);
      EXPECT_EQ(release::EncodeSignature(der), text);
    }
  }
}

TEST(ReleaseVersionTest, DottedVersionsCompareAsNumbersPartByPart) {
  const struct {
    const char *a, *b;
    int order;
  } rows[] = {
      {"2.0.10", "2.0.9", 1}, {"2.0.9", "2.0.10", -1}, {"2.0", "2.0.0", 0},
      {"2.1", "2.0.99", 1},   {"02.0", "2.0", 0},       {"10", "9", 1},
      {"1.99999999999999999999", "2.0", -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
    const int order = release::CompareDottedVersions(row.a, row.b);
    EXPECT_EQ((order > 0) - (order < 0), row.order);
  }
  for (const char* text : {"2", "2.0.10", "0"}) EXPECT_TRUE(release::IsDottedVersion(text)) << text;
  for (const char* text : {"", "2.", ".2", "2..0", "2.0-beta", "v2", "2.0 "})
    EXPECT_FALSE(release::IsDottedVersion(text)) << text;
}

// ---------------------------------------------------------------- the update run

// A player folder on 2.0.0 holding the release key; the server serves one
// release of the fixture.
class SignedUpdateTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  testsupport::ScopedCurrentDir cwd{dir.path()};
  testsupport::PlatformRecorder recorder;
  testsupport::ReleaseServer server;

  void SetUp() override {
    ASSERT_TRUE(Fixture().ok()) << Fixture().error();
    ASSERT_TRUE(WriteFile(Path("QuovelCore.dll"), "old core"));
    ASSERT_TRUE(WriteFile(Path("readme.txt"), "old readme"));
    ASSERT_TRUE(WriteFile(Path("quovel.ini"), "[Version]\nVersion=2.0.0\n"));
    ASSERT_TRUE(WriteFile(Path(update::kReleaseKeyFile), Fixture().PublicKey("release")));
  }

  std::string Path(const std::string& name) const { return dir.File(name); }

  void Serve(const std::string& version, const std::vector<std::string>& names) {
    server.files.clear();
    for (const auto& name : names) server.files[name] = Fixture().File(version, name);
  }

  // name's address with its pin and the key's signature of it as version.
  static std::string Address(const std::string& name, const std::string& version,
                             const std::string& key = "release", bool pin = true,
                             const std::string& signedAs = "") {
    const std::string as = signedAs.empty() ? version : signedAs;
    std::string address = "http://h/" + version + "/" + name + "#";
    if (pin) address += "sha256=" + Fixture().Digest(version, name) + "&";
    return address + "sig=" + Fixture().Signature(key, as, name);
  }

  void Run(const std::string& list, const std::string& version) {
    const char* argv[] = {"quovel-updater", list.c_str(), version.c_str()};
    update::RunUpdate(3, argv, server);
  }

  std::string Version() const {
    std::string version;
    platform::ReadIniValue("Version", "Version", Path("quovel.ini"), &version);
    return version;
  }
  std::string Log() const { return ReadFile(Path("quovel-updater.log")); }

  void ExpectOldReleaseKept() {
    EXPECT_EQ(ReadFile(Path("QuovelCore.dll")), "old core");
    EXPECT_EQ(ReadFile(Path("readme.txt")), "old readme");
    EXPECT_EQ(Version(), "2.0.0");
    EXPECT_FALSE(FileExists(Path("bak")));
  }

  // Whether the run started the player (here without a Quovel.exe to start,
  // so only the attempt shows).
  bool PlayerStarted() const {
    const std::string log = Log();
    return log.find("player started") != std::string::npos ||
           log.find("player not started") != std::string::npos;
  }
};

TEST_F(SignedUpdateTest, ASignedReleaseInstallsWithOrWithoutItsPins) {
  for (const bool pin : {true, false}) {
    SCOPED_TRACE(pin ? "pinned" : "signature only");
    SetUp();
    std::filesystem::remove(Path("quovel-updater.log"));
    Serve("2.0.1", {"QuovelCore.dll", "readme.txt"});
    Run(Address("QuovelCore.dll", "2.0.1", "release", pin) + "(;)" +
            Address("readme.txt", "2.0.1", "release", pin),
        "2.0.1");
    EXPECT_EQ(ReadFile(Path("QuovelCore.dll")), Fixture().File("2.0.1", "QuovelCore.dll"));
    EXPECT_EQ(ReadFile(Path("readme.txt")), Fixture().File("2.0.1", "readme.txt"));
    EXPECT_EQ(Version(), "2.0.1");
    const std::string log = Log();
    EXPECT_NE(log.find("QuovelCore.dll" + std::string(pin ? "#sha256=" : "#sig=")), std::string::npos);
    EXPECT_NE(log.find(": signature holds"), std::string::npos) << log;
  }
}

// Each way a file can fall short of its signature ends with the old release
// in place, its own words on the console and its own code in the log; bytes
// proven wrong are deleted, a list without a readable signature keeps them.
TEST_F(SignedUpdateTest, EveryFaultKeepsTheOldReleaseWithItsOwnWords) {
  const std::string core = "QuovelCore.dll";
  const std::string readme = "readme.txt";
  const auto good = [&](const std::string& name) { return Address(name, "2.0.1"); };
  const std::string stripped = "http://h/2.0.1/" + core + "#sha256=" + Fixture().Digest("2.0.1", core);
  const std::string signature = Fixture().Signature("release", "2.0.1", core);
  const std::string sigOnly = "http://h/2.0.1/" + core + "#sig=";
  const struct {
    const char* what;
    std::string coreAddress;
    std::string readmeAddress;
    bool flipByte;
    std::int32_t code;  // for the core file; the readme holds unless swapped
    const char* words;
    bool coreStaged;    // the core's staging file stays for a corrected list
  } rows[] = {
      {"a flipped byte", Address(core, "2.0.1", "release", false), good(readme), true,
       release_error::kSignatureWrong, messages::kSignatureWrong, false},
      {"a flipped byte under a pin", good(core), good(readme), true, release_error::kOtherBytes,
       messages::kDigestMismatch, false},
      {"another key", Address(core, "2.0.1", "other"), good(readme), false,
       release_error::kSignatureWrong, messages::kSignatureWrong, false},
      {"sig= stripped", stripped, good(readme), false, release_error::kUnsigned,
       messages::kUnsigned, true},
      {"no fragment", "http://h/2.0.1/" + core, good(readme), false, release_error::kUnsigned,
       messages::kUnsigned, true},
      {"signed for the installed version", Address(core, "2.0.1", "release", true, "2.0.0"),
       good(readme), false, release_error::kSignedForOtherVersion, messages::kSignedForOtherVersion,
       false},
      {"signed for another file (swapped)",
       stripped + "&sig=" + Fixture().Signature("release", "2.0.1", readme),
       "http://h/2.0.1/" + readme + "#sig=" + signature, false,
       release_error::kSignedForOtherFile, messages::kSignedForOtherFile, false},
      {"a truncated signature", sigOnly + signature.substr(0, signature.size() - 8), good(readme),
       false, release_error::kSignatureMalformed, messages::kSignatureMalformed, true},
      {"a truncated signature, one character short of a byte",
       sigOnly + signature.substr(0, signature.size() - signature.size() % 4 - 3), good(readme),
       false, release_error::kSignatureMalformed, messages::kSignatureMalformed, true},
      {"not base64url", sigOnly + "+" + signature.substr(1), good(readme), false,
       release_error::kSignatureMalformed, messages::kSignatureMalformed, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    recorder.clear();
    std::filesystem::remove(Path("quovel-updater.log"));
    for (const auto& name : {core, readme}) {
      std::filesystem::remove(Path(name + ".bak"));
      std::filesystem::remove(Path(name + ".bak.resume"));
    }
    Serve("2.0.1", {core, readme});
    if (row.flipByte) server.files[core][100] ^= 0x20;
    Run(row.coreAddress + "(;)" + row.readmeAddress, "2.0.1");

    ExpectOldReleaseKept();
    EXPECT_NE(recorder.console().find(Words(row.words)), std::string::npos) << recorder.console();
    EXPECT_NE(Log().find("code " + std::to_string(row.code)), std::string::npos) << Log();
    EXPECT_EQ(FileExists(Path(core + ".bak")), row.coreStaged);
    // A release refused for a signature leaves the old one whole, and the
    // player starts on it; a pin refuses a file of the fetch, which does not.
    EXPECT_EQ(PlayerStarted(), row.code != release_error::kOtherBytes) << Log();
  }
}

// The digest a signature is checked on covers the bytes an earlier run
// kept, not only those this run fetched.
TEST_F(SignedUpdateTest, AResumedFileIsCheckedWholeItsKeptBytesIncluded) {
  const std::string core = "QuovelCore.dll";
  const std::string bytes = Fixture().File("2.0.1", core);
  for (const bool keptBytesWrong : {false, true}) {
    SCOPED_TRACE(keptBytesWrong ? "a kept byte flipped" : "kept bytes right");
    SetUp();
    Serve("2.0.1", {core});
    std::string kept = bytes.substr(0, 2000);
    if (keptBytesWrong) kept[10] ^= 1;
    ASSERT_TRUE(WriteFile(Path(core + ".bak"), kept));
    ASSERT_TRUE(WriteFile(Path(core + ".bak.resume"),
                          "length=" + std::to_string(bytes.size()) + "\nvalidator=" +
                              testsupport::ReleaseServer::ValidatorOf(bytes) + "\n"));
    Run(Address(core, "2.0.1", "release", false), "2.0.1");
    EXPECT_EQ(server.starts[core], 2000);  // continued, not fetched afresh
    EXPECT_EQ(ReadFile(Path(core)) == bytes, !keptBytesWrong);
    EXPECT_EQ(Version(), keptBytesWrong ? "2.0.0" : "2.0.1");
    EXPECT_FALSE(FileExists(Path(core + ".bak")));
  }
}

TEST_F(SignedUpdateTest, AKeyFileThatIsNoP256KeyRefusesTheUpdateBeforeAnyFetch) {
  const std::string pem = Fixture().PublicKey("release");
  const struct {
    const char* what;
    std::function<void(const std::string& path)> plant;
    const char* words;
  } rows[] = {
      {"damaged", [&](const std::string& path) { WriteFile(path, pem.substr(0, 60)); },
       messages::kReleaseKeyInvalid},
      {"empty", [&](const std::string& path) { WriteFile(path, ""); }, messages::kReleaseKeyInvalid},
      {"a P-384 key", [&](const std::string& path) { WriteFile(path, Fixture().PublicKey("p384")); },
       messages::kReleaseKeyInvalid},
      {"an RSA key", [&](const std::string& path) { WriteFile(path, Fixture().PublicKey("rsa")); },
       messages::kReleaseKeyInvalid},
      {"a folder", [&](const std::string& path) { std::filesystem::create_directory(path); },
       messages::kReleaseKeyUnreadable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    recorder.clear();
    const std::string key = Path(update::kReleaseKeyFile);
    std::filesystem::remove_all(key);
    row.plant(key);
    Serve("2.0.1", {"QuovelCore.dll", "readme.txt"});
    Run(Address("QuovelCore.dll", "2.0.1") + "(;)" + Address("readme.txt", "2.0.1"), "2.0.1");
    ExpectOldReleaseKept();
    EXPECT_TRUE(server.starts.empty());
    EXPECT_TRUE(PlayerStarted());
    EXPECT_NE(recorder.console().find(Words(row.words)), std::string::npos) << recorder.console();
  }
}

// No rollback while a key is present: dotted versions are ordered, other
// texts only compared for equality, which the log says.
TEST_F(SignedUpdateTest, ALowerDottedVersionIsRefusedBeforeAnyFetch) {
  const struct {
    const char* installed;
    const char* version;  // 2.0.1's files are signed as 2.0.1 and as 2.0.0
    bool installs;
    const char* logged;
  } rows[] = {
      {"2.0.10", "2.0.1", false, nullptr},
      {"2.0.1", "2.0.0", false, nullptr},
      {"2.0.1", "2.0.1", true, "is not below the installed 2.0.1"},
      {"1.9.9", "2.0.1", true, "is not below the installed 1.9.9"},
      {"2.0.1-beta", "2.0.0", true, "compared for equality only"},
      {"", "2.0.0", true, "no version installed yet"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.installed) + " -> " + row.version);
    recorder.clear();
    std::filesystem::remove(Path("quovel-updater.log"));
    ASSERT_TRUE(WriteFile(Path("QuovelCore.dll"), "old core"));
    ASSERT_TRUE(WriteFile(Path("readme.txt"), "old readme"));
    ASSERT_TRUE(WriteFile(Path("quovel.ini"), std::string("[Version]\nVersion=") + row.installed + "\n"));
    server.starts.clear();
    Serve("2.0.1", {"QuovelCore.dll", "readme.txt"});
    Run(Address("QuovelCore.dll", "2.0.1", "release", true, row.version) + "(;)" +
            Address("readme.txt", "2.0.1", "release", true, row.version),
        row.version);
    EXPECT_EQ(ReadFile(Path("readme.txt")) != "old readme", row.installs);
    if (row.installs) {
      EXPECT_EQ(Version(), row.version);
      EXPECT_NE(Log().find(row.logged), std::string::npos) << Log();
    } else {
      EXPECT_EQ(Version(), row.installed);
      EXPECT_TRUE(server.starts.empty());
      EXPECT_NE(recorder.console().find(Words(messages::kVersionRollback)), std::string::npos);
    }
    EXPECT_TRUE(PlayerStarted());  // on the new release, or on the old one kept
  }
}

// 2.0.2 brings the next key, signed under the current one; from 2.0.3 on,
// the next key signs, and the old one no longer does.
TEST_F(SignedUpdateTest, ANewKeyFromASignedReleaseChecksTheReleasesAfterIt) {
  const auto release = [&](const std::string& version, const std::vector<std::string>& names,
                           const std::string& key) {
    recorder.clear();
    Serve(version, names);
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "" : "(;)") + Address(name, version, key);
    Run(list, version);
    return Version() == version;
  };
  const std::vector<std::string> bringsKey = {"QuovelCore.dll", update::kReleaseKeyFile};
  // Signed by the key it brings: not yet the key of this folder.
  EXPECT_FALSE(release("2.0.2", bringsKey, "next"));
  EXPECT_NE(recorder.console().find(Words(messages::kSignatureWrong)), std::string::npos);
  EXPECT_EQ(ReadFile(Path(update::kReleaseKeyFile)), Fixture().PublicKey("release"));

  EXPECT_TRUE(release("2.0.2", bringsKey, "release"));
  EXPECT_EQ(ReadFile(Path(update::kReleaseKeyFile)), Fixture().PublicKey("next"));

  EXPECT_FALSE(release("2.0.3", {"QuovelCore.dll"}, "release"));
  EXPECT_NE(recorder.console().find(Words(messages::kSignatureWrong)), std::string::npos);
  EXPECT_TRUE(release("2.0.3", {"QuovelCore.dll"}, "next"));
  EXPECT_EQ(ReadFile(Path("QuovelCore.dll")), Fixture().File("2.0.3", "QuovelCore.dll"));
}

TEST_F(SignedUpdateTest, WithoutAKeySignaturesAreNotAskedForAndPinsStillHold) {
  std::filesystem::remove(Path(update::kReleaseKeyFile));
  Serve("2.0.1", {"QuovelCore.dll", "readme.txt"});
  server.files["readme.txt"][3] ^= 1;
  Run(Address("QuovelCore.dll", "2.0.1", "other") + "(;)" + Address("readme.txt", "2.0.1"),
      "2.0.1");
  ExpectOldReleaseKept();  // the pin beside the signature still refuses other bytes
  EXPECT_NE(recorder.console().find(Words(messages::kDigestMismatch)), std::string::npos);

  Serve("2.0.1", {"QuovelCore.dll", "readme.txt"});
  Run(Address("QuovelCore.dll", "2.0.1", "other") + "(;)http://h/2.0.1/readme.txt", "2.0.1");
  EXPECT_EQ(Version(), "2.0.1");
  EXPECT_EQ(Log().find("signature"), std::string::npos);
}

}  // namespace
