#pragma once
// Everything of one tunnel session that its reader, writer, liveness watcher and delivery
// tasks share, and the closing handshake. Included by session.cpp alone.

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "deliveries.hpp"
#include "frame_reader.hpp"
#include "outbox.hpp"
#include "tunnel.hpp"
#include "ws_frame.hpp"

namespace qz::tunnel {

// How long an orderly close may wait for the service's answer before the connection goes.
constexpr std::chrono::seconds closeWait{2};
// The most responses, and about the most bytes, that leave in one write.
constexpr int maxBatch = 64;
constexpr size_t maxBatchBytes = 1u << 20;

template <class Stream>
struct Shared;
template <class Stream>
Task<void> deliver(std::shared_ptr<Shared<Stream>> s, Deliveries::Waiting w);  // session.cpp

// The answer of a webhook that never reached the local server because the session ended:
// its line is printed like that of an exchange the end cut short.
inline void abandonWaiting(LocalClient& client, const proto::Message& req) {
  proto::Message resp;
  resp.Type = "response";
  resp.ID = req.ID;
  resp.ReplayID = req.ReplayID;
  resp.Error = abandonedText;
  log(client, req, resp);
}

// Everything of one session that its writer and delivery tasks share; they hold it, so it
// outlives the session's own coroutine when they do.
template <class Stream>
struct Shared : std::enable_shared_from_this<Shared<Stream>> {
  template <class... StreamArgs>
  Shared(LocalClient& local, Context& run, StreamArgs&&... args)
      : client(local),
        stream(local.executor(), std::forward<StreamArgs>(args)...),
        reader(local.listener().limits.readLimit),
        ctx(run),
        outbox(local.executor(), local.listener().limits.queue),
        deliveries(local.executor(), local.listener().limits.concurrency,
                   local.listener().limits.waiting, local.listener().limits.waitingBytes,
                   [this](Deliveries::Waiting w) {
                     spawn(stream.get_executor(), deliver(this->shared_from_this(), std::move(w)));
                   }) {}

  LocalClient& client;

  std::shared_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
  Stream stream;
  boost::beast::flat_buffer in;  // the answer to the handshake; what follows it goes to the reader
  FrameReader reader;
  MaskKeys keys;
  Context ctx;  // the session context, a child of the run's
  Outbox outbox;
  Deliveries deliveries;
  bool readerPaused = false;  // the reader waits for the deliveries to catch up
  bool closeSent = false;     // nothing follows a close frame
  std::unique_ptr<Deadline> closeWaitEnd;
  std::optional<Liveness> alive;  // from the upgrade on

  // Ends every operation under way on the connection, then the connection. The explicit
  // cancel matters where closing alone may leave an operation waiting.
  void tearDown() {
    boost::system::error_code ignored;
    auto& socket = boost::beast::get_lowest_layer(stream);
    socket.cancel(ignored);
    socket.close(ignored);
  }

  // Whether a frame of our own may leave: nothing follows our close, and a service that has
  // stopped reading gets no more to hold (a later pong answers for pings left unanswered).
  bool mayControl() const { return !closeSent && stream.gathered() <= maxBatchBytes; }

  // A frame of our own leaves now, after whatever is gathered or being written.
  void sendControl(Opcode op, std::string_view payload) {
    stream.gather([&](std::string& out) { appendFrame(out, op, payload, keys.next()); });
    stream.flush();
  }

  // The closing handshake: the close frame leaves, and the connection goes unless the
  // service answers within closeWait. Reading goes on meanwhile, for that answer.
  void startClose(uint16_t code, std::string_view reason = {}) {
    if (closeSent) return;
    closeSent = true;
    reader.skipMessages();
    sendControl(Opcode::close, closePayload(code, reason));
    closeWaitEnd =
        std::make_unique<Deadline>(stream.get_executor(), closeWait, [this] { tearDown(); });
  }

  // The session context's end: free the outbox's waiters, then close the connection, with
  // an orderly close when the user interrupted.
  void end(bool interrupted) {
    outbox.close();
    for (auto& w : deliveries.close()) abandonWaiting(client, *w.req);
    if (interrupted) {
      startClose(closeCode::normal);
    } else {
      tearDown();
    }
  }
};

}  // namespace qz::tunnel
