// The first-come-first-served queues of the writers: one queue per writer
// of the writer table, the suitability rule that decides which queues a
// job joins, and the reservation of a writer once its turn has come.
// Rebuilt at every configuration reload. Any thread may call it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "burn/DriveLease.h"
#include "config/Config.h"
#include "protocol/JobTicket.h"
#include "status/WriterStatus.h"
#include "store/Queue.h"

namespace vd {

// The medium types' maximum speeds of every writer, in table order.
using WriterSpeeds = std::vector<std::array<int, kMediumTypes>>;

class WriterQueues : public Queue {
 public:
  // One queue per writer of cfg's writer table (writerCount of them).
  explicit WriterQueues(const Config& cfg);
  explicit WriterQueues(WriterSpeeds speeds);

  int numOfQueues() const { return static_cast<int>(queues_.size()); }

  // Whether a writer with these maximum speeds writes the medium at the
  // speed: an empty medium counts as "CD-R", speed 0 as 1; the medium must
  // be one of the eight type names and the writer's maximum speed for it
  // at least the speed.
  static bool isSuitable(const std::array<int, kMediumTypes>& maxSpeeds, const std::string& medium, int speed);

  // The IDs are the keys of the jobs' tickets (JobTicket::key).
  // Pushes id into the queue of every suitable writer; returns how many it
  // joined. Throws "No <speed>x <medium> writer available!" (the caller's
  // values) when none qualifies, or "too many users at the same time"
  // (then id is in none of the queues).
  int enqueue(int id, const std::string& medium, int speed);
  // The best rank of id over all queues, Queue::kNotQueued when in none.
  int rank(int id) override;
  // The index of the first queue headed by id, which keeps it; id leaves
  // every other queue. -1 (and id leaves all queues) when it heads none.
  int take(int id);
  // Removes id from every queue.
  void remove(int id) override;
  // The number of suitable writers, counted under the queues' mutex.
  int countSuitable(const std::string& medium, int speed);

  // One writer's queue (tests and the status pages).
  Queue& queue(int index) { return *queues_.at(index); }

  // The index in the writer table as it is now of the drive that queue
  // `queueIndex` was built for, -1 when that drive is gone. A reload that
  // ends with a configuration error keeps these queues while detection
  // has rebuilt (and re-sorted) the table, so a queue's index alone may
  // name another drive by then: a DVD job would reserve the reader.
  int writerIndexOf(int queueIndex) const;

 private:
  // The queues as the jobs view shows them, per writer of the table now.
  void publish();

  std::mutex mutex_;
  const Config* cfg_ = nullptr;       // the table the queues were built from
  std::vector<std::string> drives_;   // per queue: device address and key prefix
  WriterSpeeds speeds_;
  std::vector<std::unique_ptr<Queue>> queues_;
};

// How many writers work in parallel on the copies of one burn job: the
// suitable writers, at most `copies` and at most 10 (0 when none qualifies).
int parallelCopyCount(WriterQueues& queues, const std::string& medium, int speed, int copies);

// Waits for the ticket's turn (its key's rank: hints, cancel), takes the
// drive and hands it out as a lease: its status record shows it reserved
// by `holder` until now + 60 x waitForCDMinutes, and a writer's names the
// calling thread as the one that takes its answers (a copy's reader takes
// none). Throws "waiting for writer cancelled" ("reader" for a reader's
// ticket).
DriveLease reserveDevice(WriterQueues& queues, QueueClient& client, const JobTicket& ticket,
                         Server* holder, int waitForCDMinutes);

// A job's place in the writer queues under its ticket and, once its turn
// has come, the drive it reserved there (a writer, or the reader of a
// copy). The destructor gives both back however the job ends: it runs the
// release action (told whether an exception is leaving the job, so that a
// failed job can eject what it owes its user), frees the drive's status
// record (activity free, no holder thread) and takes the ticket's key out
// of every queue. Owned by the one thread that runs the job, on its stack;
// the job hands the lease down to its drivers in its BurnContext.
class WriterReservation {
 public:
  // Joins the queues of every suitable writer (WriterQueues::enqueue);
  // when that throws there is nothing to give back.
  WriterReservation(std::shared_ptr<WriterQueues> queues, const JobTicket& ticket,
                    const std::string& medium, int speed);
  ~WriterReservation();
  WriterReservation(const WriterReservation&) = delete;
  WriterReservation& operator=(const WriterReservation&) = delete;

  // Waits for the turn and reserves the drive (reserveDevice, whose
  // failures propagate and leave nothing reserved); returns its lease,
  // which the reservation keeps until it ends.
  const DriveLease& reserve(QueueClient& client, Server* holder, int waitForCDMinutes);
  // What the destructor runs first when a drive was reserved (it may be
  // set before reserve); its failures are logged and do not stop the rest
  // of the release.
  void onRelease(std::function<void(bool failing)> action) { onRelease_ = std::move(action); }

  const JobTicket& ticket() const { return ticket_; }
  // The reserved drive's index in the writer table, -1 before reserve.
  int index() const { return lease_.index(); }
  // The drive's lease; holds nothing before reserve.
  const DriveLease& lease() const { return lease_; }

 private:
  std::shared_ptr<WriterQueues> queues_;
  JobTicket ticket_;
  DriveLease lease_;
  int uncaught_;  // exceptions in flight when the job began
  std::function<void(bool)> onRelease_;
};

}  // namespace vd
