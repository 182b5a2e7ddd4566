// Fuzzes the FTP control channel and the listing read of COrvoFtpBase: the
// reply reader (multi-line replies, lines cut between receives, bytes kept
// for the next reply), the 227 PASV, 213 SIZE and LIST answers, and
// ParseListLine, fed from fake connections.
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
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>

#include "fake_peer.h"
#include "net/ftp_base.h"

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

  // The listing line parser on its own, on every stream.
  for (const std::string& stream : input.streams) {
    std::int64_t listed = 42;
    const bool found = COrvoFtpBase::ParseListLine(stream.c_str(), &listed);
    FUZZ_CHECK(found == (listed != -1));
  }

  if (FramingMayMatter(input)) {
    Converse(input, input.framing);
  } else {
    fuzzpeer::CheckFramingIndependence(
        input, [&](std::uint8_t framing) { return Converse(input, framing); });
  }
  return 0;
}
