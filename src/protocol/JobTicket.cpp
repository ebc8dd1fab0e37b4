#include "protocol/JobTicket.h"

#include <atomic>
#include <climits>

namespace vd {

namespace {
std::atomic<unsigned> lastKey{0};
}  // namespace

JobTicket JobTicket::issue(int connection, int share, Drive drive) {
  JobTicket t;
  t.connection = connection;
  t.share = share;
  t.drive = drive;
  // 1 ... INT_MAX, then round again: a key comes back only after two
  // thousand million tickets, long after its first holder has left.
  t.key = static_cast<int>(lastKey.fetch_add(1) % static_cast<unsigned>(INT_MAX)) + 1;
  return t;
}

}  // namespace vd
