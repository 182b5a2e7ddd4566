// COrvoSocket: one client TCP connection over IPv4 or IPv6, with a bounded
// connect, send and receive time-outs, one receive buffer, and the per-object last-error code
// that every layer of the library reports through.
//
// Bytes travel through a transport: plain TCP once connected, or a stream
// that a layer above puts in its place once the SOCKS handshake is done (TLS).
// Every reader of the library (lines, response heads, FTP replies, chunk
// framing, bodies, SOCKS replies) reads through the connection's one receive
// buffer, so bytes that arrive behind what a reader wanted stay for the next
// reader. A read larger than the buffer, with nothing buffered, goes straight
// into the caller's block.
//
// Time-outs: the connect waits at most connectTimeout seconds; every single
// send and receive at most ioTimeout seconds. A reader that must finish as a
// whole (a response head, an FTP reply) sets a step deadline: then every
// receive waits only for what is left of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/socket_errors.h"
#include "platform/platform.h"
#include "platform/tls.h"

// The URL's protocol, stored in each transfer object for the transfer API.
enum ProtocolKind : std::int32_t {
  kProtocolUnsupported = 0,
  kProtocolFtp = 1,
  kProtocolHttp = 2,
  kProtocolHttps = 3,  // HTTP over TLS: the HTTP transfer class with a TLS transport
};

// The byte stream under the readers of one connection.
using Transport = platform::Transport;

// Plain TCP over a connected socket that it does not own.
class PlainTransport : public Transport {
 public:
  explicit PlainTransport(platform::SocketHandle socket) : socket_(socket) {}
  std::int64_t Send(const char* data, std::size_t length) override;
  std::int64_t Receive(char* buffer, std::size_t size, std::uint32_t waitMs) override;

 private:
  platform::SocketHandle socket_;
};

// What a connect reaches instead of the network while one is installed
// (ScopedConnector): tests put whole flows, redirects and data connections
// included, on in-memory peers through it.
class Connector {
 public:
  virtual ~Connector() = default;
  // The stream to host:port, and in *peer the address it reached; null when
  // the connect is refused (the socket layer then reports kConnect).
  virtual std::unique_ptr<Transport> Connect(const std::string& host, std::uint16_t port,
                                             platform::SocketAddress* peer) = 0;
};

// Installs a connector for every connect, on any thread, while the object
// lives; the one installed before comes back afterwards. It is a test's
// platform seams (platform::ScopedSeams): it nests with the other fakes, and
// scopes end in the reverse order of their making.
class ScopedConnector {
 public:
  explicit ScopedConnector(Connector& connector) : plays_(connector), scope_(plays_) {}

 private:
  class Plays : public platform::Seams {
   public:
    explicit Plays(Connector& connector) : connector_(connector) {}
    bool Connect(const std::string& host, std::uint16_t port, std::unique_ptr<Transport>* stream,
                 platform::SocketAddress* peer) override {
      *stream = connector_.Connect(host, port, peer);
      return true;
    }

   private:
    Connector& connector_;
  };
  Plays plays_;
  platform::ScopedSeams scope_;
};

// The order in which to try a host's addresses (RFC 8305, 4): the
// resolver's order, the two families alternating from the first address's.
std::vector<platform::SocketAddress> InterleaveFamilies(
    const std::vector<platform::SocketAddress>& addresses);

// What a connection stands for beyond its bytes, tied to it for as long as
// it lives: the session of a run counts its connections to each server this
// way (net/session.h). It goes with the connection when that is handed over
// (Release, Resume) and is destroyed the moment the connection closes,
// wherever that happens.
class ConnectionTie {
 public:
  virtual ~ConnectionTie() = default;
  // Bytes arrived on the connection (or on a data connection that it steers).
  virtual void Touch() {}
  // The server took the connection: it greeted it, or answered its request
  // with anything but "busy".
  virtual void Taken() {}
};

// A live connection taken out of one COrvoSocket and handed to another (the
// session keeps them between requests): the socket and the transport over
// it, a TLS stream included, and its tie. Destroying it closes the
// connection.
class LiveConnection {
 public:
  LiveConnection();
  ~LiveConnection();
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;
  // False once the idle connection has something to read: the peer closed
  // it (or sent what nobody asked for), so no request may go on it.
  bool StillIdle() const;
  ConnectionTie* Tie() const { return tie_.get(); }
  void SetTie(std::unique_ptr<ConnectionTie> tie) { tie_ = std::move(tie); }

 private:
  friend class COrvoSocket;
  platform::SocketHandle socket_ = platform::kInvalidSocket;  // none for a connector's stream
  std::unique_ptr<Transport> transport_;
  platform::SocketAddress peer_;
  std::unique_ptr<ConnectionTie> tie_;  // the last member: it goes before the rest closes
};

class COrvoSocket {
 public:
  // Size of the receive buffer; reads of at least this much with nothing
  // buffered bypass it.
  static constexpr std::size_t kReceiveBufferSize = 64 * 1024;

  COrvoSocket();
  virtual ~COrvoSocket();
  COrvoSocket(const COrvoSocket&) = delete;
  COrvoSocket& operator=(const COrvoSocket&) = delete;

  // Closes any earlier connection, then connects to host:port (low 16 bits):
  // a name, or an IPv4 or IPv6 literal (without brackets). Every address the
  // name resolves to is tried, the families alternating (RFC 8305): the next
  // attempt starts when the one before fails, or kStaggerMs after it began
  // when it has not connected by then; the first to connect wins. The whole
  // takes at most connectTimeout seconds; a failure reports the code of the
  // last attempt's failure.
  virtual bool Connect(const char* host, std::int32_t port);
  static constexpr std::int64_t kStaggerMs = 250;

  void SetConnectTimeout(std::uint32_t seconds);  // 5..300, anything else 30
  bool SetIoTimeout(std::uint32_t seconds);       // 6..300, needs a socket

  bool SendAll(const char* data, std::int32_t length);
  // Bytes received (1..size), buffered ones first; 0 when the peer closed,
  // -1 on failure.
  std::int32_t Receive(char* buffer, std::int32_t size);
  void Close();

  // ------------------------------------------------ the receive buffer
  // How feeding a parser ended.
  enum class ReadEnd {
    kParsed,  // the parser is done or failed, or the caller stopped it
    kClosed,  // the peer closed the connection
    kFailed,  // a receive failed (a time-out, mostly)
  };
  // The one read loop of the library: feeds parser (any parser with Feed,
  // EndOfInput and a state of kMore while it wants bytes) from the receive
  // buffer, receiving when that is empty, until the parser is no longer in
  // kMore or stop() says so. When a receive brings nothing the parser is
  // told that the input ended, whether the peer closed or the receive
  // failed; the socket layer's code (11 to 14) says which. The parser takes
  // only its own bytes: what follows stays buffered for the next reader.
  // *received, when given, becomes true once bytes reached the parser.
  template <typename Parser, typename Stop>
  ReadEnd ReadInto(Parser& parser, bool* received, Stop stop);
  template <typename Parser>
  ReadEnd ReadInto(Parser& parser, bool* received = nullptr) {
    return ReadInto(parser, received, [] { return false; });
  }
  // The bytes received and not yet taken by a reader.
  std::size_t Buffered() const { return inEnd_ - inBegin_; }

  // Bounds the receives of one whole step (a response head, a reply) by
  // ioTimeout from now, until EndStep. Steps do not nest.
  void BeginStep();
  void EndStep();

  // Takes over handle, a stream socket that is already connected (a test's
  // end of platform::CreateLocalSocketPair), as if Connect had just made it:
  // an earlier connection is closed first, the I/O time-outs go on the new
  // one, and Receive, SendAll and Close then work on it. Connect installs
  // the socket it won this way; tests and fuzz targets feed the protocol
  // readers through it without a real peer.
  void AdoptConnectedSocket(platform::SocketHandle handle);
  // Runs a TLS handshake for host over this connection (after any SOCKS or
  // proxy tunnel) and carries every later byte through it. False, with why
  // in *failure, *detail and *problem (the certificate's), when it fails; the
  // connection is then closed.
  bool StartTls(platform::TlsContext& context, const std::string& host,
                platform::TlsFailure* failure, std::string* detail,
                platform::CertProblem* problem);
  // Hands the connection over whole, leaving this object unconnected; null
  // when there is none, or when bytes wait unread in the receive buffer (a
  // peer that sends what nobody asked for is not trusted with the next
  // request).
  std::unique_ptr<LiveConnection> Release();
  // Takes over a connection that Release handed out, as if Connect had just
  // made it (an earlier one is closed first; the I/O time-outs go on it).
  void Resume(std::unique_ptr<LiveConnection> connection);
  // Ties tie to the connection now open (see ConnectionTie); without one it
  // is dropped at once.
  void TieConnection(std::unique_ptr<ConnectionTie> tie);
  // Tells the connection's tie that bytes moved for it.
  void NoteProgress() {
    if (tie_) tie_->Touch();
  }
  void NoteTaken() {
    if (tie_) tie_->Taken();
  }
  // Waits at most milliseconds until bytes can be read: above 0 when they
  // can (at once for bytes buffered, and for a stream without a socket,
  // which never blocks), 0 when the wait ran out, below 0 when it failed.
  int WaitReadable(std::uint32_t milliseconds);

  std::int32_t GetErrorCode() const { return errorCode; }
  void SetErrorCode(std::int32_t code) { errorCode = code; }
  // The lower-layer code that a protocol socket's connect failure (-3000,
  // -3001) replaced: why the server or proxy could not be reached. 0 when none.
  std::int32_t GetConnectCause() const { return connectCause; }
  // What the system said when the last socket step failed; it explains the
  // last-error code only when that stands on cause.socketCode.
  const SystemCause& GetSystemCause() const { return systemCause; }
  std::int32_t GetProtocolKind() const { return protocolKind; }
  void SetProtocolKind(std::int32_t kind) { protocolKind = kind; }
  bool IsConnected() const { return transport_ != nullptr; }
  std::uint32_t GetConnectTimeout() const { return connectTimeout; }
  std::uint32_t GetIoTimeout() const { return ioTimeout; }
  // The address the connection went to (the server, or the proxy).
  const platform::SocketAddress& GetPeerAddress() const { return peerAddress; }

 protected:
  // The steps of Connect, SendAll, Receive and Fill. Each reports its
  // failure as a socket_error code (0 for success) and sets no last-error
  // code, so that a layer above can report it its own way; the public
  // operations set it in one place (Report). The steps that move bytes return
  // the count, as Receive does, and report the code in *code. Every failure
  // keeps the system's cause with its code (GetSystemCause).
  std::int32_t ConnectDirect(const char* host, std::int32_t port);
  std::int32_t SendBytes(const char* data, std::int32_t length);
  std::int32_t ReceiveSome(char* buffer, std::int32_t size, std::int32_t* code);
  std::int32_t FillBuffer(std::int32_t* code);
  // The addresses of host, or kResolve with the name and why it did not resolve.
  std::int32_t ResolveName(const char* host, std::uint16_t port,
                           std::vector<platform::SocketAddress>* addresses);

  std::int32_t errorCode = 0;
  std::int32_t connectCause = 0;
  SystemCause systemCause;
  std::uint32_t connectTimeout = 30;
  std::uint32_t ioTimeout = 30;
  std::int32_t protocolKind = kProtocolUnsupported;
  platform::SocketHandle socketHandle = platform::kInvalidSocket;
  bool created = false;
  platform::SocketAddress peerAddress;

 private:
  // A connect that a test plays (ScopedConnector): true with its code in
  // *code; false when the network is to connect.
  bool ConnectPlayed(const char* host, std::uint16_t port, std::int32_t* code);
  // Tries the addresses as Connect says; 0 or the code of the last failure.
  std::int32_t ConnectAddresses(const std::vector<platform::SocketAddress>& addresses);
  // Sets code as the last-error code unless it is 0; true when it is 0.
  bool Report(std::int32_t code);
  // Keeps why the system failed the step beside its code; returns the code.
  std::int32_t Failure(std::int32_t code, platform::NetError why = platform::NetError::kNone,
                       std::string host = std::string());
  // One receive from the transport, bounded by the step deadline: bytes
  // (above 0), or the result of ReceiveEnded.
  std::int64_t TransportReceive(char* buffer, std::size_t size, std::int32_t* code);
  // Closes the connection after a failed (result -1) or ended (0) receive;
  // reports its code in *code and returns 0 or -1.
  std::int32_t ReceiveEnded(std::int64_t result, platform::NetError why, std::int32_t* code);
  const char* BufferedData() const { return inbox_.data() + inBegin_; }
  void Consume(std::size_t count);
  // One receive into the buffer (which must have room): bytes added, 0 when
  // the peer closed, -1 on failure, with the codes of Receive set.
  std::int32_t Fill();

  std::unique_ptr<Transport> transport_;
  std::unique_ptr<ConnectionTie> tie_;
  std::vector<char> inbox_;
  std::size_t inBegin_ = 0;
  std::size_t inEnd_ = 0;
  std::int64_t stepDeadline_ = 0;  // monotonic ms; 0 when no step runs
};

template <typename Parser, typename Stop>
COrvoSocket::ReadEnd COrvoSocket::ReadInto(Parser& parser, bool* received, Stop stop) {
  while (parser.state() == Parser::State::kMore && !stop()) {
    if (Buffered() == 0) {
      const std::int32_t got = Fill();
      if (got <= 0) {
        parser.EndOfInput();
        return got == 0 ? ReadEnd::kClosed : ReadEnd::kFailed;
      }
    }
    if (received) *received = true;
    Consume(parser.Feed(BufferedData(), Buffered()));
  }
  return ReadEnd::kParsed;
}
