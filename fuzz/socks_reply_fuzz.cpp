// Fuzzes the parsers of the SOCKS replies (net/socks_reply.h) directly:
// stream 0 fed to each kind of reply whole and in pieces that the framing
// byte chooses must give the same reply or failure, taking the same bytes,
// no more than the reply's length.
//
// Then the SOCKS client handshakes of COrvoProxySocket: the SOCKS5 method
// and user name/password replies, the SOCKS5 CONNECT reply in its three
// address forms, and the SOCKS4 and SOCKS4a replies, in each dialect and in
// the automatic fallback. A small model of the protocols says for every input
// whether the handshake must succeed, and how many bytes it may take: exactly
// its replies, because what follows belongs to the tunnel.
//
// Input (see fake_peer.h): stream 0 is what the proxy sends.
// Options: bits 0-1 the dialect (auto, SOCKS4, SOCKS4a, SOCKS5), bits 2-3 the
// proxy login (none, short, 100 + 100 bytes, 200 + 53 bytes: all fit every
// message), bit 4 the real Connect to a loopback listener that sends the
// stream whole, instead of the handshake calls on a framed socket pair,
// bit 5 a host name instead of an address for SOCKS5 and SOCKS4a, bit 6 the
// parsers alone, without the handshake.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fake_peer.h"
#include "net/proxy_socket.h"
#include "net/socks_reply.h"
#include "split_feed.h"

namespace {

// The proxy's bytes as the handshake must take them.
class Model {
 public:
  explicit Model(const std::string& bytes) : bytes(bytes) {}

  // Whether the handshake of the dialect succeeds.
  bool Handshake(std::int32_t mode) {
    switch (mode) {
      case kSocks5:
        return Negotiate() && Connect5();
      case kSocks4:
      case kSocks4a:
        return Connect4();
      default:
        if (Negotiate()) return Connect5();
        return Connect4() || Connect4();
    }
  }
  std::size_t Taken() const { return taken; }
  bool Closed() const { return closed; }

 private:
  // A reply read to its length: a shorter rest means the proxy closed, and
  // so does the connection. Nothing is sent, so nothing read, once closed.
  bool Read(std::size_t length, std::size_t* at) {
    if (closed) return false;
    *at = taken;
    const std::size_t got = std::min(length, bytes.size() - taken);
    taken += got;
    if (got < length) closed = true;
    return got == length;
  }
  unsigned Byte(std::size_t at) const { return static_cast<unsigned char>(bytes[at]); }

  bool Negotiate() {
    std::size_t at = 0;
    if (!Read(2, &at) || Byte(at) != 5) return false;
    if (Byte(at + 1) == 0) return true;
    if (Byte(at + 1) != 2) return false;
    return Read(2, &at) && Byte(at) == 1 && Byte(at + 1) == 0;
  }
  bool Connect5() {
    std::size_t head = 0;
    if (!Read(4, &head) || Byte(head) != 5 || Byte(head + 2) != 0) return false;
    std::size_t rest = 0;
    switch (Byte(head + 3)) {
      case 1:
        rest = 4 + 2;
        break;
      case 4:
        rest = 16 + 2;
        break;
      case 3: {
        std::size_t length = 0;
        if (!Read(1, &length)) return false;
        rest = Byte(length) + 2;
        break;
      }
      default:
        return false;
    }
    std::size_t at = 0;
    return Read(rest, &at) && Byte(head + 1) == 0;
  }
  bool Connect4() {
    std::size_t at = 0;
    return Read(8, &at) && Byte(at) == 0 && Byte(at + 1) == 0x5A;
  }

  const std::string& bytes;
  std::size_t taken = 0;
  bool closed = false;
};

// The length of a whole reply of the kind, from its bytes.
std::size_t ReplyLength(socks::ReplyParser::Kind kind, const std::string& bytes) {
  switch (kind) {
    case socks::ReplyParser::Kind::kMethod:
    case socks::ReplyParser::Kind::kAuth:
      return 2;
    case socks::ReplyParser::Kind::kSocks4:
      return 8;
    case socks::ReplyParser::Kind::kConnect:
      break;
  }
  switch (bytes[3]) {
    case socks::kAddressIPv4:
      return 10;
    case socks::kAddressIPv6:
      return 22;
    default:
      return 7 + static_cast<unsigned char>(bytes[4]);
  }
}

void CheckParsers(const std::string& bytes, std::uint8_t split) {
  using Kind = socks::ReplyParser::Kind;
  using State = socks::ReplyParser::State;
  for (Kind kind : {Kind::kMethod, Kind::kAuth, Kind::kConnect, Kind::kSocks4}) {
    socks::ReplyParser whole(kind);
    socks::ReplyParser pieces(kind);
    const std::size_t wholeUsed = fuzzfeed::FeedSplit(whole, bytes, 0);
    const std::size_t piecesUsed = fuzzfeed::FeedSplit(pieces, bytes, split);
    FUZZ_CHECK(whole.state() != State::kMore);
    FUZZ_CHECK(whole.state() == pieces.state() && whole.failure() == pieces.failure());
    FUZZ_CHECK(wholeUsed == piecesUsed && wholeUsed == whole.received());
    FUZZ_CHECK(wholeUsed <= socks::ReplyParser::kMaxReply);
    if (whole.state() != State::kDone) continue;
    FUZZ_CHECK(wholeUsed == ReplyLength(kind, bytes));
    FUZZ_CHECK(whole.answer() == pieces.answer());
    if (kind != Kind::kConnect) continue;
    FUZZ_CHECK(whole.boundAddress() == pieces.boundAddress());
    FUZZ_CHECK(whole.boundPort() == pieces.boundPort());
  }
}

// What the proxy handshake of COrvoProxySocket::Connect runs once the proxy
// is reached.
bool RunHandshake(COrvoProxySocket& socket, std::int32_t mode, const char* host) {
  switch (mode) {
    case kSocks5:
      return socket.NegotiateSocks5() && socket.Socks5Connect(host, 80);
    case kSocks4a:
      return socket.Socks4aConnect(host, 80);
    case kSocks4:
      return socket.Socks4Connect(host, 80);
    default:
      if (socket.NegotiateSocks5()) return socket.Socks5Connect(host, 80);
      return socket.Socks4aConnect(host, 80) || socket.Socks4Connect(host, 80);
  }
}

std::string ReceiveRest(COrvoProxySocket& socket) {
  std::string rest;
  char buffer[4096];
  for (;;) {
    const std::int32_t got = socket.Receive(buffer, sizeof buffer);
    if (got <= 0) return rest;
    rest.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > fuzzpeer::kMaxInputSize) return 0;
  fuzzpeer::QuietPlatform();
  const fuzzpeer::Input input = fuzzpeer::ParseInput(data, size);
  static constexpr std::int32_t kModes[4] = {kSocksAuto, kSocks4, kSocks4a, kSocks5};
  const std::int32_t mode = kModes[input.options & 3];
  static const std::string kUsers[4] = {"", "fuzzuser", std::string(100, 'u'), std::string(200, 'u')};
  static const std::string kPasswords[4] = {"", "fuzzpass", std::string(100, 'p'),
                                            std::string(53, 'p')};
  const std::string& user = kUsers[(input.options >> 2) & 3];
  const std::string& password = kPasswords[(input.options >> 2) & 3];
  const bool realConnect = (input.options & 0x10) != 0;
  // SOCKS4, and the fallback to it, resolve the host here: an address, so
  // that nothing is ever looked up.
  const char* host =
      ((input.options & 0x20) && (mode == kSocks5 || mode == kSocks4a)) ? "files.fuzz.test"
                                                                        : "127.0.0.1";

  const std::string stream = input.streams[0];
  CheckParsers(stream, input.framing);
  if (input.options & 0x40) return 0;

  Model model(stream);
  const bool expected = model.Handshake(mode);

  fuzzpeer::StreamQueue queue(input.streams, input.framing);
  fuzzpeer::PairConnections connections(queue);
  fuzzpeer::LoopbackPeer proxy(queue, false);
  {
    COrvoProxySocket socket;
    bool ok = false;
    if (realConnect) {
      socket.SetProxy("127.0.0.1", proxy.Port(), user, password, mode);
      ok = socket.Connect(host, 80);
    } else {
      socket.SetProxy("proxy.fuzz.test", 1080, user, password, mode);
      socket.AdoptConnectedSocket(connections.Next());
      ok = RunHandshake(socket, mode, host);
    }
    FUZZ_CHECK(ok == expected);
    FUZZ_CHECK(socket.IsConnected() == !model.Closed());
    // Whatever the handshake left is the tunnel's, to the last byte.
    if (socket.IsConnected()) FUZZ_CHECK(ReceiveRest(socket) == stream.substr(model.Taken()));
  }
  return 0;
}
