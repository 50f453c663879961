#pragma once
// The tunnel's event-loop pieces, shared by listen.cpp, session.cpp and delivery.cpp only.
// Everything here runs on one io_context on the command's thread: no locks.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "line_queue.hpp"
#include "listener.hpp"
#include "proto/message.hpp"

namespace qz::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;
// Operations report failures as values: co_await op(..., asTuple) gives (ec, result...).
inline constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// A cancellable context: cancelling it runs every registered hook once, and cancels its
// children. Single-threaded.
class Context {
 public:
  Context() = default;
  explicit Context(Context& parent);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool cancelled() const { return cancelled_; }
  void cancel();

  // Unregisters its hook when it goes.
  class Hook {
   public:
    Hook() = default;
    Hook(Context* ctx, uint64_t id) : ctx_(ctx), id_(id) {}
    Hook(Hook&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)), id_(o.id_) {}
    Hook& operator=(Hook&& o) noexcept;
    ~Hook() { release(); }
    void release();

   private:
    Context* ctx_ = nullptr;
    uint64_t id_ = 0;
  };
  // Runs fn when the context is cancelled (at once when it already is), unless the hook has
  // gone by then.
  [[nodiscard]] Hook onCancel(std::function<void()> fn);

 private:
  bool cancelled_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> hooks_;
  Hook parentHook_;
};

// Runs fn once when the time is up, unless destroyed first.
class Deadline {
 public:
  Deadline(const Executor& ex, std::chrono::steady_clock::duration limit, std::function<void()> fn);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true;
    bool expired = false;
    std::function<void()> fn;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Starts a task that runs on its own. An exception that escapes it is not lost: it is
// rethrown out of the event loop, whose runner reports it.
void spawn(const Executor& ex, Task<void> task);

// Waits for d or until ctx is cancelled; false when cancelled.
Task<bool> sleepFor(Context& ctx, std::chrono::nanoseconds d);

// The console output of a listen run. It leaves the event loop: lines are queued, bounded,
// for a writer thread of their own, so a terminal or pipe that does not drain never stops
// the tunnel; lines beyond the bound are dropped and their count reported in their place.
// Delivery lines gather for at most lineDelay and leave in one write, not one write each;
// any other line wakes the writer at once, and the order between lines holds. When the
// delivery lines are for scripts (humanToStderr), the other lines go to standard error
// instead. The end of the run waits at most LineWriter::defaultGrace for the last lines.
class Output {
 public:
  static constexpr std::chrono::milliseconds lineDelay{10};

  Output(const Executor& ex, bool humanToStderr, size_t bound);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // A delivery line (whole lines only).
  void line(std::string_view text);
  // Any other line, on standard output or, for scripts, standard error.
  void now(std::string_view text);
  // A line for standard error.
  void err(std::string_view text);
  // Has the writer write what is queued.
  void flush();

 private:
  asio::steady_timer timer_;
  bool humanToStderr_;
  bool scheduled_ = false;
  LineWriter writer_;
};

// What the run hears of its sessions beyond their lines: each "hello", each request as it
// comes down the tunnel, before its delivery, and each delivery as its line is printed (the
// request with its body, and the response). Any may be left empty.
struct SessionWatch {
  std::function<void(const proto::Message& hello)> connected;
  std::function<void(const proto::Message& request)> request;
  std::function<void(const proto::Message& request, const proto::Message& response)> delivered;
};

// Why a delivery that the end of its session cut short failed.
inline constexpr std::string_view abandonedText = "local request abandoned: the session ended";

// The local HTTP client of one listen run: 30 s per exchange, no redirects followed, at most
// 64 KiB of an answer read, idle keep-alive connections reused; over TLS with --https.
class LocalClient {
 public:
  LocalClient(const Executor& ex, const Listener& l);
  ~LocalClient();
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  const Listener& listener() const { return l_; }
  const Executor& executor() const { return ex_; }
  Output& output() { return out_; }
  SessionWatch& watch() { return watch_; }

  // The idle connections to the local server kept for reuse, plain or over TLS as it speaks.
  struct Pool;
  Pool& pool() { return *pool_; }
  // The local server's address that last took a connection: the next connect tries it first.
  std::optional<tcp::endpoint>& answered() { return answered_; }

  // A delivery waits for a local server that is not listening (--wait): the first to do so
  // says it in one line, until a connection succeeds again.
  void waitingForServer();
  void serverListens() { waitAnnounced_ = false; }

  // The TLS settings and idle connections of a local server that speaks HTTPS; only then
  // is there one.
  struct Tls;
  Tls* tls() { return tls_.get(); }

  // The time limit of one exchange: runs abandon once when the limit has passed since it
  // began, unless it has gone by then. Exchanges share one limit, so they fall due in the
  // order they began, and one timer for the oldest serves them all.
  class ExchangeDeadline {
   public:
    ExchangeDeadline(LocalClient& client, std::function<void()> abandon);
    ~ExchangeDeadline();
    ExchangeDeadline(const ExchangeDeadline&) = delete;
    ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;
    bool expired() const { return expired_; }

   private:
    friend class LocalClient;
    LocalClient* client_;  // null once expired, or once the client has gone first
    std::chrono::steady_clock::time_point due_;
    std::function<void()> abandon_;
    bool expired_ = false;
    ExchangeDeadline* prev_ = nullptr;  // toward the oldest
    ExchangeDeadline* next_ = nullptr;
  };

 private:
  // Takes d off the list; it no longer refers to the client.
  void detach(ExchangeDeadline& d);
  // The same for a deadline that goes before it expires.
  void forget(ExchangeDeadline& d);
  // Wakes at the oldest deadline, unless already waiting.
  void watchOldest();
  void expireDue();

  Executor ex_;
  const Listener& l_;
  Output out_;
  SessionWatch watch_;
  std::unique_ptr<Tls> tls_;
  std::unique_ptr<Pool> pool_;  // after tls_, whose context its connections were made in
  std::optional<tcp::endpoint> answered_;
  ExchangeDeadline* oldest_ = nullptr;
  ExchangeDeadline* newest_ = nullptr;
  asio::steady_timer deadlineTimer_;
  bool watching_ = false;
  bool waitAnnounced_ = false;
};

// Delivers one request to the local server under ctx (its cancellation abandons the
// exchange), prints the delivery line and returns the response message. The request's body
// is handed on to the local request; the caller keeps req and forwardPath until the task ends.
Task<std::unique_ptr<proto::Message>> forward(LocalClient& client, Context& ctx,
                                              const std::string& forwardPath, proto::Message& req);
// Prints the delivery line of one request (or nothing, in quiet mode).
void log(LocalClient& client, const proto::Message& req, const proto::Message& resp);

// Runs one tunnel session to its end. No error only when run was cancelled.
Task<Status> session(const Listener& l, LocalClient& client, Context& run);

}  // namespace qz::tunnel
