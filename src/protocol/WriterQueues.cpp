/*
 * Gives jobs a drive in order of arrival. A job's key joins the queue of every drive fast enough
 * for its medium, waits until it heads one, keeps that place, leaves the others and gets a lease
 * on the drive behind it. The key stays at the head while the job holds the drive, so the next in
 * line moves up only when the reservation's destructor removes it.
 */
#include "protocol/WriterQueues.h"

#include <algorithm>
#include <ctime>
#include <exception>

#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Thread.h"
#include "status/Jobs.h"

#include <shared_mutex>

namespace vd {

namespace {

WriterSpeeds speedsOf(const Config& cfg) {
  WriterSpeeds speeds;
  int n = std::clamp(cfg.writerCount, 0, kMaxWriters);
  for (int i = 0; i < n; ++i) speeds.push_back(cfg.writers[i].maxSpeeds);
  return speeds;
}

}  // namespace

// Who a drive is, independent of its place in the table.
std::string driveIdentity(const WriterEntry& w) { return w.device + "\n" + w.keyPrefix; }

// The other constructor runs first and makes the queues, so drives_ gets one identity per queue.
// Only the address of cfg is kept: it has to outlive this object.
WriterQueues::WriterQueues(const Config& cfg) : WriterQueues(speedsOf(cfg)) {
  cfg_ = &cfg;
  std::shared_lock<std::shared_mutex> lock(cfg.registryLock());
  for (size_t i = 0; i < speeds_.size(); ++i) drives_.push_back(driveIdentity(cfg.writers[i]));
}

// A queue 0 built for drive A yields 1 once the table reads B, A. The -1 that take() returns for
// "no queue" comes back as -1.
int WriterQueues::writerIndexOf(int queueIndex) const {
  if (queueIndex < 0 || queueIndex >= static_cast<int>(queues_.size())) return -1;
  if (!cfg_) return queueIndex;
  std::shared_lock<std::shared_mutex> lock(cfg_->registryLock());
  const int n = std::clamp(cfg_->writerCount, 0, kMaxWriters);
  const std::string& drive = drives_[static_cast<size_t>(queueIndex)];
  // the same place first: the usual case, and two twins keep their order
  if (queueIndex < n && driveIdentity(cfg_->writers[static_cast<size_t>(queueIndex)]) == drive)
    return queueIndex;
  for (int j = 0; j < n; ++j)
    if (driveIdentity(cfg_->writers[static_cast<size_t>(j)]) == drive) return j;
  return -1;
}

// The caller holds mutex_, which is not recursive, so it must not be locked again here. Table
// places below the highest one shown that have no queue appear as empty lists: a single queue now
// at place 2 gives three lists.
void WriterQueues::publish() {
  std::vector<std::vector<int>> view;
  for (size_t i = 0; i < queues_.size(); ++i) {
    const int w = writerIndexOf(static_cast<int>(i));
    if (w < 0) continue;
    if (view.size() <= static_cast<size_t>(w)) view.resize(static_cast<size_t>(w) + 1);
    view[static_cast<size_t>(w)] = queues_[i]->ids();
  }
  jobs().setQueues(std::move(view));
}

WriterQueues::WriterQueues(WriterSpeeds speeds) : speeds_(std::move(speeds)) {
  for (size_t i = 0; i < speeds_.size(); ++i) queues_.push_back(std::make_unique<Queue>());
}

bool WriterQueues::isSuitable(const std::array<int, kMediumTypes>& maxSpeeds, const std::string& medium,
                              int speed) {
  const std::string m = medium.empty() ? "CD-R" : medium;
  // With speed 0 raised to 1, a writer whose maximum for the medium is 0 is ruled out even then,
  // as 0 >= 1 fails.
  int s = speed == 0 ? 1 : speed;
  for (int t = 0; t < kMediumTypes; ++t)
    if (m == kMediumTypeNames[t]) return maxSpeeds[t] >= s;
  return false;
}

int WriterQueues::enqueue(int id, const std::string& medium, int speed) {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<Queue*> joined;
  try {
    for (size_t i = 0; i < queues_.size(); ++i) {
      if (!isSuitable(speeds_[i], medium, speed)) continue;
      queues_[i]->push(id);
      joined.push_back(queues_[i].get());
    }
  } catch (...) {
    // A job whose enqueue fails never reaches its clean-up: it must not
    // stay at the head of the queues it joined.
    for (Queue* q : joined) q->remove(id);
    throw;
  }
  if (joined.empty())
    throw Exception("No " + std::to_string(speed) + "x " + medium + " writer available!");
  publish();
  return static_cast<int>(joined.size());
}

int WriterQueues::rank(int id) {
  std::lock_guard<std::mutex> g(mutex_);
  int best = kNotQueued;
  for (size_t i = 0; i < queues_.size(); ++i) {
    int r = queues_[i]->rank(id);
    VD_TRACE("WriterQueues", "getRank queue = %d rank = %d", static_cast<int>(i), r);
    best = std::min(best, r);
  }
  return best;
}

// A key that heads queues 1 and 2 keeps 1 and leaves 2, so the job behind it there can move up at
// once.
int WriterQueues::take(int id) {
  std::lock_guard<std::mutex> g(mutex_);
  int taken = -1;
  for (size_t i = 0; i < queues_.size(); ++i) {
    // rank 0, not head() == id: an empty queue's head is the "not queued"
    // value 1000, which is also a ticket's key.
    if (taken < 0 && queues_[i]->rank(id) == 0) {
      taken = static_cast<int>(i);
      continue;
    }
    queues_[i]->remove(id);
  }
  publish();
  return taken;
}

void WriterQueues::remove(int id) {
  std::lock_guard<std::mutex> g(mutex_);
  for (auto& q : queues_) q->remove(id);
  publish();
}

int WriterQueues::countSuitable(const std::string& medium, int speed) {
  std::lock_guard<std::mutex> g(mutex_);
  int n = 0;
  for (const auto& s : speeds_)
    if (isSuitable(s, medium, speed)) n++;
  return n;
}

// 3 suitable writers and 5 copies give 3, 12 and 20 give 10, and a negative number of copies gives
// 0.
int parallelCopyCount(WriterQueues& queues, const std::string& medium, int speed, int copies) {
  return std::max(0, std::min({queues.countSuitable(medium, speed), copies, 10}));
}

DriveLease reserveDevice(WriterQueues& queues, QueueClient& client, const JobTicket& ticket,
                         Server* holder, int waitForCDMinutes) {
  if (waitForTurn(queues, 0, ticket.key, client))
    throw Exception(std::string("waiting for ") + (ticket.forReader() ? "reader" : "writer") +
                    " cancelled");
  const int taken = queues.take(ticket.key);
  // the queue stands for a drive; its record is that drive's place now
  const int i = queues.writerIndexOf(taken);
  // The index is -1 when the key headed no queue or its drive has left the table. A key still
  // queued then goes with WriterReservation's destructor.
  if (i < 0 || i >= kMaxWriters) throw Exception("internal error in Server::reserveDevice");
  if (writerStatus(i).activity.load() != kFree) VD_LOGF(1, "FIXME: Server::reserveDevice %d %d", ticket.label(), i);
  return DriveLease(i, holder, static_cast<long>(std::time(nullptr)) + 60L * waitForCDMinutes,
                    ticket.forReader() ? 0 : Thread::currentNumber());
}

WriterReservation::WriterReservation(std::shared_ptr<WriterQueues> queues, const JobTicket& ticket,
                                     const std::string& medium, int speed)
    : queues_(std::move(queues)), ticket_(ticket), uncaught_(std::uncaught_exceptions()) {
  queues_->enqueue(ticket_.key, medium, speed);
}

const DriveLease& WriterReservation::reserve(QueueClient& client, Server* holder,
                                             int waitForCDMinutes) {
  lease_ = reserveDevice(*queues_, client, ticket_, holder, waitForCDMinutes);
  return lease_;
}

// The drive is freed before the key leaves its queue, so that the next job cannot reach the head
// while the record still shows this one. The key is removed without a lease too, as after a
// cancelled wait.
WriterReservation::~WriterReservation() {
  if (lease_.held()) {
    if (onRelease_) {
      try {
        // Compared with the count at the start, not with 0: a job begun during another unwinding
        // starts at 1, and only 2 means that it is failing itself.
        onRelease_(std::uncaught_exceptions() > uncaught_);
      } catch (const std::exception& e) {
        VD_LOG(5, std::string("ignored: ") + e.what());
      } catch (...) {
        VD_LOG(5, "ignored: unknown failure");
      }
    }
    lease_.release();
  }
  queues_->remove(ticket_.key);
}

}  // namespace vd
