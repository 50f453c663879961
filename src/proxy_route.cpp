#include "proxy_route.hpp"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api.hpp"
#include "curl_options.hpp"
#include "text.hpp"

namespace qz::tunnel {

namespace {

#ifdef _WIN32
using AddressLength = int;
void closeSocket(curl_socket_t fd) {
  ::closesocket(fd);
}
#else
using AddressLength = socklen_t;
void closeSocket(curl_socket_t fd) {
  ::close(fd);
}
#endif

// What the thread that libcurl blocks on hands back.
struct Opened {
  curl_socket_t fd = CURL_SOCKET_BAD;  // connected through the proxy, when status holds no error
  Status status;
  bool interim = false;  // the proxy's answer to the CONNECT was a 1xx one
};

// libcurl closes every socket it opened but the one handed over, which outlives its handle.
struct Keeper {
  curl_socket_t kept = CURL_SOCKET_BAD;
};
int closeUnlessKept(void* keeper, curl_socket_t fd) {
  if (static_cast<Keeper*>(keeper)->kept != fd) closeSocket(fd);
  return 0;
}

void setRouteOptions(CURL* e, const proxy::Proxy& via, const std::string& url,
                     std::chrono::milliseconds limit, char* errorText, Keeper& keeper) {
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  // The route only: the CONNECT (or the SOCKS exchange), and nothing sent through it.
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(limit.count())));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent().c_str());  // libcurl keeps a copy
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, closeUnlessKept);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &keeper);
  setTrustStore(e);
  setProxy(e, via);
}

}  // namespace

struct ProxyRoute::Attempt {
  std::atomic<bool> stop{false};
  std::mutex mu;
  CURLM* multi = nullptr;  // while libcurl works on the route

  void cancel() {
    stop = true;
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }

  // Runs libcurl until the route is open, it failed, or stop is set.
  Opened run(const proxy::Proxy& via, const std::string& target, std::chrono::milliseconds limit) {
    auto failure = [&](const std::string& why) {
      return Opened{CURL_SOCKET_BAD, fail("the proxy " + via.shown() + ": " + why)};
    };
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> e(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> m(curl_multi_init(), curl_multi_cleanup);
    if (!e || !m) return failure("out of memory");
    char errorText[CURL_ERROR_SIZE] = {};
    Keeper keeper;
    // http:// so that libcurl does no TLS of its own: the tunnel's TLS is the tunnel's.
    setRouteOptions(e.get(), via, "http://" + target, limit, errorText, keeper);
    curl_multi_add_handle(m.get(), e.get());
    {
      std::lock_guard lock(mu);
      multi = m.get();
    }
    std::optional<CURLcode> done;
    while (!done && !stop) {
      int running = 0;
      if (curl_multi_perform(m.get(), &running) != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) done = msg->data.result;
      }
      if (!done) curl_multi_poll(m.get(), nullptr, 0, 1000, nullptr);
    }
    {
      std::lock_guard lock(mu);
      multi = nullptr;
    }

    Opened out;
    long connectCode = 0;
    curl_easy_getinfo(e.get(), CURLINFO_HTTP_CONNECTCODE, &connectCode);
    const bool interim = connectCode >= 100 && connectCode <= 199;
    if (!done) {
      out = failure(asio::error::make_error_code(asio::error::operation_aborted).message());
    } else if (auto refusal = interim ? std::nullopt : proxyRefusal(e.get(), via, target, 0)) {
      out.status = fail(std::move(*refusal));
    } else if (*done != CURLE_OK) {
      // libcurl's own text may quote the proxy's URL.
      out =
          failure(redactPassword(errorText[0] ? trimSpace(errorText) : curl_easy_strerror(*done)));
    } else if (curl_easy_getinfo(e.get(), CURLINFO_ACTIVESOCKET, &keeper.kept) != CURLE_OK ||
               keeper.kept == CURL_SOCKET_BAD) {
      out = failure("no connection to hand over");
    } else {
      out.fd = keeper.kept;
    }
    out.interim = interim;
    curl_multi_remove_handle(m.get(), e.get());
    e.reset();
    m.reset();
    return out;
  }
};

Status tunnelCarriedBy(const proxy::Proxy& via) {
  // Through an https:// proxy the tunnel's bytes would travel inside libcurl's own TLS
  // session with the proxy, which stays libcurl's: no plain socket to hand over.
  for (const char* scheme : {"http", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (via.scheme == scheme) return {};
  }
  return fail("only http:// and socks proxies carry it");
}

ProxyRoute::~ProxyRoute() {
  cancel();
}

void ProxyRoute::cancel() {
  cancelled_ = true;
  if (attempt_) attempt_->cancel();
}

Task<Status> ProxyRoute::open(tcp::socket& socket, const proxy::Proxy& via,
                              const std::string& target, std::chrono::milliseconds limit) {
  const std::string aborted =
      "the proxy " + via.shown() + ": " +
      asio::error::make_error_code(asio::error::operation_aborted).message();
  if (cancelled_) co_return fail(aborted);
  auto attempt = std::make_shared<Attempt>();
  attempt_ = attempt;
  // The event loop stays alive for the thread's answer, which a cancel hastens.
  auto loop = asio::prefer(socket.get_executor(), asio::execution::outstanding_work.tracked);
  Opened opened = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Opened)>(
      [&](auto handler) {
        std::thread([attempt, via, target, limit, loop, handler = std::move(handler)]() mutable {
          Opened got = attempt->run(via, target, limit);
          asio::post(loop, [handler = std::move(handler), got = std::move(got)]() mutable {
            std::move(handler)(std::move(got));
          });
        }).detach();
      },
      asio::use_awaitable);
  attempt_.reset();
  answeredInterim_ = opened.interim;
  if (!opened.status) co_return opened.status;
  if (attempt->stop) {
    closeSocket(opened.fd);
    co_return fail(aborted);
  }

  sockaddr_storage local{};
  AddressLength length = sizeof local;
  boost::system::error_code ec;
  if (::getsockname(opened.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ec = asio::error::bad_descriptor;
  } else {
    socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), opened.fd, ec);
  }
  if (ec) {
    closeSocket(opened.fd);
    co_return fail("the proxy " + via.shown() + ": " + ec.message());
  }
  co_return Status{};
}

}  // namespace qz::tunnel
