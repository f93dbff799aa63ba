// The open connections and, among them, those that may be closed when the process nears its
// descriptor limit: first the kept connections waiting for another request, then the ones
// waiting for a request not yet whole (a new connection's first, or the rest of one that has
// begun), each longest-waiting first.
#pragma once

#include <cstddef>
#include <mutex>

namespace kova::http {

class ConnectionRegistry {
 public:
  // Beyond `max_connections` open connections, accepting one more closes the longest-idle one,
  // or with none idle the one that has waited longest for its request to arrive.
  explicit ConnectionRegistry(std::size_t max_connections) : max_(max_connections) {}
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // The number of connections the process's descriptor limit leaves room for: the limit less
  // a reserve for what serving them opens besides (runner connections, log files, the
  // runtime's own descriptors).
  static std::size_t room_for_connections();

  // Connections closed to make room whose tasks have not yet let go of their descriptors. The
  // accepting loop waits while there are many: in a burst it could otherwise accept faster than
  // they close, and run the process out of descriptors.
  std::size_t closing() {
    std::lock_guard lock(mutex_);
    return closing_;
  }

  class Entry;

 private:
  // Connections in the order they joined: the first has waited longest.
  struct List {
    Entry* head = nullptr;
    Entry* tail = nullptr;
  };

 public:
  // One connection's place in the registry, owned by the connection's task. It counts as open
  // from construction to destruction or to the moment it is closed to make room. Its methods
  // are called by the owning task only.
  class Entry {
   public:
    // `fd`: the connection's socket, shut down from any thread when it is closed to make room.
    // It starts as arriving (below): a new connection waits for its first request.
    Entry(ConnectionRegistry* registry, int fd);
    ~Entry() { leave(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Waiting for the next request after an answer: from now on it may be closed. Its client
    // loses nothing by that: it opens another connection for its next request.
    void idle();
    // Waiting for a request not yet whole: a new connection's first, or the rest of one that has
    // begun. It may be closed once no idle connection is left to close.
    void arriving();
    // A request is being served, or a stream runs: it must not be closed.
    void busy();
    // The connection is about to close its socket: never touch the descriptor again.
    void leave();

   private:
    friend class ConnectionRegistry;
    ConnectionRegistry* registry_;
    int fd_;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    List* list_ = nullptr;  // the list it is in, if any (under the registry's lock)
    bool counted_ = false;  // counted as open (under the registry's lock)
    bool shed_ = false;     // closed to make room, counted in closing_ until it leaves (same)
    // Put in a list by its owner and not taken out by it since. Read and written by the owner
    // only, so that a connection that is in no list leaves busy() without taking the lock.
    bool listed_by_owner_ = false;
    void join(List& list);
    void join_locked(List& list);
  };

 private:
  void unlink(Entry& e);
  // Shuts down connections, idle ones first, until at most `max_` remain open. Lock held.
  void shed_locked();

  std::mutex mutex_;
  const std::size_t max_;
  std::size_t open_ = 0;
  std::size_t closing_ = 0;
  List idle_;      // waiting for another request
  List arriving_;  // waiting for a request not yet whole
};

}  // namespace kova::http
