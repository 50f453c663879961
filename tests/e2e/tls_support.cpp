/*
 * Terminates TLS on a loopback port and relays the plain bytes to and from a backend port. The
 * constructor starts a thread in acceptLoop(), and serve() then handles one accepted descriptor
 * from handshake to close. Counters, received text and the list of open descriptors are shared
 * with the test's thread under mu_.
 */
#include "tls_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qz::testing {

TlsFront::TlsFront(const std::string& chainFile, const std::string& keyFile, int backendPort)
    : backendPort_(backendPort) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, chainFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("tls front: cannot load " + chainFile);
  }
  listenFd_ = listenLoopback(port_);
  // Started last, because the loop uses listenFd_ at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsFront::~TlsFront() {
  stopServing(stopping_, listenFd_, mu_, openFds_, acceptor_, workers_);
  // Freed only after stopServing, since serve() creates its SSL objects from this context.
  SSL_CTX_free(ctx_);
}

std::string TlsFront::url(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_);
}

bool TlsFront::waitForConnection(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // A connection accepted before the call satisfies this at once, even if its handshake then
  // fails.
  return cv_.wait_for(lock, limit, [this] { return connections_ > 0; });
}

int TlsFront::handshakes() {
  std::lock_guard lock(mu_);
  return handshakes_;
}

std::string TlsFront::received() {
  std::lock_guard lock(mu_);
  return received_;
}

void TlsFront::acceptLoop() {
  acceptEach(
      stopping_, listenFd_, mu_, openFds_, workers_, [this](int fd, int) { serve(fd); },
      [this] {
        ++connections_;
        cv_.notify_all();
      });
}

void TlsFront::serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  int back = -1;
  // A client that refuses the certificate never sends its Finished: the accept fails.
  if (SSL_accept(ssl) == 1) {
    {
      std::lock_guard lock(mu_);
      ++handshakes_;
      back = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      openFds_.push_back(back);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(backendPort_));
    bool open = connect(back, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    char buf[16384];
    while (open && !stopping_) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {back, POLLIN, 0}};
      // Bytes OpenSSL has already decrypted don't make the socket readable, so polling with some
      // pending could block forever. When poll is skipped, both revents stay 0 and the backend
      // waits for a later round.
      if (SSL_pending(ssl) == 0 && poll(fds, 2, -1) < 0) break;
      if (SSL_pending(ssl) > 0 || fds[0].revents) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        {
          std::lock_guard lock(mu_);
          received_.append(buf, static_cast<size_t>(n));
        }
        open = sendAll(back, std::string_view(buf, static_cast<size_t>(n)));
      }
      if (open && fds[1].revents) {
        ssize_t n = recv(back, buf, sizeof buf, 0);
        open = n > 0 && SSL_write(ssl, buf, static_cast<int>(n)) == n;
      }
    }
  }
  ERR_clear_error();
  // SSL_set_fd leaves the descriptor with the caller, so this doesn't close fd; the loop below
  // does.
  SSL_free(ssl);
  // Held across close and erase, so no holder of mu_ finds a closed, perhaps reused, number in
  // openFds_. After a failed handshake back is still -1 and is skipped.
  std::lock_guard lock(mu_);
  for (int f : {fd, back}) {
    if (f < 0) continue;
    shutdown(f, SHUT_RDWR);
    close(f);
    std::erase(openFds_, f);
  }
}

}  // namespace qz::testing
