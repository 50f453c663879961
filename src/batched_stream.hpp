#pragma once
// The layer under the tunnel's connection that saves system calls on writes: the frames of
// several messages gather in memory and leave in one write when released.
// Single-threaded, like everything on the tunnel's event loop.

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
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

  // Reads go straight to the layer below: the tunnel reads large chunks itself.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Takes the bytes at once and completes (posted, never inline). They go out at once,
  // after anything gathered. After a failed write below, every write fails with its error.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    size_t n = boost::asio::buffer_size(buffers);
    ErrorCode ec = out_->error;
    if (!ec) {
      size_t at = out_->gathering.size();
      out_->gathering.resize(at + n);
      boost::asio::buffer_copy(boost::asio::buffer(out_->gathering.data() + at, n), buffers);
      out_->flush();
    }
    return boost::asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [](auto handler, executor_type ex, ErrorCode ec, size_t n) {
          boost::asio::post(ex, boost::asio::append(std::move(handler), ec, ec ? 0 : n));
        },
        token, get_executor(), ec, n);
  }

  // Appends what fill(std::string&) adds to the buffer it is given to the bytes that leave
  // with the next release (or the next write); nothing after a failed write below.
  template <class Fill>
  void gather(Fill&& fill) {
    if (!out_->error) fill(out_->gathering);
  }
  // Bytes gathered and not yet being written.
  size_t gathered() const { return out_->gathering.size(); }

  // Starts writing what is gathered, unless a write is under way (it follows that one).
  void flush() { out_->flush(); }

  // Writes out everything gathered and waits until it has left (or the write failed);
  // the outcome of the write.
  template <class Token>
  auto release(Token&& token) {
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
  std::shared_ptr<Outgoing> out_;
};

}  // namespace qz::tunnel
