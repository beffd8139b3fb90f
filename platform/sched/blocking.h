#pragma once
// Marks the stretches where a thread waits on something other than its own
// processor (a network peer, a lock another request holds, the disk), so
// that whoever runs the thread's work can give the processor to other work
// meanwhile. A thread with no observer pays one thread-local read.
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
// once, at the outermost.
class Blocking {
 public:
  Blocking();
  ~Blocking();
  Blocking(const Blocking&) = delete;
  Blocking& operator=(const Blocking&) = delete;

 private:
  Observer* observer_;
};

}  // namespace kestrune::platform::sched
