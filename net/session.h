// TransferSession: what the transfers of one run share, owned by the run
// (the update run, orvo-fetch) and handed to every transfer through
// TransferOptions::session: the connections kept between requests, and one
// TLS context per trust, whose session cache lets a new connection to a
// server resume the session of the last one. The run closes it at its end.
//
// Connections are counted by key, a key naming everything a connection
// stands for: the scheme, the host and port, the proxies on the way and the
// TLS trust, or for an FTP control connection its login
// (net/http_base.cpp and net/ftp_base.cpp build them). Every connection made
// under a session holds a place of its key (a ConnectionTie) from its
// connect until it closes, in use or idle here.
//
// As wide as the fetch: at most `width` connections to one key are open at
// once, and as many may wait idle for the next request. A connection put
// back goes straight to a transfer waiting for its key; else it waits idle,
// the most recent first, each closed after kIdleMs idle (looked at on every
// call, by platform::MonotonicMs), kMaxIdle in all (the one idle longest
// goes first), and all of them at the end of the run (Close). A connection
// that the server closed while idle is never handed out.
//
// Within what the server allows: a server that refuses a new connection,
// lets it time out, or answers it "busy" while it holds others of ours
// (WaitForOthers) has told how many it takes: from then on a key gets no
// more new connections than the server took (those it greeted or answered,
// ConnectionTie::Taken), and the transfer waits for one of those. No wait hangs: it ends when a connection of the key
// comes back or closes, or when none of the key's connections in use has
// moved a byte for kStallMs (measured by platform::MonotonicMs, the wait
// itself through platform::WaitSignal); a transfer never waits for a
// connection that its own thread holds.
//
// Without a session a transfer keeps nothing: each connection closes with
// its request. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/socket.h"
#include "platform/tls.h"

class TransferSession {
 public:
  static constexpr std::size_t kMaxIdle = 16;
  static constexpr std::int64_t kIdleMs = 30 * 1000;
  static constexpr std::int64_t kStallMs = 60 * 1000;

  // width: the most connections open to one key at once, 1 or more.
  explicit TransferSession(std::size_t width = 1);
  ~TransferSession();
  TransferSession(const TransferSession&) = delete;
  TransferSession& operator=(const TransferSession&) = delete;

  std::size_t Width() const;

  // A connection for a request: a kept one, or the place for a new one,
  // which the caller ties to the connection it makes (COrvoSocket::
  // TieConnection). Neither: the session is closed; a new connection goes
  // uncounted.
  struct Grant {
    std::unique_ptr<LiveConnection> kept;
    std::unique_ptr<ConnectionTie> place;
  };
  // With keptOnes, an idle connection of key if there is one. Otherwise a
  // place, once fewer connections to key are open than the width and than
  // the server took; meanwhile it waits, and a connection put back for key
  // comes to it. A wait that stalls ends with a place all the same.
  Grant Claim(const std::string& key, bool keptOnes = true);
  // After a new connection to key was refused, timed out or answered "busy"
  // before any file byte, and closed: false when no other connection to key
  // is open that the server took or has not answered yet (the failure
  // stands). Otherwise the key gets no more new
  // connections than the server took, and this waits for one of the
  // others to be put back (*grant a kept one) or to close (*grant a place:
  // the server may take a new one now). False too when the wait stalled,
  // when this thread itself holds every connection waited for, and once the
  // session is closed.
  bool WaitForOthers(const std::string& key, Grant* grant);
  // For a new connection still unanswered after waitedMs: an idle
  // connection of key that served its whole last request in less time
  // (its server answers one connection at a time, and ours waits in its
  // backlog), or null. The key then gets no more new connections than the
  // server took, as after WaitForOthers.
  std::unique_ptr<LiveConnection> TakeServedWithin(const std::string& key, std::int64_t waitedMs);
  // Keeps connection for the next request to key (it gives up its place
  // only when it closes); servedMs: how long its last request took, from
  // sending to the end of the answer. A closed session closes it.
  void Put(const std::string& key, std::unique_ptr<LiveConnection> connection,
           std::int64_t servedMs);

  // Connections to key open now, in use or idle.
  std::size_t OpenCount(const std::string& key);
  std::size_t IdleCount();
  // Closes every idle connection; the TLS sessions stay to be resumed.
  void CloseIdle();
  // The end of the run: closes every idle connection, forgets the TLS
  // sessions and ends every wait; from now on nothing is kept or counted.
  void Close();

  // The TLS context for the trust of caFile ("" the system's store), made on
  // first use; null with *detail when it cannot be set up.
  std::shared_ptr<platform::TlsContext> TlsContextFor(const std::string& caFile,
                                                      std::string* detail);

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the places, which may outlive the session
};
