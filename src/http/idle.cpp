#include "idle.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>

namespace kova::http {

std::size_t ConnectionRegistry::room_for_connections() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const auto limit = static_cast<std::size_t>(lim.rlim_cur);
  // An eighth of the limit, at least 64: enough for a runner connection per stream or call
  // in flight when most descriptors are taken by idle clients.
  const std::size_t reserve = std::max<std::size_t>(64, limit / 8);
  return limit > 2 * reserve ? limit - reserve : limit / 2;
}

ConnectionRegistry::Entry::Entry(ConnectionRegistry* registry, int fd)
    : registry_(registry), fd_(fd) {
  if (!registry_) return;
  std::lock_guard lock(registry_->mutex_);
  counted_ = true;
  ++registry_->open_;
  registry_->shed_locked();
}

void ConnectionRegistry::Entry::idle() {
  if (!registry_) return;
  std::lock_guard lock(registry_->mutex_);
  if (!counted_ || listed_) return;
  listed_ = true;
  prev_ = registry_->tail_;
  next_ = nullptr;
  (prev_ ? prev_->next_ : registry_->head_) = this;
  registry_->tail_ = this;
}

void ConnectionRegistry::Entry::busy() {
  if (!registry_) return;
  std::lock_guard lock(registry_->mutex_);
  registry_->unlink(*this);
}

void ConnectionRegistry::Entry::leave() {
  if (!registry_) return;
  std::lock_guard lock(registry_->mutex_);
  registry_->unlink(*this);
  if (counted_) --registry_->open_;
  counted_ = false;
}

void ConnectionRegistry::unlink(Entry& e) {
  if (!e.listed_) return;
  (e.prev_ ? e.prev_->next_ : head_) = e.next_;
  (e.next_ ? e.next_->prev_ : tail_) = e.prev_;
  e.prev_ = e.next_ = nullptr;
  e.listed_ = false;
}

void ConnectionRegistry::shed_locked() {
  while (open_ > max_ && head_) {
    Entry& oldest = *head_;
    unlink(oldest);
    oldest.counted_ = false;
    --open_;
    // The owner still holds the descriptor: it closes it once its read ends, and it cannot
    // close it before this returns, since that takes this lock (Entry::leave).
    ::shutdown(oldest.fd_, SHUT_RDWR);
  }
}

}  // namespace kova::http
