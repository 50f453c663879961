#pragma once
// The inspector's local HTTP server (listen --ui): on loopback only, on the tunnel's event
// loop, with live updates as server-sent events. Calls to the service run on a thread of
// their own, never on the loop. Everything but the constructor and destructor is called
// on the loop's thread.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "config.hpp"
#include "error.hpp"

namespace boost::asio {
class io_context;
}

namespace qz::proto {
struct Message;
}

namespace qz::inspector {

// The port tried first; when it is taken, the next up to lastDefaultPort, then any.
inline constexpr int defaultPort = 4041;
inline constexpr int lastDefaultPort = 4050;

class Server {
 public:
  // Listens on 127.0.0.1 and, where the machine has it, [::1] at port (0: any free port).
  // answerLimit: the most of a local answer's body that the tunnel reads.
  static Result<std::unique_ptr<Server>> start(boost::asio::io_context& io, const Common& c,
                                               int port, size_t answerLimit);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address that opens the page, with this run's token.
  std::string url() const;

  // A delivery has finished: req as it was forwarded (its body included), resp as answered.
  void delivered(const proto::Message& req, const proto::Message& resp);
  // The tunnel's state: dialling, connected (by the hello), waiting to reconnect, ended.
  void connecting();
  void connected(const proto::Message& hello, std::string_view forward);
  void reconnecting(std::chrono::nanoseconds wait, std::string_view why);
  // Closes every socket and abandons calls under way, so the event loop can end.
  void stop();

  struct Impl;

 private:
  struct Worker;
  Server(std::unique_ptr<Worker> worker, std::shared_ptr<Impl> impl);

  std::unique_ptr<Worker> worker_;  // joined last, after stop
  std::shared_ptr<Impl> impl_;
};

}  // namespace qz::inspector
