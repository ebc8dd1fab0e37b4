/*
 * One mutex guards four process-wide slots: three shared services and the reload callback. The
 * getters copy a pointer under the lock, so the service is used without it. Until a setter has
 * run, a getter returns null.
 */
#include "protocol/Services.h"

#include <mutex>

namespace vd::services {

namespace {
std::mutex mutex;
std::shared_ptr<Accounts> accountsPtr;
std::shared_ptr<Store> storePtr;
std::shared_ptr<WriterQueues> queuesPtr;
std::function<void()> reloadHandler;
}  // namespace

std::shared_ptr<Accounts> accounts() {
  std::lock_guard<std::mutex> lock(mutex);
  return accountsPtr;
}
std::shared_ptr<Store> store() {
  std::lock_guard<std::mutex> lock(mutex);
  return storePtr;
}
std::shared_ptr<WriterQueues> writerQueues() {
  std::lock_guard<std::mutex> lock(mutex);
  return queuesPtr;
}

void setAccounts(std::shared_ptr<Accounts> a) {
  // Declared before the lock and so destroyed after it: if this was the last reference, the
  // replaced object's destructor runs with the mutex free.
  std::shared_ptr<Accounts> old;
  std::lock_guard<std::mutex> lock(mutex);
  old.swap(accountsPtr);
  accountsPtr = std::move(a);
}
void setStore(std::shared_ptr<Store> s) {
  std::shared_ptr<Store> old;
  std::lock_guard<std::mutex> lock(mutex);
  old.swap(storePtr);
  storePtr = std::move(s);
}
void setWriterQueues(std::shared_ptr<WriterQueues> q) {
  std::shared_ptr<WriterQueues> old;
  std::lock_guard<std::mutex> lock(mutex);
  old.swap(queuesPtr);
  queuesPtr = std::move(q);
}

void setReloadHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mutex);
  reloadHandler = std::move(handler);
}

void runReloadHandler() {
  // The handler runs from a copy with the mutex released, because one that calls the setters above
  // would otherwise deadlock.
  std::function<void()> h;
  {
    std::lock_guard<std::mutex> lock(mutex);
    h = reloadHandler;
  }
  if (h) h();
}

}  // namespace vd::services
