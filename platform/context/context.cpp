/*
 * Carries cancellation down a tree of shared states, and values along a separate linked list.
 * Finish ends a state: it records the first error, wakes waiters, ends the children and then runs
 * the callbacks. It is reached through a CancelFunc, the parent's Finish, the deadline timer, or
 * CheckErr and WaitFor when they notice a passed deadline first. A parent holds its children
 * weakly while a child holds its parent strongly, so the two do not keep each other alive. A
 * context without a state never ends.
 */
#include "platform/context/context.h"

#include <thread>

#include "platform/sched/blocking.h"

namespace kestrune::platform::context {

const errors::Error ErrCanceled = errors::New("context canceled");
const errors::Error ErrDeadlineExceeded = errors::New("context deadline exceeded");

namespace detail {

struct State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::condition_variable cv;
  errors::Error err;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;  // with their ids
  uint64_t next_callback = 1;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps an ancestor with a deadline alive
  std::vector<std::weak_ptr<State>> children;

  // Only the first call has an effect, so the first reason stands. The lists are taken under the
  // lock but used after it is released: callbacks may call back into this context, and mu is not
  // recursive.
  void Finish(const errors::Error& e) {
    std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      cbs.swap(callbacks);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& k : kids) {
      if (auto c = k.lock()) c->Finish(e);
    }
    for (auto& [id, f] : cbs) f();
  }

  errors::Error CheckErr() {
    std::unique_lock lock(mu);
    if (!err && deadline && std::chrono::steady_clock::now() >= *deadline) {
      // Finish locks mu itself, so it must be free here; another thread may end the state in
      // between, and then its error is the one returned.
      lock.unlock();
      Finish(ErrDeadlineExceeded);
      lock.lock();
    }
    return err;
  }
};

}  // namespace detail

namespace {

// One timer thread serves every deadline; it wakes at the nearest one.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: outlives static contexts
    return *t;
  }
  void Add(const std::shared_ptr<detail::State>& s, std::chrono::steady_clock::time_point at) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back({at, s});
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.notify_all();
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    // Weak, so a pending deadline does not keep an abandoned context alive; Loop drops such
    // entries when it next scans.
    std::weak_ptr<detail::State> state;
  };
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      std::vector<std::shared_ptr<detail::State>> due;
      std::optional<std::chrono::steady_clock::time_point> next;
      for (size_t i = 0; i < entries_.size();) {
        auto s = entries_[i].state.lock();
        if (!s) {
          // The last entry fills the gap, so i stays put to look at the one moved in.
          entries_[i] = entries_.back();
          entries_.pop_back();
          continue;
        }
        if (entries_[i].at <= now) {
          due.push_back(s);
          entries_[i] = entries_.back();
          entries_.pop_back();
          continue;
        }
        if (!next || entries_[i].at < *next) next = entries_[i].at;
        ++i;
      }
      if (!due.empty()) {
        // Finish runs callbacks, and one that calls WithTimeout would need mu_ in Add. Entries may
        // have changed meanwhile, hence the new scan before any wait.
        lock.unlock();
        for (auto& s : due) s->Finish(ErrDeadlineExceeded);
        lock.lock();
        continue;
      }
      if (next) {
        cv_.wait_until(lock, *next);
      } else {
        cv_.wait(lock);
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  bool started_ = false;
};

std::shared_ptr<detail::State> NewChild(const Context& parent) {
  auto s = std::make_shared<detail::State>();
  if (auto& ps = parent.state()) {
    s->parent = ps;
    s->deadline = ps->deadline;
    errors::Error perr;
    {
      std::lock_guard lock(ps->mu);
      perr = ps->err;
      // Checking the error and registering under one lock leaves no gap: either Finish on the
      // parent finds this child in its list, or the child takes over the error below.
      if (!perr) ps->children.push_back(s);
    }
    if (perr) s->err = perr;
  }
  return s;
}

}  // namespace

Context::Context() = default;

Context::Context(std::shared_ptr<detail::State> state, std::shared_ptr<const detail::ValueNode> values)
    : state_(std::move(state)), values_(std::move(values)) {}

errors::Error Context::Err() const {
  if (!state_) return errors::Error();
  return state_->CheckErr();
}

void Context::ThrowIfDone() const {
  if (auto e = Err()) throw e;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  sched::Blocking waiting;
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(state_->mu);
  while (!state_->err) {
    // Wakes at whichever comes first, d or the deadline, so the deadline is noticed here even if
    // the timer thread is late. Spurious wake-ups just go round again.
    auto limit = until;
    if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
    if (state_->cv.wait_until(lock, limit) == std::cv_status::timeout) {
      if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
        lock.unlock();
        state_->Finish(ErrDeadlineExceeded);
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return static_cast<bool>(state_->err);
    }
  }
  return true;
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

void Context::OnDone(std::function<void()> f) const { (void)Watch(std::move(f)); }

uint64_t Context::Watch(std::function<void()> f) const {
  if (!state_) return 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_callback++;
      state_->callbacks.emplace_back(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

// Does nothing once Finish has taken the callbacks: the callback may then still run, or be
// running, after this returns.
void Context::Unwatch(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::lock_guard lock(state_->mu);
  auto& cbs = state_->callbacks;
  for (auto it = cbs.begin(); it != cbs.end(); ++it) {
    if (it->first == id) {
      cbs.erase(it);
      return;
    }
  }
}

const std::any* Context::Lookup(std::type_index key) const {
  for (auto* n = values_.get(); n; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

Context Background() { return Context(); }

void CancelFunc::operator()() const {
  if (state_) state_->Finish(ErrCanceled);
}

WithCancelResult WithCancel(const Context& parent) {
  auto s = NewChild(parent);
  return {Context(s, parent.values()), CancelFunc(s)};
}

WithCancelResult WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  auto s = NewChild(parent);
  auto at = std::chrono::steady_clock::now() + timeout;
  // A child can shorten the parent's deadline but not extend it: with 5 s left on the parent, a
  // timeout of 10 s still ends after 5 s.
  if (!s->deadline || at < *s->deadline) s->deadline = at;
  DeadlineTimer::Instance().Add(s, *s->deadline);
  return {Context(s, parent.values()), CancelFunc(s)};
}

Context WithoutCancel(const Context& parent) { return Context(nullptr, parent.values()); }

}  // namespace kestrune::platform::context
