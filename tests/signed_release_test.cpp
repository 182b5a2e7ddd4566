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
  const std::string statement = Fixture().Statement("2.0.1");
  std::string der, otherDer;
  ASSERT_EQ(release::SignatureOf(
                ParsedUrl::Of("http://h/f#sig=" + Fixture().Signature("release", "2.0.1")), &der),
            0);
  ASSERT_EQ(release::SignatureOf(
                ParsedUrl::Of("http://h/f#sig=" + Fixture().Signature("other", "2.0.1")), &otherDer),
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
  // Given in any order, the files stand in byte order of their names.
  for (const char* version : {"2.0.1", "2.0.2"}) {
    SCOPED_TRACE(version);
    std::vector<release::FileLine> lines;
    for (const char* name : {"readme.txt", "quovel-release.pem", "QuovelCore.dll"}) {
      const std::string bytes = Fixture().File(version, name);
      if (!bytes.empty())
        lines.push_back({name, static_cast<std::int64_t>(bytes.size()), Fixture().Digest(version, name)});
    }
    EXPECT_EQ(release::Statement(version, lines), Fixture().Statement(version));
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

TEST(ReleaseVersionTest, VersionsOrderAsNumbersThenPreReleases) {
  const struct {
    const char *a, *b;
    int order;
  } rows[] = {
      {"2.0.0-rc1", "2.0.0", -1}, {"2.0.0", "2.0.10", -1}, {"2.0.10", "2.0.9", 1},
      {"2.0", "2.0.0", 0},        {"2.0.0", "2.0.0", 0},   {"2.1", "2.0.99", 1},
      {"02.0", "2.0", 0},         {"10", "9", 1},          {"1.99999999999999999999", "2.0", -1},
      // Semantic Versioning's own order of pre-releases.
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},    {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},  {"1.0.0-beta", "1.0.0-beta.2", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},   {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},             {"2.0-rc1", "2.0.0-rc1", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
    ASSERT_TRUE(release::IsOrderableVersion(row.a));
    ASSERT_TRUE(release::IsOrderableVersion(row.b));
    const int order = release::CompareVersions(row.a, row.b);
    EXPECT_EQ((order > 0) - (order < 0), row.order);
    const int back = release::CompareVersions(row.b, row.a);
    EXPECT_EQ((back > 0) - (back < 0), -row.order);
  }
  for (const char* text : {"", "2.", ".2", "2..0", "v2", "2.0 ", "2.0.0-", "2.0.0-rc..1",
                           "2.0.0-rc_1", "2.0.0-01", "2.0.0+build", "-rc1", "2.0-"})
    EXPECT_FALSE(release::IsOrderableVersion(text)) << text;
}

// Without a key the same check takes the list as its pins say: a file is
// held to its sha256= (and size=), an unpinned one to nothing; two
// addresses of one file that pin other bytes are left to the fetch.
TEST(ReleaseListTest, WithoutAKeyAListIsCheckedByItsPinsAlone) {
  const std::string a(64, 'a'), b(64, 'b');
  const std::vector<ParsedUrl> list = {
      ParsedUrl::Of("http://h/pinned.dll#sha256=" + a),
      ParsedUrl::Of("http://h/sized.dll#size=5&sha256=" + a),
      ParsedUrl::Of("http://h/free.txt"),
      ParsedUrl::Of("http://h/m1/twice.dll#sha256=" + a),
      ParsedUrl::Of("http://m2/twice.dll#sha256=" + b),
  };
  const release::ListCheck check = release::CheckList(list, "2.0.1", nullptr, "2.0.0");
  ASSERT_EQ(check.code, 0);
  ASSERT_TRUE(check.release);
  EXPECT_FALSE(check.release->isSigned());
  EXPECT_EQ(check.release->version(), "2.0.1");
  const struct {
    const char* name;
    std::int64_t size;
    std::string sha256;
    std::int32_t verdict;
  } rows[] = {
      {"pinned.dll", 7, a, 0},
      {"pinned.dll", 7, b, release_error::kOtherBytes},
      {"pinned.dll", 7, "", release_error::kOtherBytes},
      {"sized.dll", 5, a, 0},
      {"sized.dll", 6, a, release_error::kOtherBytes},
      {"free.txt", 9, "", 0},
      {"twice.dll", 1, b, 0},
      {"unlisted.dll", 1, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + row.sha256.substr(0, 1));
    EXPECT_EQ(check.release->Accepts(row.name, row.size, row.sha256), row.verdict);
  }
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

  // name's address: its file's line, and the key's signature of the whole
  // release as signedAs (version when "").
  static std::string Address(const std::string& name, const std::string& version,
                             const std::string& key = "release", const std::string& signedAs = "") {
    return "http://h/" + version + "/" + name + "#size=" +
           std::to_string(Fixture().File(version, name).size()) +
           "&sha256=" + Fixture().Digest(version, name) + "&sig=" +
           Fixture().Signature(key, signedAs.empty() ? version : signedAs);
  }
  // The list of names, each with its address.
  static std::string List(const std::string& version, const std::vector<std::string>& names,
                          const std::string& key = "release", const std::string& signedAs = "") {
    std::string list;
    for (const auto& name : names)
      list += (list.empty() ? "" : "(;)") + Address(name, version, key, signedAs);
    return list;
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

TEST_F(SignedUpdateTest, ASignedReleaseInstalls) {
  Serve("2.0.1", {"QuovelCore.dll", "readme.txt"});
  Run(List("2.0.1", {"readme.txt", "QuovelCore.dll"}), "2.0.1");
  EXPECT_EQ(ReadFile(Path("QuovelCore.dll")), Fixture().File("2.0.1", "QuovelCore.dll"));
  EXPECT_EQ(ReadFile(Path("readme.txt")), Fixture().File("2.0.1", "readme.txt"));
  EXPECT_EQ(Version(), "2.0.1");
  EXPECT_NE(Log().find("release signature holds for version 2.0.1"), std::string::npos) << Log();
  EXPECT_TRUE(PlayerStarted());
}

// Whatever was done to the list the publisher signed, it is refused before
// any request, with its own words and code: the server sees nothing, the old
// release stays whole with its version, a staging file an earlier run left
// stays as it was, and the player starts on the old release.
TEST_F(SignedUpdateTest, AListOtherThanTheSignedOneIsRefusedBeforeAnyRequest) {
  const std::string core = "QuovelCore.dll", readme = "readme.txt";
  const std::string sig = Fixture().Signature("release", "2.0.1");
  const auto at = [](const std::string& name) { return "http://h/2.0.1/" + name; };
  const auto line = [](const std::string& name) {
    return "#size=" + std::to_string(Fixture().File("2.0.1", name).size()) + "&sha256=" +
           Fixture().Digest("2.0.1", name);
  };
  const std::string coreLine = line(core), readmeLine = line(readme);
  // The signed list with every sig= replaced.
  const auto signedWith = [&](const std::string& other) {
    std::string list = List("2.0.1", {core, readme});
    for (std::size_t at = list.find(sig); at != std::string::npos; at = list.find(sig, at + other.size()))
      list.replace(at, sig.size(), other);
    return list;
  };
  const std::string added = "http://h/2.0.1/extra.txt#size=3&sha256=" + std::string(64, 'a') + "&sig=" + sig;
  const struct {
    const char* what;
    std::string list;
    std::int32_t code;
    const char* words;
  } rows[] = {
      {"a file left out", Address(core, "2.0.1"), release_error::kSignatureWrong,
       messages::kSignatureWrong},
      {"a file added", List("2.0.1", {core, readme}) + "(;)" + added, release_error::kSignatureWrong,
       messages::kSignatureWrong},
      {"a file renamed", at("Core.dll") + coreLine + "&sig=" + sig + "(;)" + Address(readme, "2.0.1"),
       release_error::kSignatureWrong, messages::kSignatureWrong},
      {"two names swapped",
       at(core) + readmeLine + "&sig=" + sig + "(;)" + at(readme) + coreLine + "&sig=" + sig,
       release_error::kSignatureWrong, messages::kSignatureWrong},
      {"a size changed",
       at(core) + "#size=4999&sha256=" + Fixture().Digest("2.0.1", core) + "&sig=" + sig + "(;)" +
           Address(readme, "2.0.1"),
       release_error::kSignatureWrong, messages::kSignatureWrong},
      {"a digest changed",
       at(core) + "#size=5000&sha256=" + std::string(64, '0') + "&sig=" + sig + "(;)" +
           Address(readme, "2.0.1"),
       release_error::kSignatureWrong, messages::kSignatureWrong},
      {"another key", List("2.0.1", {core, readme}, "other"), release_error::kSignatureWrong,
       messages::kSignatureWrong},
      {"signatures that differ", Address(core, "2.0.1") + "(;)" + Address(readme, "2.0.1", "other"),
       release_error::kSignaturesDiffer, messages::kSignaturesDiffer},
      {"signed for the installed version", List("2.0.1", {core, readme}, "release", "2.0.0"),
       release_error::kSignedForOtherVersion, messages::kSignedForOtherVersion},
      {"a list signed file by file", at(core) + "#sha256=" + Fixture().Digest("2.0.1", core) +
                                         "&sig=" + sig + "(;)" + Address(readme, "2.0.1"),
       release_error::kRetiredForm, messages::kRetiredForm},
      {"sig= stripped", at(core) + coreLine + "(;)" + Address(readme, "2.0.1"),
       release_error::kUnsigned, messages::kUnsigned},
      {"no fragment", at(core) + "(;)" + Address(readme, "2.0.1"), release_error::kUnsigned,
       messages::kUnsigned},
      {"a truncated signature", signedWith(sig.substr(0, sig.size() - 8)),
       release_error::kSignatureMalformed, messages::kSignatureMalformed},
      {"a signature one character short of a byte",
       signedWith(sig.substr(0, sig.size() - sig.size() % 4 - 3)), release_error::kSignatureMalformed,
       messages::kSignatureMalformed},
      {"not base64url", signedWith("+" + sig.substr(1)), release_error::kSignatureMalformed,
       messages::kSignatureMalformed},
      {"a malformed size", at(core) + "#size=5k&sha256=" + Fixture().Digest("2.0.1", core) + "&sig=" + sig,
       release_error::kLineMalformed, messages::kLineMalformed},
  };
  ASSERT_TRUE(WriteFile(Path(core + ".bak"), "an earlier run's part"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    recorder.clear();
    std::filesystem::remove(Path("quovel-updater.log"));
    server.starts.clear();
    Serve("2.0.1", {core, readme});
    Run(row.list, "2.0.1");
    EXPECT_TRUE(server.starts.empty());
    ExpectOldReleaseKept();
    EXPECT_EQ(ReadFile(Path(core + ".bak")), "an earlier run's part");
    EXPECT_NE(recorder.console().find(Words(row.words)), std::string::npos) << recorder.console();
    EXPECT_NE(Log().find("code " + std::to_string(row.code)), std::string::npos) << Log();
    EXPECT_TRUE(PlayerStarted()) << Log();
  }
}

// A list that holds, served other bytes: the fetch's pin refuses the file
// and deletes it, and nothing of the release is installed.
TEST_F(SignedUpdateTest, BytesOtherThanTheLineNamesAreNeverInstalled) {
  Serve("2.0.1", {"QuovelCore.dll", "readme.txt"});
  server.files["QuovelCore.dll"][100] ^= 0x20;
  Run(List("2.0.1", {"QuovelCore.dll", "readme.txt"}), "2.0.1");
  ExpectOldReleaseKept();
  EXPECT_FALSE(FileExists(Path("QuovelCore.dll.bak")));
  EXPECT_NE(recorder.console().find(Words(messages::kDigestMismatch)), std::string::npos);
  EXPECT_NE(Log().find("code " + std::to_string(release_error::kOtherBytes)), std::string::npos);
}

// The digest a file is checked on covers the bytes an earlier run kept, not
// only those this run fetched: a wrong kept byte fails the continuation,
// and the file comes again from its first byte in the same run.
TEST_F(SignedUpdateTest, AResumedFileIsCheckedWholeItsKeptBytesIncluded) {
  const std::string core = "QuovelCore.dll";
  const std::string bytes = Fixture().File("2.0.1", core);
  for (const bool keptBytesWrong : {false, true}) {
    SCOPED_TRACE(keptBytesWrong ? "a kept byte flipped" : "kept bytes right");
    SetUp();
    Serve("2.0.1", {core, "readme.txt"});
    std::string kept = bytes.substr(0, 2000);
    if (keptBytesWrong) kept[10] ^= 1;
    ASSERT_TRUE(WriteFile(Path(core + ".bak"), kept));
    ASSERT_TRUE(WriteFile(Path(core + ".bak.resume"),
                          "length=" + std::to_string(bytes.size()) + "\nvalidator=" +
                              testsupport::ReleaseServer::ValidatorOf(bytes) + "\n"));
    Run(List("2.0.1", {core, "readme.txt"}), "2.0.1");
    // Continued, and only for wrong kept bytes asked again from 0.
    EXPECT_EQ(server.starts[core], keptBytesWrong ? 0 : 2000);
    EXPECT_EQ(ReadFile(Path(core)), bytes);
    EXPECT_EQ(Version(), "2.0.1");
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
    Run(List("2.0.1", {"QuovelCore.dll", "readme.txt"}), "2.0.1");
    ExpectOldReleaseKept();
    EXPECT_TRUE(server.starts.empty());
    EXPECT_TRUE(PlayerStarted());
    EXPECT_NE(recorder.console().find(Words(row.words)), std::string::npos) << recorder.console();
  }
}

// No rollback while a key is present: versions are ordered, a pre-release
// below its release, and a version that cannot be ordered goes in over
// none; all refused before any request, the player started on the old one.
TEST_F(SignedUpdateTest, ALowerOrUnorderableVersionIsRefusedBeforeAnyRequest) {
  const struct {
    const char* installed;
    const char* version;  // 2.0.1's files are signed as 2.0.1 and as 2.0.0
    const char* refusal;  // the console's words, nullptr when it installs
    const char* logged;
  } rows[] = {
      {"2.0.10", "2.0.1", messages::kVersionRollback, nullptr},
      {"2.0.1", "2.0.0", messages::kVersionRollback, nullptr},
      {"2.0.1-beta", "2.0.0", messages::kVersionRollback, nullptr},
      {"2.0.1", "2.0.1", nullptr, "is not below the installed 2.0.1"},
      {"1.9.9", "2.0.1", nullptr, "is not below the installed 1.9.9"},
      {"2.0.1-rc1", "2.0.1", nullptr, "is not below the installed 2.0.1-rc1"},
      {"2.0", "2.0.0", nullptr, "is not below the installed 2.0"},
      {"", "2.0.0", nullptr, "no version installed yet"},
      {"2.0.1 beta", "2.0.1", messages::kVersionUnorderable, nullptr},
      {"2.0.0", "2.0.1+build", messages::kVersionUnorderable, nullptr},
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
    const std::string signedAs = std::string(row.version) == "2.0.0" ? "2.0.0" : "2.0.1";
    Run(List("2.0.1", {"QuovelCore.dll", "readme.txt"}, "release", signedAs), row.version);
    EXPECT_EQ(ReadFile(Path("readme.txt")) != "old readme", row.refusal == nullptr);
    if (row.refusal == nullptr) {
      EXPECT_EQ(Version(), row.version);
      EXPECT_NE(Log().find(row.logged), std::string::npos) << Log();
    } else {
      EXPECT_EQ(Version(), row.installed);
      EXPECT_TRUE(server.starts.empty());
      EXPECT_NE(recorder.console().find(Words(row.refusal)), std::string::npos) << recorder.console();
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
    Run(List(version, names, key), version);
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
  Run(List("2.0.1", {"QuovelCore.dll", "readme.txt"}, "other"), "2.0.1");
  ExpectOldReleaseKept();  // the pin beside the signature still refuses other bytes
  EXPECT_NE(recorder.console().find(Words(messages::kDigestMismatch)), std::string::npos);

  Serve("2.0.1", {"QuovelCore.dll", "readme.txt"});
  Run(Address("QuovelCore.dll", "2.0.1", "other") + "(;)http://h/2.0.1/readme.txt", "2.0.1");
  EXPECT_EQ(Version(), "2.0.1");
  EXPECT_EQ(Log().find("signature"), std::string::npos);
}

}  // namespace
