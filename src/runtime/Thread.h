// Thread records: every thread of the daemon has a Thread object with a
// small number (counted from the process ID), found through current().
// Objects started with start() run detached and delete themselves.
#pragma once

#include <pthread.h>

namespace vd {

class Thread {
 public:
  Thread();
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  virtual void run() {}

  int number() const { return number_; }
  pthread_t handle() const { return handle_; }

  // The record of the calling thread, or nullptr.
  static Thread* current();
  // Number of the calling thread's record, 0 when it has none.
  static int currentNumber();
  // Runs object->run() in a new detached thread, then deletes the object.
  // Returns 0 or the system's error code (the object is deleted then).
  static int start(Thread* object);
  // Called in the child after the daemon forks.
  static void forkHook(int newPid);
  static int liveCount();

 private:
  static void* body(void* arg);
  pthread_t handle_;
  int number_;
};

}  // namespace vd
