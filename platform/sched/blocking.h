#pragma once
// Marks the stretches where a thread waits on something other than its own
// processor (a network peer, a lock another request holds, the disk), so
// that whoever runs the thread's work can give the processor to other work
// meanwhile. A thread with no observer pays one thread-local read.
//
// A thread may also be told that it must not wait at all (AtOnce): work
// that would wait then unwinds with WouldWait, to start over on a thread
// that may.
#include "platform/errors/errors.h"

namespace kestrune::platform::sched {

// Told when the thread it was set on begins and ends a wait. Called on that
// thread, outside any wait's own locks where the caller can manage it.
class Observer {
 public:
  virtual void Blocked() = 0;
  virtual void Unblocked() = 0;

 protected:
  ~Observer() = default;
};

// The calling thread's observer; nullptr sets none. The observer must
// outlive every wait marked on the thread while it is set.
void SetObserver(Observer* observer);

// A wait, from construction to destruction. Nested waits tell the observer
// once, at the outermost. In debug and test builds, one begun under AtOnce
// (where BeforeWait should have unwound the work before it) aborts.
class Blocking {
 public:
  Blocking();
  ~Blocking();
  Blocking(const Blocking&) = delete;
  Blocking& operator=(const Blocking&) = delete;

 private:
  Observer* observer_;
};

// What BeforeWait throws on a thread that must not wait.
class WouldWait : public errors::Unwind {};

// While one lives, the calling thread must not wait: BeforeWait throws
// WouldWait, and Yielded tells afterwards that it did, even where a catch
// swallowed it (the work done meanwhile is then not to be used).
class AtOnce {
 public:
  AtOnce();
  ~AtOnce();
  AtOnce(const AtOnce&) = delete;
  AtOnce& operator=(const AtOnce&) = delete;
  bool Yielded() const;

 private:
  bool outer_;
};

// Whether the calling thread is under AtOnce and met a wait: what it counted
// meanwhile is counted again when the work starts over.
bool Yielded();

namespace detail {
extern thread_local bool tl_at_once;
extern thread_local bool tl_yielded;
[[noreturn]] void Yield();
[[noreturn]] void WaitedAtOnce();
}  // namespace detail

// Said at the entry of whatever waits, or may, without telling the observer
// (a file read, a socket read that may find its bytes already there, a lock
// held across the disk or the network): in debug and test builds, a call
// under AtOnce aborts as a Blocking begun there does, whether or not this
// call would have waited, so a slow path added where nothing may wait fails
// the first test that walks it, not only the run that happens to wait.
// Release builds compile it out.
inline void AssertMayWait() {
#ifndef NDEBUG
  if (detail::tl_at_once) detail::WaitedAtOnce();
#endif
}

// Called before anything that waits or may (a statement, a connection still
// to open, a lock held for others): throws WouldWait under AtOnce.
inline void BeforeWait() {
  if (detail::tl_at_once) detail::Yield();
}

}  // namespace kestrune::platform::sched
