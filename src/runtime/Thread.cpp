/*
 * Keeps one record per thread, found through a thread-local pointer, and runs started objects to
 * their end. The main thread's record is made during static construction; other threads get theirs
 * when body() stores the object passed to start(). One mutex guards the live count, the next
 * number and the main record pointer, and both the constructor and the destructor take it.
 */
#include "runtime/Thread.h"

#include <unistd.h>

#include <climits>
#include <exception>
#include <mutex>

#include "runtime/Exception.h"
#include "runtime/Log.h"

namespace vd {

namespace {

// Process-wide thread state. Built on first use so that records made by
// static constructors in other files find it ready.
struct ThreadState {
  std::mutex lock;
  int liveCount = 0;
  int nextNumber = static_cast<int>(::getpid());
  Thread* mainRecord = nullptr;
};

ThreadState& state() {
  static ThreadState* s = new ThreadState;  // never destroyed: threads may outlive exit
  return *s;
}

thread_local Thread* tlCurrent = nullptr;

// The main thread's record, made during static construction.
struct MainRecord {
  MainRecord() {
    Thread* t = new Thread;
    state().mainRecord = t;
    tlCurrent = t;
  }
} mainRecordMaker;

}  // namespace

// The handle is the creating thread's at first; body() replaces it once the new thread runs.
Thread::Thread() : handle_(pthread_self()) {
  ThreadState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.liveCount++;
  number_ = s.nextNumber;
  // Numbers stay positive; past the top they start again at 1.
  s.nextNumber = s.nextNumber == INT_MAX ? 1 : s.nextNumber + 1;
}

Thread::~Thread() {
  ThreadState& s = state();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.liveCount--;
    if (s.mainRecord == this) s.mainRecord = nullptr;
  }
  if (tlCurrent == this) tlCurrent = nullptr;
}

Thread* Thread::current() { return tlCurrent; }

int Thread::currentNumber() {
  Thread* t = tlCurrent;
  return t ? t->number_ : 0;
}

int Thread::liveCount() {
  ThreadState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.liveCount;
}

void* Thread::body(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  tlCurrent = self;
  self->handle_ = pthread_self();
  Thread* mainRecord;
  {
    ThreadState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    mainRecord = s.mainRecord;
  }
  int pid = static_cast<int>(::getpid());
  // Normally the number from the constructor stays. It gives way to the process ID when that
  // differs from the main record's number.
  if (mainRecord && pid != mainRecord->number_) self->number_ = pid;
  // An exception leaving a thread's start function would end the whole process, so it is logged
  // here.
  try {
    self->run();
  } catch (const Exception& e) {
    VD_LOG(1, "Thread: " + e.message());
  } catch (const std::exception& e) {
    VD_LOG(1, std::string("Thread: ") + e.what());
  } catch (...) {
    VD_LOG(1, "Thread: unknown exception");
  }
  // tlCurrent is still set while a derived destructor runs, so current() works there.
  delete self;
  tlCurrent = nullptr;
  return nullptr;
}

// Takes ownership of an object made with new. The caller must not use it afterwards, even on
// success: the thread may already have deleted it.
int Thread::start(Thread* object) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, kThreadStackBytes);
  pthread_t handle;
  if (rc == 0) rc = pthread_create(&handle, &attr, &Thread::body, object);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete object;
    return rc;
  }
  pthread_detach(handle);
  return 0;
}

void Thread::forkHook(int newPid) {
  ThreadState& s = state();
  Thread* old;
  {
    std::lock_guard<std::mutex> g(s.lock);
    // The main record is replaced only if it is the sole one and still has another number.
    if (s.liveCount != 1 || !s.mainRecord || s.mainRecord->number_ == newPid) return;
    old = s.mainRecord;
  }
  // Deleted outside the lock, because the destructor takes the same mutex.
  delete old;
  {
    std::lock_guard<std::mutex> g(s.lock);
    // Must precede the new record, which takes this number: in child 512 it gets 512 and the next
    // thread 513.
    s.nextNumber = newPid;
  }
  Thread* t = new Thread;
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.mainRecord = t;
  }
  tlCurrent = t;
}

}  // namespace vd
