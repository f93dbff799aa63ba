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
  // A new connection waits for its first request from the start, before its task runs: a
  // burst of connections accepted faster than their tasks start can still be made room for.
  listed_by_owner_ = true;
  join_locked(registry_->arriving_);
  registry_->shed_locked();
}

void ConnectionRegistry::Entry::join(List& list) {
  if (!registry_) return;
  listed_by_owner_ = true;
  std::lock_guard lock(registry_->mutex_);
  join_locked(list);
}

void ConnectionRegistry::Entry::join_locked(List& list) {
  if (!counted_ || list_ == &list) return;
  registry_->unlink(*this);
  list_ = &list;
  prev_ = list.tail;
  next_ = nullptr;
  (prev_ ? prev_->next_ : list.head) = this;
  list.tail = this;
}

void ConnectionRegistry::Entry::idle() {
  if (registry_) join(registry_->idle_);
}

void ConnectionRegistry::Entry::arriving() {
  if (registry_) join(registry_->arriving_);
}

void ConnectionRegistry::Entry::busy() {
  if (!listed_by_owner_) return;
  listed_by_owner_ = false;
  std::lock_guard lock(registry_->mutex_);
  registry_->unlink(*this);
}

void ConnectionRegistry::Entry::leave() {
  if (!registry_) return;
  std::lock_guard lock(registry_->mutex_);
  registry_->unlink(*this);
  if (counted_) --registry_->open_;
  if (shed_) --registry_->closing_;
  counted_ = shed_ = false;
}

void ConnectionRegistry::unlink(Entry& e) {
  if (!e.list_) return;
  List& list = *e.list_;
  (e.prev_ ? e.prev_->next_ : list.head) = e.next_;
  (e.next_ ? e.next_->prev_ : list.tail) = e.prev_;
  e.prev_ = e.next_ = nullptr;
  e.list_ = nullptr;
}

void ConnectionRegistry::shed_locked() {
  // An idle connection loses nothing when closed (its client opens another for its next
  // request); one still waiting for a request is closed only when no idle one is left, and
  // then the one that has waited longest, so that a client trickling or holding back its
  // request makes way for the newest ones.
  while (open_ > max_ && (idle_.head || arriving_.head)) {
    Entry& oldest = idle_.head ? *idle_.head : *arriving_.head;
    unlink(oldest);
    oldest.counted_ = false;
    oldest.shed_ = true;
    --open_;
    ++closing_;
    // The owner still holds the descriptor: it closes it once its read ends, and it cannot
    // close it before this returns, since that takes this lock (Entry::leave).
    ::shutdown(oldest.fd_, SHUT_RDWR);
  }
}

}  // namespace kova::http
