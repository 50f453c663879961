#pragma once
// TLS for end-to-end tests: certificates made fresh with the openssl tool, and a loopback TLS
// front for a plain server (devservice) that records what reached it.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace qz::testing {

// Certificates and keys made for one test: name.pem and name.key in a folder of its own.
class TestPki {
 public:
  // A self-signed certificate authority.
  void root(const std::string& name);
  // An intermediate authority signed by issuer.
  void intermediate(const std::string& name, const std::string& issuer);
  // A server certificate signed by issuer (itself when empty) for localhost and 127.0.0.1.
  void server(const std::string& name, const std::string& issuer);
  // The file of name's certificate, and of its key.
  std::string cert(const std::string& name) const { return dir_.file(name + ".pem"); }
  std::string key(const std::string& name) const { return dir_.file(name + ".key"); }
  // A file of the named certificates in order (what a server sends: its own first).
  std::string chain(const std::vector<std::string>& names) const;
  const std::string& dir() const { return dir_.path(); }

 private:
  void make(const std::string& name, const std::string& issuer, std::vector<std::string> ext);
  TempDir dir_;
};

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
