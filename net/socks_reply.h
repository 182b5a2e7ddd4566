// The parsers of the SOCKS proxy's replies: the SOCKS5 method selection
// (RFC 1928, 3), the user name/password status (RFC 1929, 2), the SOCKS5
// CONNECT reply (RFC 1928, 6) and the 8-byte SOCKS4/SOCKS4a reply. They do
// no I/O: bytes go in, as they come and in pieces of any size, and each takes
// exactly the bytes of its reply, never one more: a server behind the proxy
// may speak first (an FTP greeting), and those bytes belong to the tunnel.
//
// Every reply is VER, then the proxy's answer in its second byte (the method
// chosen, the login's status, REP, CD). A reply is judged only once the bytes
// that decide are in (the first two, the first four of a CONNECT reply) and
// counts as whole only at its last byte; what the answer means is the
// caller's to decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace socks {

constexpr std::uint8_t kSocks5Version = 0x05;
constexpr std::uint8_t kAuthVersion = 0x01;        // of the user name/password exchange
constexpr std::uint8_t kSocks4ReplyVersion = 0x00;
constexpr std::uint8_t kAddressIPv4 = 0x01;
constexpr std::uint8_t kAddressDomain = 0x03;
constexpr std::uint8_t kAddressIPv6 = 0x04;

class ReplyParser {
 public:
  enum class Kind {
    kMethod,   // VER(05) METHOD
    kAuth,     // VER(01) STATUS
    kConnect,  // VER(05) REP RSV(00) ATYP BND.ADDR BND.PORT
    kSocks4,   // VN(00) CD DSTPORT(2) DSTIP(4)
  };
  enum class State { kMore, kDone, kFailed };
  enum class Failure {
    kNone,
    kCutShort,            // the input ended before the reply did
    kBadVersion,          // VER (VN) is not the kind's
    kBadReserved,         // a CONNECT reply's RSV is not 0
    kUnknownAddressType,  // a CONNECT reply's ATYP: its length cannot be known
  };
  // The longest reply: a CONNECT reply with a name of 255 bytes.
  static constexpr std::size_t kMaxReply = 4 + 1 + 255 + 2;

  explicit ReplyParser(Kind kind);

  // Takes bytes up to the end of the reply; returns how many it used (all of
  // them while the reply goes on, fewer once it ended or failed).
  std::size_t Feed(const char* data, std::size_t count);
  // The input ended (the proxy closed, or a receive failed).
  void EndOfInput();

  State state() const { return state_; }
  Failure failure() const { return failure_; }
  // The bytes taken so far.
  std::size_t received() const { return size_; }
  // The proxy's answer, the reply's second byte; once done.
  std::uint8_t answer() const { return bytes_[1]; }
  // A CONNECT reply's bound address, once done: its type, its bytes (4, 16,
  // or the name without its length byte) and its port.
  std::uint8_t addressType() const { return bytes_[3]; }
  std::string_view boundAddress() const;
  std::uint16_t boundPort() const;

 private:
  // Judges the reply once need_ bytes are in: done, failed, or more needed.
  void Examine();

  Kind kind_;
  State state_ = State::kMore;
  Failure failure_ = Failure::kNone;
  std::uint8_t bytes_[kMaxReply] = {};
  std::size_t size_ = 0;
  std::size_t need_;  // the bytes to have before the next judgement
};

}  // namespace socks
