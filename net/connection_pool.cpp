/*
 * Keeps idle connections in a vector ordered oldest first, guarded by one mutex, beside a map of
 * TLS contexts keyed by CA file. Put and Take each first sweep out entries idle for kIdleMs or
 * longer, then add or remove the single entry for the key. Every removed entry is moved into a
 * local vector declared before the lock guard, so its connection is destroyed only after the mutex
 * is released.
 */
#include "net/connection_pool.h"

#include <utility>

#include "platform/platform.h"

ConnectionPool& ConnectionPool::Shared() {
  // Never destroyed: at exit the TLS library may be gone before a static
  // would be; the front ends close it at the end of their run, and the
  // system closes whatever is left.
  static ConnectionPool* pool = new ConnectionPool;
  return *pool;
}

void ConnectionPool::TakeExpired(std::int64_t now, std::vector<Idle>* closing) {
  // No increment after an erase, since the next entry has slid into index i.
  for (std::size_t i = 0; i < idle_.size();) {
    if (now - idle_[i].since >= kIdleMs) {
      closing->push_back(std::move(idle_[i]));
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

void ConnectionPool::Put(const std::string& key, std::unique_ptr<LiveConnection> connection) {
  if (!connection) return;
  const std::int64_t now = platform::MonotonicMs();
  std::vector<Idle> closing;  // closed outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  TakeExpired(now, &closing);
  for (std::size_t i = 0; i < idle_.size(); ++i) {
    if (idle_[i].key == key) {
      closing.push_back(std::move(idle_[i]));
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  // Example: with 8 entries and none under key, the front one (idle longest) is closed and the new
  // one brings the count back to 8.
  if (idle_.size() >= kMaxIdle) {
    closing.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
  }
  idle_.push_back({key, std::move(connection), now});
}

std::unique_ptr<LiveConnection> ConnectionPool::Take(const std::string& key) {
  const std::int64_t now = platform::MonotonicMs();
  std::vector<Idle> closing;
  std::unique_ptr<LiveConnection> taken;
  std::lock_guard<std::mutex> lock(mutex_);
  TakeExpired(now, &closing);
  for (std::size_t i = 0; i < idle_.size(); ++i) {
    if (idle_[i].key == key) {
      // One the server closed meanwhile would only fail the request.
      if (idle_[i].connection->StillIdle()) taken = std::move(idle_[i].connection);
      // The entry is removed either way; when its connection was moved out above, only the emptied
      // slot is dropped here.
      closing.push_back(std::move(idle_[i]));
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return taken;
}

void ConnectionPool::CloseIdle() {
  std::vector<Idle> closing;
  std::lock_guard<std::mutex> lock(mutex_);
  // The swap leaves idle_ empty under the lock; the connections close when closing goes out of
  // scope after the unlock.
  closing.swap(idle_);
}

void ConnectionPool::CloseAll() {
  std::vector<Idle> closing;
  std::map<std::string, std::shared_ptr<platform::TlsContext>> contexts;
  std::lock_guard<std::mutex> lock(mutex_);
  closing.swap(idle_);
  contexts.swap(tls_);
}

std::size_t ConnectionPool::IdleCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

std::shared_ptr<platform::TlsContext> ConnectionPool::TlsContextFor(const std::string& caFile,
                                                                    std::string* detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = tls_.find(caFile);
  if (found != tls_.end()) return found->second;
  std::shared_ptr<platform::TlsContext> context = platform::CreateTlsContext(caFile, detail);
  // A failed setup is not cached, so the next call for the same CA file tries again.
  if (context) tls_[caFile] = context;
  return context;
}
