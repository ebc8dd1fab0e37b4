// Thread records: every thread of the daemon has a Thread object with a
// small number (counted from the process ID), found through current().
// Objects started with start() run detached and delete themselves.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace vd {

// The stack of every thread that Thread::start() runs (connection threads,
// workers, the status server), instead of the system's 8 MiB: a thread
// that ends returns its stack to the C library's cache of stacks, which
// keeps only a few of 8 MiB but dozens of this size, so short connections
// no longer unmap and map a stack each. The deepest path is a directory
// walk (measuring, removing or checking the owner of a session tree) over
// the deepest tree a path of PATH_MAX can name: about 2 000 levels of about
// 370 bytes, 768 KiB. An idle connection costs only the pages it touched;
// the rest is address space. Sanitizers need about three times the stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VD_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VD_SANITIZED_STACKS 1
#endif
#endif
#ifdef VD_SANITIZED_STACKS
inline constexpr std::size_t kThreadStackBytes = std::size_t{4} << 20;
#else
inline constexpr std::size_t kThreadStackBytes = std::size_t{1} << 20;
#endif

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
  // Runs object->run() in a new detached thread with a stack of
  // kThreadStackBytes, then deletes the object. Returns 0 or the system's
  // error code (the object is deleted then).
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
