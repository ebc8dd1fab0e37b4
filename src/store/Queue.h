// First-come-first-served queues of integer IDs, and the wait of a client
// connection for its turn in one of them. The writer queues (protocol) and
// the store's queue for session slots share both.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace vd {

// A FIFO of IDs with room for `kCapacity` entries. Every operation holds the
// queue's own mutex for its whole duration. Any thread may call it.
class Queue {
 public:
  static constexpr int kCapacity = 1000;
  // rank() of an ID that is not queued.
  static constexpr int kNotQueued = 1000;

  Queue() = default;
  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends id; a full queue throws "too many users at the same time".
  virtual void push(int id);
  // 0-based position of id, or kNotQueued.
  virtual int rank(int id);
  // Deletes the first occurrence of id, keeping the order; no-op if absent.
  virtual void remove(int id);

  // The ID at the head, or kNotQueued when the queue is empty.
  int head();
  int size();
  // A copy of the IDs in queue order (the jobs view shows them).
  std::vector<int> ids();

 private:
  std::mutex mutex_;
  std::vector<int> ids_;
};

// What a wait for service needs of the client connection that waits: the
// protocol handler implements it (its sendMessage is the same operation as
// the one of the tool drivers' channel). Called only from the connection's
// own thread.
class QueueClient {
 public:
  virtual ~QueueClient() = default;

  // The process-wide connection number (the store queues sessions by it).
  virtual int connectionNumber() const = 0;
  // Named message to the client ("HINT", "INFO", ...).
  virtual void sendMessage(const std::string& name, const std::string& text) = 0;
  // Once set nothing is sent to the client and it cannot cancel.
  virtual bool isOffline() const = 0;
  // The writer-status report sent once per wait step.
  virtual void sendWriterStatusReport() = 0;
  // Whether the client connection has data within `seconds`.
  virtual bool inputReady(int seconds) = 0;
  // Looks at a forwarded or newly arrived command; true when the wait must
  // end (the line stays read ahead for the command loop).
  virtual bool filterCancel(bool lineReady) = 0;
  // The pause of an offline wait step.
  virtual void sleepSeconds(int seconds);
};

// Waits until queue.rank(id) is at most `target`, sending the client
// "HINT rank N" whenever its rank improves. Returns true when the client
// cancelled the wait. Holds no lock while it waits. Its log lines carry
// the name "Server::waitForService", which log readers know it by.
bool waitForTurn(Queue& queue, int target, int id, QueueClient& client);

}  // namespace vd
