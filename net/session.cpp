#include "net/session.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace {

class Place;

// A connection kept for the next request to its key.
struct Idle {
  std::string key;
  std::unique_ptr<LiveConnection> connection;
  std::int64_t since;      // monotonic ms
  std::int64_t servedMs;   // how long its last request took
};

// A transfer waiting for a connection to its key.
struct Waiter {
  std::string key;
  bool keptOnes;  // takes a kept connection, not only a place
  std::unique_ptr<LiveConnection> handed;  // one put back for it
};

struct Server {
  std::vector<Place*> places;  // its open connections, idle ones included
  // As many connections as the server answered when it took no more.
  std::size_t limit = std::numeric_limits<std::size_t>::max();
};

}  // namespace

struct TransferSession::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t width = 1;
  bool closed = false;
  std::map<std::string, Server> servers;
  std::vector<Idle> idle;  // the one idle longest first
  std::deque<Waiter*> waiters;  // the longest waiting first
  std::map<std::string, std::shared_ptr<platform::TlsContext>> tls;
};

namespace {

using State = TransferSession::State;

// The place of one connection among its key's, from its connect until it
// closes.
class Place : public ConnectionTie {
 public:
  // Registers itself; the caller holds the state's lock.
  Place(std::shared_ptr<State> state, std::string key)
      : state_(std::move(state)), key_(std::move(key)), owner_(std::this_thread::get_id()) {
    state_->servers[key_].places.push_back(this);
  }
  ~Place() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<Place*>& places = state_->servers[key_].places;
    places.erase(std::find(places.begin(), places.end(), this));
    state_->changed.notify_all();
  }
  // No clock here: it runs for every receive.
  void Touch() override { touches_.fetch_add(1, std::memory_order_relaxed); }
  void Taken() override { taken_.store(true, std::memory_order_relaxed); }

  bool Of(const State* state) const { return state_.get() == state; }
  std::uint64_t touches() const { return touches_.load(std::memory_order_relaxed); }
  bool taken() const { return taken_.load(std::memory_order_relaxed); }
  // The rest under the state's lock.
  bool idle = false;
  std::thread::id owner() const { return owner_; }
  void TakenHere() {
    idle = false;
    owner_ = std::this_thread::get_id();
  }
  void PutIdle() {
    idle = true;
    owner_ = std::thread::id();
  }

 private:
  std::shared_ptr<State> state_;
  std::string key_;
  std::thread::id owner_;
  std::atomic<std::uint64_t> touches_{0};
  std::atomic<bool> taken_{false};
};

Place* PlaceOf(const LiveConnection& connection, const State* state) {
  auto* place = dynamic_cast<Place*>(connection.Tie());
  return place && place->Of(state) ? place : nullptr;
}

std::size_t Limit(const State& s, const Server& server) { return std::min(s.width, server.limit); }

// Connections to close, taken out under the state's lock.
using Closing = std::vector<std::unique_ptr<LiveConnection>>;

// Closes what was taken out with the lock let go, for each connection's
// place takes the lock as it goes; the lock is held again on return, the
// closed ones no longer counted.
void CloseUnlocked(Closing& closing, std::unique_lock<std::mutex>& lock) {
  if (closing.empty()) return;
  lock.unlock();
  closing.clear();
  lock.lock();
}

// Takes the idle connection at index out into *closing.
void TakeIdleAt(State& s, std::size_t index, Closing* closing) {
  closing->push_back(std::move(s.idle[index].connection));
  s.idle.erase(s.idle.begin() + static_cast<std::ptrdiff_t>(index));
}

// Takes every idle connection out into *closing.
void TakeAllIdle(State& s, Closing* closing) {
  for (Idle& entry : s.idle) closing->push_back(std::move(entry.connection));
  s.idle.clear();
}

// Takes the connections idle for kIdleMs or longer out into *closing.
void TakeExpired(State& s, Closing* closing) {
  const std::int64_t now = platform::MonotonicMs();
  for (std::size_t i = 0; i < s.idle.size();) {
    if (now - s.idle[i].since >= TransferSession::kIdleMs)
      TakeIdleAt(s, i, closing);
    else
      ++i;
  }
}

// The idle connection of key put back last (and within servedBelow when it
// is not negative), taken by this thread. The ones idle too long, and those
// closed by their peer meanwhile, close first, with the lock let go, so
// that they no longer count when the caller looks.
std::unique_ptr<LiveConnection> TakeIdle(State& s, const std::string& key,
                                         std::unique_lock<std::mutex>& lock,
                                         std::int64_t servedBelow = -1) {
  Closing closing;
  TakeExpired(s, &closing);
  std::unique_ptr<LiveConnection> taken;
  for (std::size_t i = s.idle.size(); i-- > 0 && !taken;) {
    Idle& entry = s.idle[i];
    if (entry.key != key || (servedBelow >= 0 && entry.servedMs >= servedBelow)) continue;
    // One the server closed meanwhile would only fail the request.
    if (!entry.connection->StillIdle()) {
      TakeIdleAt(s, i, &closing);
      continue;
    }
    taken = std::move(entry.connection);
    if (Place* place = PlaceOf(*taken, &s)) place->TakenHere();
    s.idle.erase(s.idle.begin() + static_cast<std::ptrdiff_t>(i));
  }
  CloseUnlocked(closing, lock);
  return taken;
}

// Closes the key's idle connection that waited longest (with the lock let
// go): a fresh connection asked for takes its place.
void CloseOldestIdle(State& s, const std::string& key, std::unique_lock<std::mutex>& lock) {
  for (std::size_t i = 0; i < s.idle.size(); ++i) {
    if (s.idle[i].key != key) continue;
    Closing closing;
    TakeIdleAt(s, i, &closing);
    CloseUnlocked(closing, lock);
    return;
  }
}

// A connection this thread holds in use, or every one in use is (waiting
// for those would wait for ourselves).
bool HeldHere(const Server& server, bool every) {
  const std::thread::id self = std::this_thread::get_id();
  bool any = false;
  for (const Place* place : server.places) {
    if (place->idle) continue;
    if (place->owner() == self) {
      any = true;
    } else if (every) {
      return false;
    }
  }
  return any;
}

// The server takes no more connections: as many as it took.
void LearnLimit(Server& server) {
  std::size_t taken = 0;
  for (const Place* place : server.places)
    if (place->taken()) ++taken;
  server.limit = std::min(server.limit, std::max<std::size_t>(taken, 1));
}

// A connection of the key that may yet serve: one the server took, or one
// not answered yet (not one it greeted "busy" and is closing).
bool AnyHopeful(const Server& server) {
  for (const Place* place : server.places)
    if (place->taken() || place->touches() == 0) return true;
  return false;
}

// Bytes moved on the key's connections in use, summed: a change tells that
// they are alive.
std::uint64_t Progress(const Server& server) {
  std::uint64_t sum = 0;
  for (const Place* place : server.places)
    if (!place->idle) sum += place->touches();
  return sum;
}

enum class WaitEnd { kHanded, kPlace, kStalled, kClosed };

// Waits, as waiter, for a connection of its key put back (kHanded) or a
// place below the limit (kPlace), for as long as the key's connections in
// use move bytes.
WaitEnd WaitForKey(State& s, std::unique_lock<std::mutex>& lock, Waiter& waiter) {
  s.waiters.push_back(&waiter);
  std::uint64_t seen = Progress(s.servers[waiter.key]);
  std::int64_t quietSince = platform::MonotonicMs();
  WaitEnd end;
  for (;;) {
    const Server& server = s.servers[waiter.key];
    if (waiter.handed) {
      end = WaitEnd::kHanded;
      break;
    }
    if (s.closed) {
      end = WaitEnd::kClosed;
      break;
    }
    if (server.places.size() < Limit(s, server)) {
      end = WaitEnd::kPlace;
      break;
    }
    const std::int64_t now = platform::MonotonicMs();
    const std::uint64_t progress = Progress(server);
    if (progress != seen) {
      seen = progress;
      quietSince = now;
    }
    const std::int64_t left = quietSince + TransferSession::kStallMs - now;
    if (left <= 0) {
      end = WaitEnd::kStalled;
      break;
    }
    platform::WaitSignal(s.changed, lock, static_cast<std::uint32_t>(left));
  }
  s.waiters.erase(std::find(s.waiters.begin(), s.waiters.end(), &waiter));
  if (waiter.handed) {
    if (Place* place = PlaceOf(*waiter.handed, &s)) place->TakenHere();
    end = WaitEnd::kHanded;
  }
  return end;
}

// Hands connection, put back for key, to a transfer waiting for one, or
// keeps it idle; the idle ones that it pushes out go into *closing.
void KeepIdle(const std::shared_ptr<State>& state, const std::string& key,
              std::unique_ptr<LiveConnection> connection, std::int64_t servedMs,
              Closing* closing) {
  State& s = *state;
  Place* place = PlaceOf(*connection, &s);
  if (!place) {
    // Made outside this session: from now on it holds a place here.
    auto own = std::make_unique<Place>(state, key);
    place = own.get();
    connection->SetTie(std::move(own));
  }
  place->PutIdle();
  for (Waiter* waiter : s.waiters) {
    if (waiter->key == key && waiter->keptOnes && !waiter->handed) {
      waiter->handed = std::move(connection);
      s.changed.notify_all();
      return;
    }
  }
  // As many idle as the fetch is wide; the one idle longest goes first.
  std::size_t ofKey = static_cast<std::size_t>(
      std::count_if(s.idle.begin(), s.idle.end(), [&](const Idle& entry) { return entry.key == key; }));
  for (std::size_t i = 0; ofKey >= s.width && i < s.idle.size();) {
    if (s.idle[i].key != key) {
      ++i;
      continue;
    }
    TakeIdleAt(s, i, closing);
    --ofKey;
  }
  if (s.idle.size() >= TransferSession::kMaxIdle) TakeIdleAt(s, 0, closing);
  s.idle.push_back({key, std::move(connection), platform::MonotonicMs(), servedMs});
}

}  // namespace

TransferSession::TransferSession(std::size_t width) : state_(std::make_shared<State>()) {
  state_->width = std::max<std::size_t>(width, 1);
}

TransferSession::~TransferSession() { Close(); }

std::size_t TransferSession::Width() const { return state_->width; }

TransferSession::Grant TransferSession::Claim(const std::string& key, bool keptOnes) {
  Grant grant;
  Waiter waiter{key, keptOnes, nullptr};
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.closed) return grant;
  if (keptOnes) grant.kept = TakeIdle(s, key, lock);
  if (grant.kept || s.closed) return grant;
  Server& server = s.servers[key];
  if (!keptOnes && server.places.size() >= Limit(s, server)) CloseOldestIdle(s, key, lock);
  // A wait that stalls (a holder that does nothing) ends with a place
  // beyond the bound rather than never.
  if (server.places.size() >= Limit(s, server) && !HeldHere(server, false)) {
    switch (WaitForKey(s, lock, waiter)) {
      case WaitEnd::kHanded:
        grant.kept = std::move(waiter.handed);
        return grant;
      case WaitEnd::kClosed:
        return grant;
      case WaitEnd::kPlace:
      case WaitEnd::kStalled:
        break;
    }
  }
  grant.place = std::make_unique<Place>(state_, key);
  return grant;
}

bool TransferSession::WaitForOthers(const std::string& key, Grant* grant) {
  Waiter waiter{key, true, nullptr};
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.closed) return false;
  Server& server = s.servers[key];
  LearnLimit(server);
  if ((grant->kept = TakeIdle(s, key, lock))) return true;
  if (s.closed || !AnyHopeful(server) || HeldHere(server, true)) return false;
  switch (WaitForKey(s, lock, waiter)) {
    case WaitEnd::kHanded:
      grant->kept = std::move(waiter.handed);
      return true;
    case WaitEnd::kPlace:
      grant->place = std::make_unique<Place>(state_, key);
      return true;
    case WaitEnd::kStalled:
    case WaitEnd::kClosed:
      break;
  }
  return false;
}

std::unique_ptr<LiveConnection> TransferSession::TakeServedWithin(const std::string& key,
                                                                  std::int64_t waitedMs) {
  std::unique_ptr<LiveConnection> taken;
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.closed || waitedMs <= 0) return taken;
  taken = TakeIdle(s, key, lock, waitedMs);
  if (taken) LearnLimit(s.servers[key]);
  return taken;
}

void TransferSession::Put(const std::string& key, std::unique_ptr<LiveConnection> connection,
                          std::int64_t servedMs) {
  if (!connection) return;
  Closing closing;
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.closed) {
    closing.push_back(std::move(connection));
  } else {
    TakeExpired(s, &closing);
    KeepIdle(state_, key, std::move(connection), servedMs, &closing);
  }
  CloseUnlocked(closing, lock);
}

std::size_t TransferSession::OpenCount(const std::string& key) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto found = state_->servers.find(key);
  return found == state_->servers.end() ? 0 : found->second.places.size();
}

std::size_t TransferSession::IdleCount() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->idle.size();
}

void TransferSession::CloseIdle() {
  Closing closing;
  std::unique_lock<std::mutex> lock(state_->mutex);
  TakeAllIdle(*state_, &closing);
  CloseUnlocked(closing, lock);
}

void TransferSession::Close() {
  Closing closing;
  std::map<std::string, std::shared_ptr<platform::TlsContext>> contexts;  // forgotten unlocked too
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.closed = true;
  TakeAllIdle(s, &closing);
  contexts.swap(s.tls);
  s.changed.notify_all();
  CloseUnlocked(closing, lock);
}

std::shared_ptr<platform::TlsContext> TransferSession::TlsContextFor(const std::string& caFile,
                                                                     std::string* detail) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto found = s.tls.find(caFile);
    if (found != s.tls.end()) return found->second;
  }
  // Loading the trust store takes a while: other transfers go on meanwhile.
  std::shared_ptr<platform::TlsContext> context = platform::CreateTlsContext(caFile, detail);
  std::lock_guard<std::mutex> lock(s.mutex);
  // One context a trust, so that its TLS sessions resume: the first one
  // installed stays.
  const auto found = s.tls.find(caFile);
  if (found != s.tls.end()) return found->second;
  if (context && !s.closed) s.tls[caFile] = context;
  return context;
}
