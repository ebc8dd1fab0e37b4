// The services that are rebuilt after every configuration reload: the
// writer queues, the store and the accounts object. Each is held by a
// shared_ptr and replaced whole, so a reader (a status page, a handler)
// that took a copy keeps a valid object while a reload replaces it.
#pragma once

#include <functional>
#include <memory>

namespace vd {

class Accounts;
class Store;
class WriterQueues;

namespace services {

std::shared_ptr<Accounts> accounts();
std::shared_ptr<Store> store();
std::shared_ptr<WriterQueues> writerQueues();

void setAccounts(std::shared_ptr<Accounts> a);
void setStore(std::shared_ptr<Store> s);
void setWriterQueues(std::shared_ptr<WriterQueues> q);

// Reloads the configuration and rebuilds the services; installed by the
// daemon at start-up, called by Server::requestReload while no protocol
// handler exists. Empty in tests (then a reload request does nothing).
void setReloadHandler(std::function<void()> handler);
void runReloadHandler();

}  // namespace services
}  // namespace vd
