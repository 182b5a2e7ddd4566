// Fuzzes the FTP reply parser and the passive-mode answers (net/ftp_reply.h)
// on their own, then the control channel and the listing read of
// COrvoFtpBase that move the bytes to them: the reply reader (multi-line
// replies, lines cut between receives, bytes kept for the next reply), the
// 227 PASV, 229 EPSV, 213 SIZE and LIST answers, and ParseListLine, fed from
// fake connections.
//
// The parser alone reads each stream reply after reply, as a connection
// would, fed whole and in the pieces that the framing byte cuts (one or two
// bytes at a time for framing 0): both must give the same replies and take
// the same bytes. Every line of every stream goes to the passive-mode
// answers, whose accepted values must read back the same.
//
// Input (see fake_peer.h): the streams go to the connections in the order the
// object opens them: the control connection first, then each data connection
// (the listing of the size query, then the retrieval), then the control
// connection of a retry, and so on. Control connections are socket pairs cut
// by the framing; data connections reach a loopback listener through a SOCKS5
// front of its own, so the address of the 227 answer never leads anywhere.
// Options: bit 0 an FTP proxy, bit 1 a login in the URL, bits 2-3 the retry
// budget minus 1, bits 4-5 the path, bit 6 the retrieval after a successful
// Open (REST, PASV, RETR, the data, QUIT), bit 7 the readers called one after
// the other on one control connection instead of Open. A framed input runs
// twice, framed and whole, with the same outcome (where framing may not
// matter, see FramingMayMatter).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_peer.h"
#include "net/ftp_base.h"
#include "net/ftp_reply.h"

using fuzzpeer::OnPairConnections;

namespace {

using FuzzFtp = OnPairConnections<COrvoFtpBase>;

constexpr const char* kPaths[4] = {
    "/pub/setup.exe",
    "/pub/%7Efuzz/file%20name.bin",
    "/pub/dir/",
    "/pub/a%0D%0ADELE%20b",
};

// Three digits (000 to 999), 0 for a three-character line that is no code,
// or a failure of the reader.
bool IsReplyResult(std::int32_t code) { return code >= -3 && code <= 999; }

void CheckPassive(bool entered, std::int32_t dataPort) {
  if (entered) FUZZ_CHECK(dataPort >= 0 && dataPort <= 65535);
}

// Every reader in turn on one control connection, whatever the one before
// made of the bytes.
void CallReaders(FuzzFtp& ftp, std::size_t streamBytes, fuzzpeer::Transcript& transcript) {
  if (!ftp.Connect(nullptr, 0)) return;
  const std::int32_t greeting = ftp.ReadReply();
  FUZZ_CHECK(IsReplyResult(greeting));
  std::int32_t dataPort = -1;
  const bool passive = ftp.EnterPassive(&dataPort);
  CheckPassive(passive, dataPort);
  std::int64_t size = -1;
  transcript.Add("greeting", greeting)
      .Add("passive", passive)
      .Add("data port", passive ? dataPort : -1)
      .Add("size found", ftp.QuerySize("/pub/setup.exe", &size))
      .Add("size", size)
      .Add("ascii", ftp.SetAsciiType())
      .Add("restart", ftp.SendRestart(1000))
      .Add("login", ftp.Login("anonymous", "fuzz@fuzz.test"))
      .Add("quit", ftp.SendQuit());
  // The rest, reply by reply: each one takes at least a line.
  std::size_t replies = 0;
  for (;;) {
    const std::int32_t code = ftp.ReadReply();
    FUZZ_CHECK(IsReplyResult(code));
    transcript.Add("reply", code);
    if (code < 0) break;
    FUZZ_CHECK(++replies <= streamBytes);
  }
  transcript.Add("code", ftp.GetErrorCode());
}

void OpenAndRetrieve(FuzzFtp& ftp, bool retrieve, std::size_t streamBytes,
                     fuzzpeer::Transcript& transcript) {
  const bool opened = ftp.Open();
  transcript.Add("opened", opened)
      .Add("code", ftp.GetErrorCode())
      .Add("size", ftp.GetFileSize())
      .Add("retrieving", ftp.IsRetrieving())
      .Add("ascii", ftp.IsAsciiType());
  if (!opened || !retrieve) return;
  transcript.Add("restart", ftp.SendRestart(1000));
  const bool started = ftp.StartRetrieve();
  transcript.Add("started", started);
  if (started) {
    FUZZ_CHECK(!ftp.IsAsciiType());
    constexpr std::int32_t kBlock = 4096;
    const std::unique_ptr<char[]> block(new char[kBlock]);  // ASan sees a write past it
    std::string data;
    std::int32_t got = 0;
    for (;;) {
      got = ftp.ReadData(block.get(), kBlock);
      FUZZ_CHECK(got >= -1 && got <= kBlock);
      if (got <= 0) break;
      data.append(block.get(), static_cast<std::size_t>(got));
      FUZZ_CHECK(data.size() <= streamBytes);
    }
    transcript.AddText("data", data).Add("data end", got);
  }
  transcript.Add("quit", ftp.SendQuit()).Add("code", ftp.GetErrorCode());
}

fuzzpeer::Transcript Converse(const fuzzpeer::Input& input, std::uint8_t framing) {
  const std::string url = std::string("ftp://") + ((input.options & 2) ? "fuzz:secret@" : "") +
                          "ftp.fuzz.test" + kPaths[(input.options >> 4) & 3];
  const std::int32_t retries = 1 + ((input.options >> 2) & 3);
  fuzzpeer::Transcript transcript;
  fuzzpeer::StreamQueue queue(input.streams, framing);
  fuzzpeer::PairConnections control(queue);
  fuzzpeer::LoopbackPeer dataPeer(queue, true);
  FuzzFtp ftp(control, url.c_str(), retries, 0);
  // The data connections go through SOCKS5 to the loopback peer.
  ftp.SetProxy("127.0.0.1", dataPeer.Port(), "", "", kSocks5);
  if (input.options & 1) ftp.SetFtpProxy("ftpproxy.fuzz.test", 2121);
  if (input.options & 0x80) {
    CallReaders(ftp, input.streamBytes, transcript);
  } else {
    OpenAndRetrieve(ftp, (input.options & 0x40) != 0, input.streamBytes, transcript);
  }
  return transcript;
}

// Reads the stream reply after reply from pieces, as ReadReplyLines does
// from a connection's receive buffer, until a reply fails; a failure other
// than the end of the input leaves bytes that a caller would not read on.
fuzzpeer::Transcript ParseReplies(const std::vector<std::string>& pieces) {
  fuzzpeer::Transcript transcript;
  FtpReplyParser parser;
  std::string_view buffered;
  std::string taken;  // the bytes of the reply under way
  std::size_t next = 0;
  for (;;) {
    if (buffered.empty()) {
      if (next == pieces.size()) {
        parser.EndOfInput();
      } else {
        buffered = pieces[next++];
        continue;
      }
    }
    if (parser.state() == FtpReplyParser::State::kMore) {
      const std::size_t used = parser.Feed(buffered.data(), buffered.size());
      FUZZ_CHECK(used <= buffered.size());
      FUZZ_CHECK(parser.state() != FtpReplyParser::State::kMore || used == buffered.size());
      taken.append(buffered.substr(0, used));
      buffered.remove_prefix(used);
    }
    const FtpReply& reply = parser.reply();
    FUZZ_CHECK(reply.lines.size() <= FtpReplyParser::kMaxReplyLines);
    if (parser.state() == FtpReplyParser::State::kMore) continue;
    transcript.Add("failure", static_cast<int>(parser.failure())).Add("code", reply.code);
    for (const std::string& line : reply.lines) {
      FUZZ_CHECK(line.size() <= FtpReplyParser::kMaxLineLength);
      FUZZ_CHECK(line.find('\n') == std::string::npos);
      transcript.AddText("line", line);
    }
    if (parser.state() == FtpReplyParser::State::kFailed) {
      if (parser.failure() == FtpReplyParser::Failure::kTooManyLines) transcript.AddText("taken", taken);
      break;
    }
    // A reply is its lines, each up to its LF, and nothing more.
    FUZZ_CHECK(reply.code >= 0 && reply.code <= 999);
    FUZZ_CHECK(!taken.empty() && taken.back() == '\n');
    FUZZ_CHECK(static_cast<std::size_t>(std::count(taken.begin(), taken.end(), '\n')) ==
               reply.lines.size());
    FUZZ_CHECK(reply.FirstLine().size() >= 3);
    transcript.AddText("taken", taken);
    taken.clear();
    parser.Reset();
  }
  return transcript;
}

void CheckReplyParser(const std::string& stream, std::uint8_t framing, std::uint32_t salt) {
  const fuzzpeer::Transcript whole = ParseReplies({stream});
  const fuzzpeer::Transcript pieces =
      ParseReplies(fuzzpeer::CutIntoPieces(stream, framing == 0 ? 1 : framing, salt));
  if (whole.Text() != pieces.Text())
    std::fprintf(stderr, "whole:\n%s\npieces:\n%s\n", whole.Text().c_str(), pieces.Text().c_str());
  FUZZ_CHECK(whole.Text() == pieces.Text());
}

// An accepted answer must give the same address when written out plainly.
void CheckPassiveAnswers(const std::string& line) {
  if (const std::optional<FtpPassiveAddress> answer = ParsePassiveAnswer(line)) {
    const std::string plain = "227 (" + std::to_string(answer->host[0]) + "," +
                              std::to_string(answer->host[1]) + "," +
                              std::to_string(answer->host[2]) + "," +
                              std::to_string(answer->host[3]) + "," +
                              std::to_string(answer->port / 256) + "," +
                              std::to_string(answer->port % 256) + ")";
    const std::optional<FtpPassiveAddress> again = ParsePassiveAnswer(plain);
    FUZZ_CHECK(again && again->port == answer->port &&
               std::memcmp(again->host, answer->host, sizeof again->host) == 0);
    FUZZ_CHECK(line.find('(', 4) != std::string::npos);
  }
  if (const std::optional<std::uint16_t> port = ParseExtendedPassiveAnswer(line)) {
    FUZZ_CHECK(*port >= 1);
    FUZZ_CHECK(ParseExtendedPassiveAnswer("229 (|||" + std::to_string(*port) + "|)") == port);
  }
}

// Where the framing may rightly change the outcome: a line that has more
// than 1000 bytes buffered before its end is refused when it arrives in
// pieces, yet taken when one receive brings its end along; and the data
// connections are sent whole over TCP, which cuts long streams as it likes.
bool FramingMayMatter(const fuzzpeer::Input& input) {
  for (const std::string& stream : input.streams) {
    if (stream.size() > 8192) return true;
    std::size_t lineStart = 0;
    for (;;) {
      const std::size_t end = stream.find("\r\n", lineStart);
      const std::size_t lineEnd = end == std::string::npos ? stream.size() : end;
      if (lineEnd - lineStart > 1000) return true;
      if (end == std::string::npos) break;
      lineStart = end + 2;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > fuzzpeer::kMaxInputSize) return 0;
  fuzzpeer::QuietPlatform();
  const fuzzpeer::Input input = fuzzpeer::ParseInput(data, size);

  // The parsers on their own, on every stream and every line of it.
  for (std::size_t i = 0; i < input.streams.size(); ++i) {
    const std::string& stream = input.streams[i];
    std::int64_t listed = 42;
    const bool found = COrvoFtpBase::ParseListLine(stream.c_str(), &listed);
    FUZZ_CHECK(found == (listed != -1));
    CheckReplyParser(stream, input.framing, static_cast<std::uint32_t>(i));
    for (std::size_t start = 0; start < stream.size();) {
      const std::size_t end = std::min(stream.find('\n', start), stream.size());
      CheckPassiveAnswers(stream.substr(start, end - start));
      start = end + 1;
    }
  }

  if (FramingMayMatter(input)) {
    Converse(input, input.framing);
  } else {
    fuzzpeer::CheckFramingIndependence(
        input, [&](std::uint8_t framing) { return Converse(input, framing); });
  }
  return 0;
}
