#include "burn/DriveLease.h"

#include "runtime/Exception.h"

namespace vd {

DriveLease::DriveLease(int index, Server* holder, long reservedUntil, int answeringThread) {
  WriterStatus* w = findByIndex(index);
  if (!w) throw Exception("Internal error: Has no writer");
  w->holder = holder;
  w->holderThread = answeringThread;
  w->activity = kReserved;
  w->reservedUntil = reservedUntil;
  index_ = index;
}

DriveLease& DriveLease::operator=(DriveLease&& other) noexcept {
  if (this != &other) {
    release();
    index_ = other.index_;
    other.index_ = -1;
  }
  return *this;
}

WriterStatus& DriveLease::status() const {
  WriterStatus* w = findByIndex(index_);
  if (!w) throw Exception("Internal error: Has no writer");
  return *w;
}

void DriveLease::release() noexcept {
  WriterStatus* w = findByIndex(index_);
  index_ = -1;
  if (!w) return;
  w->activity = kFree;
  w->holderThread = 0;
}

}  // namespace vd
