// A job's ticket for the writer queues: which handler's job (its
// connection), which share of it (0 is the handler's own, 1 ... its
// Workers'), and whether it queues for a writer or for the reader of a
// copy. Every ticket issued has a queue key of its own from one
// process-wide sequence of positive numbers, so that no two tickets, of
// one handler or of several, ever stand for each other in a queue or in
// the jobs view. "connection x 100 + share" is only the label that the
// log shows for a share.
#pragma once

namespace vd {

struct JobTicket {
  enum class Drive { writer, reader };

  // A new ticket with a key no other ticket has had in this process.
  static JobTicket issue(int connection, int share = 0, Drive drive = Drive::writer);

  int connection = 0;
  int share = 0;
  Drive drive = Drive::writer;
  int key = 0;  // the ticket's entry in the queues, 1 and up

  bool forReader() const { return drive == Drive::reader; }
  // What the log prints for the ticket: connection x 100 + share.
  int label() const { return connection * 100 + share; }
};

}  // namespace vd
