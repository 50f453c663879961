#pragma once
// TLS for end-to-end tests: a loopback TLS front for a plain server (devservice) that
// records what reached it.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace qz::testing {

// A loopback TLS server that ends TLS and passes the bytes both ways to a plain server on
// backendPort, one connection there per connection here.
class TlsFront {
 public:
  // chainFile: the certificates it sends, its own first; keyFile: its key.
  TlsFront(const std::string& chainFile, const std::string& keyFile, int backendPort);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // https://host:port.
  std::string url(const std::string& host = "localhost") const;
  // Waits (bounded) until a connection has been accepted; false at the limit.
  bool waitForConnection(std::chrono::milliseconds limit = 20s);
  // TLS handshakes that a client completed.
  int handshakes();
  // Everything clients sent inside TLS.
  std::string received();

 private:
  void acceptLoop();
  void serve(int fd);

  SSL_CTX* ctx_ = nullptr;
  int backendPort_ = 0;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int connections_ = 0;
  int handshakes_ = 0;
  std::string received_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace qz::testing
