#pragma once
// One round of a short busy wait: tells the processor the thread is spinning,
// so that it saves power and lets the core's other thread run meanwhile.
#include <thread>

namespace kestrune::platform::sched {

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace kestrune::platform::sched
