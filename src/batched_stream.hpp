#pragma once
// The layer under the tunnel's WebSocket stream that saves system calls: reads fill a
// buffer of readChunk bytes at a time, so one receive brings in many small messages, and
// while writes are held the frames of several messages gather in memory and leave in one
// write when released. Single-threaded, like everything on the tunnel's event loop.

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <memory>
#include <string>
#include <utility>

namespace qz::tunnel {

template <class Next>
class BatchedStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  using ErrorCode = boost::system::error_code;

  // Bytes asked of the layer below per read.
  static constexpr size_t readChunk = 64u << 10;

  template <class... Args>
  explicit BatchedStream(Args&&... args)
      : next_(std::forward<Args>(args)...), out_(std::make_shared<Outgoing>(next_.get_executor())) {
    out_->next = &next_;
  }
  ~BatchedStream() { out_->next = nullptr; }
  BatchedStream(const BatchedStream&) = delete;
  BatchedStream& operator=(const BatchedStream&) = delete;

  executor_type get_executor() { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }

  // Serves a read from the buffer, filling it with one read below when empty; a read of
  // at least readChunk bytes goes straight into the caller's buffers instead.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(ErrorCode, size_t)>(
        ReadOp<MutableBuffers>{this, buffers}, token, next_);
  }

  // Takes the bytes at once and completes (posted, never inline). They go out at once,
  // or with the next release while writes are held. After a failed write below, every
  // write fails with its error.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    size_t n = boost::asio::buffer_size(buffers);
    ErrorCode ec = out_->error;
    if (!ec) {
      size_t at = out_->gathering.size();
      out_->gathering.resize(at + n);
      boost::asio::buffer_copy(boost::asio::buffer(out_->gathering.data() + at, n), buffers);
      if (!held_) out_->flush();
    }
    return boost::asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [](auto handler, executor_type ex, ErrorCode ec, size_t n) {
          boost::asio::post(ex, boost::asio::append(std::move(handler), ec, ec ? 0 : n));
        },
        token, get_executor(), ec, n);
  }

  // Writes gather until release.
  void hold() { held_ = true; }
  // Bytes gathered and not yet being written.
  size_t gathered() const { return out_->gathering.size(); }

  // Writes out everything gathered and waits until it has left (or the write failed);
  // the outcome of the write.
  template <class Token>
  auto release(Token&& token) {
    held_ = false;
    out_->flush();
    return boost::asio::async_compose<Token, void(ErrorCode)>(
        [out = out_, waited = false](auto& self, ErrorCode = {}) mutable {
          if (!out->busy() || out->error) {
            // Complete from a handler of our own, never from inside release.
            if (!waited) {
              waited = true;
              return boost::asio::post(out->timer.get_executor(), std::move(self));
            }
            return self.complete(out->error);
          }
          waited = true;
          out->timer.async_wait(std::move(self));
        },
        token, out_->timer);
  }

 private:
  template <class MutableBuffers>
  struct ReadOp {
    BatchedStream* s;
    MutableBuffers buffers;
    int step = 0;

    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}, size_t n = 0) {
      namespace asio = boost::asio;
      switch (step) {
        case 0: {
          size_t wanted = asio::buffer_size(buffers);
          if (s->in_.size() > 0 || wanted == 0) {
            step = 2;
            return asio::post(s->get_executor(), std::move(self));
          }
          if (wanted >= readChunk) {
            step = 3;
            return s->next_.async_read_some(buffers, std::move(self));
          }
          step = 1;
          return s->next_.async_read_some(s->in_.prepare(readChunk), std::move(self));
        }
        case 1:
          s->in_.commit(n);
          if (ec) return self.complete(ec, 0);
          [[fallthrough]];
        case 2: {
          size_t copied = asio::buffer_copy(buffers, s->in_.data());
          s->in_.consume(copied);
          return self.complete(ErrorCode{}, copied);
        }
        default:
          return self.complete(ec, n);
      }
    }
  };

  // Storage for writes kept between batches.
  static constexpr size_t keptCapacity = 1u << 20;

  // What waits to be written, shared with the write in progress so that it outlives the
  // stream if the stream goes first.
  struct Outgoing : std::enable_shared_from_this<Outgoing> {
    explicit Outgoing(const executor_type& ex) : timer(ex) {
      timer.expires_at(boost::asio::steady_timer::time_point::max());
    }
    Next* next = nullptr;
    std::string gathering;  // written next
    std::string sending;    // being written
    bool writing = false;
    ErrorCode error;
    boost::asio::steady_timer timer;  // wakes release's waiter

    bool busy() const { return writing || !gathering.empty(); }

    void flush() {
      if (writing || gathering.empty() || error || !next) return;
      writing = true;
      std::swap(sending, gathering);
      gathering.clear();
      boost::asio::async_write(
          *next, boost::asio::buffer(sending),
          [self = this->shared_from_this()](ErrorCode ec, size_t) { self->written(ec); });
    }

    void written(ErrorCode ec) {
      writing = false;
      sending.clear();
      if (sending.capacity() > keptCapacity) std::string().swap(sending);  // after a large batch
      if (ec) {
        error = ec;
        gathering.clear();
      } else {
        flush();
      }
      if (!busy() || error) timer.cancel();
    }
  };

  Next next_;
  boost::beast::flat_buffer in_;
  std::shared_ptr<Outgoing> out_;
  bool held_ = false;
};

// The closing handshake ends the connection below as it would without this layer.
template <class Next>
void teardown(boost::beast::role_type role, BatchedStream<Next>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BatchedStream<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace qz::tunnel
