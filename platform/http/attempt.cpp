// The at-once try: a request whose route may answer from memory runs on the
// thread that read it; where it would wait it unwinds and is left as it
// came, for a worker. Also the end of an exchange served on that thread.

#include "platform/http/internal.h"

namespace kestrune::platform::http {

bool Conn::TryExchange(const std::shared_ptr<Exchange>& ex) {
  srv_->tried.fetch_add(1, std::memory_order_relaxed);
  // The handler's middleware may change the request in place.
  Request as_read = ex->req;
  ex->immediate = true;
  {
    sched::AtOnce at_once;
    try {
      RunExchange(ex);
    } catch (const sched::WouldWait&) {
    }
    // Also where a catch of the handler's took the unwinding for a failure
    // and answered: that answer is not the one to send.
    if (!at_once.Yielded()) return true;
  }
  ex->failure_cause.clear();
  ex->immediate = false;
  ex->header.Clear();
  ex->out.clear();
  ex->status = 0;
  ex->written = 0;
  ex->close_after = false;
  ex->final_out = {};
  ex->req = std::move(as_read);
  // Copies of a request share its routing state, which the try moved on.
  ex->req.ResetRoute();
  return false;
}

void Conn::FinishImmediate(const std::shared_ptr<Exchange>& ex) {
  if (state_ == State::kClosed || ex != ex_) return;
  if (ex->broken.load()) {
    Close();
    return;
  }
  if (ex->final_out.Left() > 0) {
    WriteFinal(ex, std::make_shared<Outgoing>(std::move(ex->final_out)), ex->close_after);
    return;
  }
  if (buf_.size() > 0 && !ex->close_after) {
    // Requests sent ahead are served one by one from the queue, not by
    // recursion: a client could send thousands in one packet.
    asio::post(io_.ioc, [self = shared_from_this(), ex] {
      if (self->state_ != State::kClosed && ex == self->ex_) self->AfterExchange(false);
    });
    return;
  }
  AfterExchange(ex->close_after);
}

}  // namespace kestrune::platform::http
