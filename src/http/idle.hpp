// The open connections and, among them, those waiting for a request, so that the ones that
// have waited longest can be closed when the process nears its descriptor limit.
#pragma once

#include <cstddef>
#include <mutex>

namespace kova::http {

class ConnectionRegistry {
 public:
  // Beyond `max_connections` open connections, accepting one more closes the longest-idle one.
  explicit ConnectionRegistry(std::size_t max_connections) : max_(max_connections) {}
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // The number of connections the process's descriptor limit leaves room for: the limit less
  // a reserve for what serving them opens besides (runner connections, log files, the
  // runtime's own descriptors).
  static std::size_t room_for_connections();

  // One connection's place in the registry, owned by the connection's task. It counts as open
  // from construction to destruction or to the moment it is closed for being idle.
  class Entry {
   public:
    // `fd`: the connection's socket, shut down from any thread when it is closed for being idle.
    Entry(ConnectionRegistry* registry, int fd);
    ~Entry() { leave(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Waiting for the next request: from now on it may be closed.
    void idle();
    // A request has begun to arrive, or a stream runs: it must not be closed.
    void busy();
    // The connection is about to close its socket: never touch the descriptor again.
    void leave();

   private:
    friend class ConnectionRegistry;
    ConnectionRegistry* registry_;
    int fd_;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    bool listed_ = false;   // in the idle list
    bool counted_ = false;  // counted as open
  };

 private:
  void unlink(Entry& e);
  // Shuts down the longest-idle connections until at most `max_` remain open. Lock held.
  void shed_locked();

  std::mutex mutex_;
  const std::size_t max_;
  std::size_t open_ = 0;
  // Idle connections, longest idle first: a connection goes to the back when it becomes idle.
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
};

}  // namespace kova::http
