// Downloads from an object store, as releases are often published: the
// address the player gives redirects to a presigned address (a long query
// that carries a signature over itself), the store's answers carry kilobytes
// of head (request ids, security policies, cache and cookie lines), and many
// stores refuse HEAD on an address signed for GET. The stand-in below checks
// the signature of every request, so a query that is cut, re-escaped or
// decoded on the way is refused with 403, as a real store would.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/fetch.h"
#include "net/http_socket.h"
#include "platform/crypto.h"
#include "support/http_router.h"
#include "support/loopback.h"
#include "support/recorder.h"
#include "support/update_folder.h"
#include "updater/update.h"

using testsupport::HttpRequest;
using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::ReplyHead;
using testsupport::RoutedHttpServer;
using testsupport::ScriptedConn;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

const std::string kObject = PatternBytes(300 * 1024 + 77, 21);
const char kSecret[] = "stand-in secret key";

// How the store answers a HEAD on a presigned address.
enum class HeadAnswer {
  kServed,          // like GET, without the body
  kSignedForGet,    // 403: the signature covers the method, and it was GET
  kNotAllowed,      // 405
};

struct StoreShape {
  const char* what;
  std::size_t headBytes;       // the length of every head of the store's answers
  std::size_t locationLength;  // the length of the presigned address
  HeadAnswer head;
  int redirectStatus;
};

std::string Sha256Hex(const std::string& text) {
  std::unique_ptr<platform::Sha256> sha = platform::CreateSha256();
  if (!sha) return std::string();
  sha->Update(text.data(), text.size());
  return sha->FinishHex();
}

// The signature over method, path and the query before "&X-Amz-Signature=".
std::string Sign(const std::string& method, const std::string& path, const std::string& query) {
  return Sha256Hex(std::string(kSecret) + "\n" + method + "\n" + path + "\n" + query);
}

class ObjectStoreStandIn {
 public:
  // cutFirstGet: the first GET of the object is dropped after that many
  // body bytes (0: never).
  explicit ObjectStoreStandIn(const StoreShape& shape, bool badSignature = false,
                              std::size_t cutFirstGet = 0)
      : shape_(shape),
        cutFirstGet_(cutFirstGet),
        server_([this](const HttpRequest& r, ScriptedConn& c) { Handle(r, c); }) {
    presigned_ = Presign(shape.locationLength, badSignature);
  }

  // The address the player hands over: it redirects to the presigned one.
  std::string EntryUrl() const { return server_.Url(kEntryPath); }
  const std::string& PresignedUrl() const { return presigned_; }
  std::string PresignedTarget() const {
    return presigned_.substr(presigned_.find('/', sizeof "http://"));
  }
  std::vector<HttpRequest> Requests() const { return server_.Requests(); }
  // From now on the store holds another object under the same address,
  // with these marks (ETag and Last-Modified lines). Like many stores and
  // CDNs it ignores If-Range: a range is answered from whatever it holds.
  void Replace(const std::string& object, const std::vector<std::string>& marks) {
    std::lock_guard<std::mutex> lock(mutex_);
    object_ = object;
    marks_ = marks;
  }
  // "METHOD path status" for every answer given, in order.
  std::vector<std::string> Answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }

  static constexpr const char* kEntryPath = "/releases/latest/QuovelCore.dll";
  static constexpr const char* kObjectPath = "/quovel-releases/2.0.1/QuovelCore.dll";

 private:
  std::string Presign(std::size_t length, bool badSignature) const {
    const std::string base = server_.Url(kObjectPath) + "?";
    // Escapes that a client must pass as they are: %2F, %2B, %3D, %3B, %20, %22.
    const std::string head =
        "X-Amz-Algorithm=AWS4-HMAC-SHA256"
        "&X-Amz-Credential=AKIAQUOVELSTANDIN7EX%2F20261217%2Fus-east-1%2Fs3%2Faws4_request"
        "&X-Amz-Date=20261217T043000Z&X-Amz-Expires=300"
        "&response-content-disposition=attachment%3B%20filename%3D%22QuovelCore.dll%22"
        "&X-Amz-Security-Token=";
    const std::string tail = "&X-Amz-SignedHeaders=host";
    const std::string signatureField = "&X-Amz-Signature=";
    const std::size_t fixed = base.size() + head.size() + tail.size() + signatureField.size() + 64;
    std::string token;
    const std::string unit = "IQoJb3JpZ2luX2VjEJr%2F%2BwEaCXVzLWVhc3QtMSJHMEUCIQ%3D";
    while (token.size() + unit.size() + fixed <= length) token += unit;
    while (token.size() + fixed < length) token += 'A';
    const std::string query = head + token + tail;
    std::string signature = Sign("GET", kObjectPath, query);
    if (badSignature) signature[0] = signature[0] == '0' ? '1' : '0';
    return base + query + signatureField + signature;
  }

  // True when the query ends in a signature that matches the rest of it.
  bool SignatureMatches(const std::string& method, const HttpRequest& r) const {
    const std::string field = "&X-Amz-Signature=";
    const std::size_t at = r.query.rfind(field);
    if (at == std::string::npos || r.query.size() != at + field.size() + 64) return false;
    return Sign(method, r.path, r.query.substr(0, at)) == r.query.substr(at + field.size());
  }

  // The store's head: the given fields, then the lines every answer of the
  // store carries, then a Content-Security-Policy long enough to make the
  // head exactly `bytes` long (a line far longer than any line buffer).
  static std::string StoreHead(const std::string& statusLine, std::vector<std::string> fields,
                               std::size_t bytes) {
    const std::vector<std::string> common = {
        "x-amz-id-2: 5Bzr4gbmuRcA1g8Ogm2N6M2ZlHXvtBb0iEmGx1RO5IpA3Gh0LjEaVvv4wMj+o7XhGcjTOIvFLYc=",
        "x-amz-request-id: 4442587FB7D0A2F9",
        "Date: Thu, 17 Dec 2026 04:30:00 GMT",
        "Server: AmazonS3",
        "Strict-Transport-Security: max-age=31536000; includeSubDomains; preload",
        "Via: 1.1 6e8d0b2e7a1c4d5f.cloudfront.net (CloudFront)",
        "X-Cache: Miss from cloudfront",
        "X-Amz-Cf-Pop: FRA56-P7",
        "X-Amz-Cf-Id: zW0fL3bZ6dNq2XkQ8rT1yU5iO9pA4sD7fG0hJ3kL6zX9cV2bN5mQ==",
        "Set-Cookie: AWSALB=Yw8kL2mN5pQ7rS0tU3vW6xY9zA1bC4dE7fG0hI3jK6lM9nO2pQ5rS8tU1vW4xY7zA0bC3dE6; "
        "Expires=Thu, 24 Dec 2026 04:30:00 GMT; Path=/",
        "Set-Cookie: AWSALBCORS=Yw8kL2mN5pQ7rS0tU3vW6xY9zA1bC4dE7fG0hI3jK6lM9nO2pQ5rS8tU1vW; "
        "Expires=Thu, 24 Dec 2026 04:30:00 GMT; Path=/; SameSite=None",
    };
    fields.insert(fields.end(), common.begin(), common.end());
    std::string policy =
        "Content-Security-Policy: default-src 'none'; img-src 'self'; script-src 'self'; "
        "style-src 'self'; frame-ancestors 'none'; report-uri /csp-report";
    fields.push_back(policy);
    const std::size_t size = ReplyHead(statusLine, fields).size();
    if (size < bytes) fields.back() += "; " + std::string(bytes - size - 2, 'p');
    return ReplyHead(statusLine, fields);
  }

  void Answer(const HttpRequest& r, ScriptedConn& conn, int status, const std::string& bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.push_back(r.method + " " + r.path + " " + std::to_string(status));
    }
    conn.Send(bytes);
  }

  void Handle(const HttpRequest& r, ScriptedConn& conn) {
    const std::size_t size = shape_.headBytes;
    if (r.path == kEntryPath) {
      const std::string reason = shape_.redirectStatus == 307 ? "Temporary Redirect" : "Found";
      Answer(r, conn, shape_.redirectStatus,
             StoreHead("HTTP/1.1 " + std::to_string(shape_.redirectStatus) + " " + reason,
                       {"Location: " + presigned_, "Content-Length: 0"},
                       size + presigned_.size()));
      return;
    }
    const std::string denied = "<Error><Code>SignatureDoesNotMatch</Code></Error>";
    bool signedRight = SignatureMatches("GET", r);
    if (r.method == "HEAD" && shape_.head == HeadAnswer::kSignedForGet)
      signedRight = SignatureMatches("HEAD", r);
    if (r.method == "HEAD" && shape_.head == HeadAnswer::kNotAllowed) {
      Answer(r, conn, 405,
             StoreHead("HTTP/1.1 405 Method Not Allowed", {"Allow: GET", "Content-Length: 0"},
                       size));
      return;
    }
    if (r.path != kObjectPath || !signedRight) {
      Answer(r, conn, 403,
             StoreHead("HTTP/1.1 403 Forbidden",
                       {"Content-Type: application/xml",
                        "Content-Length: " + std::to_string(denied.size())},
                       size) +
                 (r.method == "HEAD" ? "" : denied));
      return;
    }
    std::string object;
    std::vector<std::string> fields;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      object = object_;
      fields = marks_;
    }
    fields.push_back("Accept-Ranges: bytes");
    fields.push_back("Content-Type: application/octet-stream");
    std::size_t from = 0;
    const std::string range = r.Header("Range");
    if (range.rfind("bytes=", 0) == 0) from = std::stoul(range.substr(6));
    if (from >= object.size() && from > 0) {
      fields.push_back("Content-Range: bytes */" + std::to_string(object.size()));
      fields.push_back("Content-Length: 0");
      Answer(r, conn, 416, StoreHead("HTTP/1.1 416 Requested Range Not Satisfiable", fields, size));
      return;
    }
    fields.push_back("Content-Length: " + std::to_string(object.size() - from));
    std::string statusLine = "HTTP/1.1 200 OK";
    int status = 200;
    if (from > 0) {
      statusLine = "HTTP/1.1 206 Partial Content";
      status = 206;
      fields.push_back("Content-Range: bytes " + std::to_string(from) + "-" +
                       std::to_string(object.size() - 1) + "/" + std::to_string(object.size()));
    }
    std::string body = r.method == "HEAD" ? "" : object.substr(from);
    if (r.method == "GET" && cutFirstGet_ > 0) {
      body.resize(cutFirstGet_);  // then the connection drops
      cutFirstGet_ = 0;
    }
    Answer(r, conn, status, StoreHead(statusLine, fields, size) + body);
  }

  StoreShape shape_;
  std::size_t cutFirstGet_;
  std::string presigned_;
  std::mutex mutex_;
  std::string object_ = kObject;
  std::vector<std::string> marks_ = {"ETag: \"9b2cf535f27731c974343645a3985328\"",
                                     "Last-Modified: Wed, 16 Dec 2026 10:00:00 GMT"};
  std::vector<std::string> answers_;
  RoutedHttpServer server_;  // last: its thread uses the members above
};

const StoreShape kShapes[] = {
    {"1.2 KB heads, 600-byte address, HEAD served", 1229, 600, HeadAnswer::kServed, 302},
    {"2 KB heads, 1200-byte address, HEAD signed for GET (403)", 2048, 1200,
     HeadAnswer::kSignedForGet, 307},
    {"8 KB heads, 2000-byte address, HEAD not allowed (405)", 8192, 2000, HeadAnswer::kNotAllowed,
     302},
    {"8 KB heads, 2000-byte address, HEAD signed for GET (403)", 8192, 2000,
     HeadAnswer::kSignedForGet, 307},
    {"32 KB heads, an address of the longest length taken (8192 bytes)", 32 * 1024, 8192,
     HeadAnswer::kSignedForGet, 302},
};

// What the store answers, in order, for a download from the start: one GET
// to the entry and one to the object, however the store answers HEAD.
std::vector<std::string> ExpectedAnswers(const StoreShape& shape) {
  const std::string entry = ObjectStoreStandIn::kEntryPath;
  const std::string object = ObjectStoreStandIn::kObjectPath;
  return {"GET " + entry + " " + std::to_string(shape.redirectStatus), "GET " + object + " 200"};
}

FetchResult Fetch(const std::string& url, const std::string& path) {
  FetchObserver observer;
  FetchRhythm rhythm;
  return FetchToFile(RealTransferApi(), url, path, rhythm, observer);
}

TEST(ObjectStoreTest, PresignedDownloadIsByteIdentical) {
  for (const StoreShape& shape : kShapes) {
    SCOPED_TRACE(shape.what);
    testsupport::PlatformRecorder recorder;
    ObjectStoreStandIn store(shape);
    ASSERT_EQ(store.PresignedUrl().size(), shape.locationLength);
    TempDir dir;
    const FetchResult result = Fetch(store.EntryUrl(), dir.File("QuovelCore.dll"));
    EXPECT_EQ(result.end, FetchEnd::kComplete) << "error " << result.error;
    EXPECT_EQ(result.length, static_cast<std::int64_t>(kObject.size()));
    EXPECT_TRUE(ReadFile(dir.File("QuovelCore.dll")) == kObject);
    EXPECT_EQ(store.Answers(), ExpectedAnswers(shape));
    // Every request to the store carried the signed query exactly as it was
    // given, and asked for the file's own bytes.
    for (const HttpRequest& r : store.Requests()) {
      if (r.path == ObjectStoreStandIn::kObjectPath) {
        EXPECT_EQ(r.target, store.PresignedTarget());
      }
      EXPECT_EQ(r.Header("Accept-Encoding"), "identity") << r.head;
    }
    EXPECT_TRUE(recorder.sleeps().empty());
  }
}

// The stand-in's check bites: an address whose signature does not match is
// refused, and the fetch fails instead of saving the store's error page.
TEST(ObjectStoreTest, AddressWithAWrongSignatureIsRefused) {
  testsupport::PlatformRecorder recorder;
  ObjectStoreStandIn store(kShapes[1], /*badSignature=*/true);
  TempDir dir;
  const FetchResult result = Fetch(store.EntryUrl(), dir.File("QuovelCore.dll"));
  EXPECT_EQ(result.end, FetchEnd::kOpenFailed);
  EXPECT_EQ(result.error, http_error::kStatusFailed);
  EXPECT_EQ(ReadFile(dir.File("QuovelCore.dll")), "");
  for (const std::string& answer : store.Answers()) {
    if (answer.find(ObjectStoreStandIn::kObjectPath) != std::string::npos) {
      EXPECT_EQ(answer.substr(answer.size() - 3), "403");
    }
  }
}

// One byte beyond the longest address taken: the redirect is refused as too
// long, and the store is never asked for it (a cut address would be wrong).
TEST(ObjectStoreTest, PresignedAddressBeyondTheLimitIsRefused) {
  testsupport::PlatformRecorder recorder;
  const StoreShape shape = {"8193-byte address", 2048, 8193, HeadAnswer::kServed, 302};
  ObjectStoreStandIn store(shape);
  ASSERT_EQ(store.PresignedUrl().size(), 8193u);
  TempDir dir;
  const FetchResult result = Fetch(store.EntryUrl(), dir.File("QuovelCore.dll"));
  EXPECT_EQ(result.end, FetchEnd::kOpenFailed);
  EXPECT_EQ(result.error, transfer_error::kAddressTooLong);
  EXPECT_EQ(store.Answers(),
            std::vector<std::string>{std::string("GET ") + ObjectStoreStandIn::kEntryPath + " 302"});
}

class ObjectStoreUpdateTest : public ::testing::Test, protected testsupport::UpdateFolder {};

TEST_F(ObjectStoreUpdateTest, InstallsFromThePresignedAddressAndWritesTheVersion) {
  ObjectStoreStandIn store(kShapes[2]);
  ASSERT_TRUE(WriteFile(Path("QuovelCore.dll"), "old core"));
  EXPECT_EQ(RunUpdater(store.EntryUrl()), 0);
  EXPECT_TRUE(ReadFile(Path("QuovelCore.dll")) == kObject);
  EXPECT_EQ(ReadFile(Path("bak/QuovelCore.dll")), "old core");
  EXPECT_EQ(ReadFile(Path("quovel.ini")), testsupport::NewIniText("[Version]\nVersion=2.0.1\n"));
}

// A staging file left by an earlier run is continued with a ranged GET on
// the presigned address, which the store answers with 206.
TEST_F(ObjectStoreUpdateTest, ResumesOnThePresignedAddress) {
  const std::size_t kept = 123457;
  ObjectStoreStandIn store(kShapes[3]);
  ASSERT_TRUE(testsupport::WriteKeptPart(Path("QuovelCore.dll.bak"), kObject.substr(0, kept),
                                         static_cast<std::int64_t>(kObject.size()),
                                         "etag=\"9b2cf535f27731c974343645a3985328\"\n"));
  EXPECT_EQ(RunUpdater(store.EntryUrl()), 0);
  EXPECT_TRUE(ReadFile(Path("QuovelCore.dll")) == kObject);
  EXPECT_EQ(ReadFile(Path("quovel.ini")), testsupport::NewIniText("[Version]\nVersion=2.0.1\n"));
  const std::vector<std::string> answers = store.Answers();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back(), std::string("GET ") + ObjectStoreStandIn::kObjectPath + " 206");
  const std::vector<HttpRequest> requests = store.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().Header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(requests.back().target, store.PresignedTarget());
}

// The line drops in the middle of the object: the rest is asked for on the
// presigned address, its signature intact, from the byte that was missing.
TEST_F(ObjectStoreUpdateTest, DropMidBodyIsResumedOnThePresignedAddress) {
  ObjectStoreStandIn store(kShapes[0], /*badSignature=*/false, /*cutFirstGet=*/100000);
  EXPECT_EQ(RunUpdater(store.EntryUrl()), 0);
  EXPECT_TRUE(ReadFile(Path("QuovelCore.dll")) == kObject);
  EXPECT_EQ(ReadFile(Path("quovel.ini")), testsupport::NewIniText("[Version]\nVersion=2.0.1\n"));
  const std::vector<std::string> answers = store.Answers();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back(), std::string("GET ") + ObjectStoreStandIn::kObjectPath + " 206");
  const std::vector<HttpRequest> requests = store.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().Header("Range"), "bytes=100000-");
  EXPECT_EQ(requests.back().target, store.PresignedTarget());
}

// A store that ignores If-Range and now holds the next release under the
// same address, of the same length: the part kept from the release before
// is never continued with the next one's bytes, nor taken whole. The run
// fetches the next release whole and installs it.
TEST_F(ObjectStoreUpdateTest, AStoreThatIgnoresIfRangeNeverSplicesTwoReleases) {
  const std::string next = PatternBytes(kObject.size(), 22);
  const std::string before = "Wed, 16 Dec 2026 10:00:00 GMT";
  const std::string now = "Thu, 17 Dec 2026 04:00:00 GMT";
  struct Case {
    const char* what;
    std::size_t kept;
    std::string recorded;            // the marks in the kept part's record
    std::vector<std::string> marks;  // the next release's, as the store gives them
  } cases[] = {
      {"a new date, no tag", 123457, "modified=" + before, {"Last-Modified: " + now}},
      {"a new weak tag", 123457, "etag=W/\"r1\"", {"ETag: W/\"r2\""}},
      {"a whole kept release, a 416 with a new date", kObject.size(), "modified=" + before,
       {"Last-Modified: " + now}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"QuovelCore.dll", "quovel.ini"}) std::filesystem::remove(Path(name));
    ObjectStoreStandIn store(kShapes[0]);
    store.Replace(next, c.marks);
    ASSERT_TRUE(testsupport::WriteKeptPart(Path("QuovelCore.dll.bak"), kObject.substr(0, c.kept),
                                           static_cast<std::int64_t>(kObject.size()),
                                           c.recorded + "\n"));
    EXPECT_EQ(RunUpdater(store.EntryUrl()), 0);
    EXPECT_TRUE(ReadFile(Path("QuovelCore.dll")) == next);
    EXPECT_EQ(ReadFile(Path("quovel.ini")), testsupport::NewIniText("[Version]\nVersion=2.0.1\n"));
    std::vector<std::string> ranges;
    for (const HttpRequest& r : store.Requests())
      if (r.path == ObjectStoreStandIn::kObjectPath) ranges.push_back(r.Header("Range"));
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=" + std::to_string(c.kept) + "-", ""}));
  }
}

}  // namespace
