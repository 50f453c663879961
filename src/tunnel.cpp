/*
 * Carries cancellation, time limits and console output for the tunnel's coroutines. Cancellation
 * runs through numbered callbacks held by a Context: a child is simply one more callback of its
 * parent, so cancelling goes down the tree and not up. A Hook points back at its Context, which
 * must therefore outlive it.
 */
#include "tunnel.hpp"

#include "color.hpp"
#include "console.hpp"

namespace qz::tunnel {

Context::Context(Context& parent) {
  parentHook_ = parent.onCancel([this] { cancel(); });
}

Context::~Context() {
  parentHook_.release();
}

void Context::cancel() {
  if (cancelled_) return;
  // Set before the hooks run, so a hook that cancels again returns at once and one that registers
  // another has it run immediately.
  cancelled_ = true;
  parentHook_.release();
  // A hook may release other hooks or register new ones: run them from a copy.
  auto hooks = std::move(hooks_);
  // A moved-from map has unspecified contents; this makes it certainly empty.
  hooks_.clear();
  for (auto& [id, fn] : hooks) fn();
}

Context::Hook Context::onCancel(std::function<void()> fn) {
  if (cancelled_) {
    fn();
    return {};
  }
  // Numbers only grow and the map is ordered, so hooks run in the order they were registered.
  uint64_t id = ++next_;
  hooks_.emplace(id, std::move(fn));
  return Hook(this, id);
}

Context::Hook& Context::Hook::operator=(Hook&& o) noexcept {
  if (this != &o) {
    release();
    ctx_ = std::exchange(o.ctx_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

void Context::Hook::release() {
  // Erasing a number that is already gone does nothing, so releasing after a cancel is harmless.
  if (ctx_) ctx_->hooks_.erase(id_);
  ctx_ = nullptr;
}

Deadline::Deadline(const Executor& ex, std::chrono::steady_clock::duration limit,
                   std::function<void()> fn)
    : timer_(ex, limit), state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
  // The handler may already be queued when the deadline goes: it checks armed.
  timer_.async_wait([state = state_](boost::system::error_code ec) {
    if (ec || !state->armed) return;
    // Set first, so that fn already sees the deadline as expired.
    state->expired = true;
    state->fn();
  });
}

Deadline::~Deadline() {
  // The handler shares ownership of the state, so it can still read this after the Deadline is
  // gone.
  state_->armed = false;
  timer_.cancel();
}

namespace {
// The line in place of lines that were dropped because the output was not read.
std::string droppedNotice(uint64_t n) {
  return yellow("\u25CF") + " " + std::to_string(n) +
         (n == 1 ? " line was dropped" : " lines were dropped") + ": the output was not read\n";
}
}  // namespace

Output::Output(const Executor& ex, bool humanToStderr, size_t bound)
    : timer_(ex),
      humanToStderr_(humanToStderr),
      writer_(bound, humanToStderr ? platform::StdStream::err : platform::StdStream::out,
              droppedNotice) {}

void Output::line(std::string_view text) {
  writer_.push(platform::StdStream::out, text);
  // Lines join a wait already under way: with a 10 ms delay, lines at 0, 4 and 9 ms leave together
  // at 10.
  if (scheduled_) return;
  scheduled_ = true;
  timer_.expires_after(lineDelay);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    scheduled_ = false;
    if (!ec) flush();
  });
}

void Output::now(std::string_view text) {
  writer_.push(humanToStderr_ ? platform::StdStream::err : platform::StdStream::out, text);
  flush();
}

void Output::err(std::string_view text) {
  writer_.push(platform::StdStream::err, text);
  flush();
}

void Output::flush() {
  writer_.wake();
}

void spawn(const Executor& ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

Task<bool> sleepFor(Context& ctx, std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto hook = ctx.onCancel([&timer] { timer.cancel(); });
  co_await timer.async_wait(asTuple);
  // The context decides, not the timer's result: a cancel just as time runs out still gives false.
  co_return !ctx.cancelled();
}

}  // namespace qz::tunnel
