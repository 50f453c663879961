#include "proxy_route.hpp"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api.hpp"
#include "curl_options.hpp"
#include "proxy_relay.hpp"
#include "socket_pair.hpp"
#include "text.hpp"

namespace qz::tunnel {

namespace {

#ifdef _WIN32
using AddressLength = int;
#else
using AddressLength = socklen_t;
#endif

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Multi = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// A route that libcurl keeps inside its TLS session with an https:// proxy, carried through
// a local socket pair by the thread that opened it.
struct Relayed {
  Easy e{nullptr, curl_easy_cleanup};
  Multi m{nullptr, curl_multi_cleanup};
  curl_socket_t threadEnd = CURL_SOCKET_BAD;

  void run() {
    relay(e.get(), m.get(), threadEnd);
    closeSocket(threadEnd);
    curl_multi_remove_handle(m.get(), e.get());
  }
};

// What the thread that libcurl blocks on hands back.
struct Opened {
  curl_socket_t fd = CURL_SOCKET_BAD;  // connected through the proxy, when status holds no error
  Status status;
  proxy::ConnectReply reply;         // the proxy's answer to the CONNECT
  std::unique_ptr<Relayed> relayed;  // the thread's own part of an https:// proxy's route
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
  // What libcurl writes to for as long as the handle lives, which is past run() when the
  // thread goes on relaying.
  char errorText[CURL_ERROR_SIZE] = {};
  Keeper keeper;

  void cancel() {
    stop = true;
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }

  // Runs libcurl until the route is open (its result), it failed, or stop is set (nothing).
  std::optional<CURLcode> drive(CURLM* m, CURL* e) {
    curl_multi_add_handle(m, e);
    {
      std::lock_guard lock(mu);
      multi = m;
    }
    std::optional<CURLcode> done;
    while (!done && !stop) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) done = msg->data.result;
      }
      if (!done) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    std::lock_guard lock(mu);
    multi = nullptr;
    return done;
  }

  // Opens the route, and hands over its socket, or for an https:// proxy a local socket
  // that the thread goes on to relay.
  Opened run(const proxy::Proxy& via, const std::string& target, std::chrono::milliseconds limit) {
    auto failure = [&](const std::string& why) {
      Opened out;
      out.status = fail("the proxy " + via.shown() + ": " + why);
      return out;
    };
    Easy e(curl_easy_init(), curl_easy_cleanup);
    Multi m(curl_multi_init(), curl_multi_cleanup);
    if (!e || !m) return failure("out of memory");
    // http:// so that libcurl does no TLS of its own: the tunnel's TLS is the tunnel's.
    setRouteOptions(e.get(), via, "http://" + target, limit, errorText, keeper);
    std::optional<CURLcode> done = drive(m.get(), e.get());

    Opened out = judge(e.get(), done, via, target, failure);
    if (!out.status || via.scheme != "https") {
      curl_multi_remove_handle(m.get(), e.get());
      return out;
    }
    auto pair = socketPair();
    if (!pair) {
      curl_multi_remove_handle(m.get(), e.get());
      return failure(pair.error().msg);
    }
    out.fd = pair->loopEnd;
    out.relayed = std::make_unique<Relayed>(std::move(e), std::move(m), pair->threadEnd);
    return out;
  }

  // What libcurl's attempt came to: the socket to hand over, or the proxy's refusal.
  template <class Failure>
  Opened judge(CURL* e, std::optional<CURLcode> done, const proxy::Proxy& via,
               const std::string& target, const Failure& failure) {
    long connectCode = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    const bool interim = connectCode >= 100 && connectCode <= 199;
    Opened out;
    if (!done) {
      out = failure(asio::error::make_error_code(asio::error::operation_aborted).message());
    } else if (auto refusal = interim ? std::nullopt : proxyRefusal(e, via, target, 0)) {
      out.status = fail(std::move(*refusal));
    } else if (*done != CURLE_OK) {
      // libcurl's own text may quote the proxy's URL.
      out =
          failure(redactPassword(errorText[0] ? trimSpace(errorText) : curl_easy_strerror(*done)));
    } else if (via.scheme == "https") {
      // The route stays inside libcurl's TLS session, to be relayed.
    } else if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &keeper.kept) != CURLE_OK ||
               keeper.kept == CURL_SOCKET_BAD) {
      out = failure("no connection to hand over");
    } else {
      out.fd = keeper.kept;
    }
    out.reply.status = static_cast<int>(connectCode);
    if (connectCode == 407) out.reply.schemes = proxySchemes(e);
    return out;
  }
};

Status tunnelCarriedBy(const proxy::Proxy& via) {
  for (const char* scheme : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (via.scheme == scheme) return {};
  }
  return fail("only http://, https:// and socks proxies carry it");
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
  std::optional loop(
      asio::prefer(socket.get_executor(), asio::execution::outstanding_work.tracked));
  Opened opened = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Opened)>(
      [&](auto handler) {
        std::thread([attempt, via, target, limit, loop, handler = std::move(handler)]() mutable {
          const RelayThread counted;
          Opened got = attempt->run(via, target, limit);
          auto relayed = std::move(got.relayed);
          asio::post(*loop, [handler = std::move(handler), got = std::move(got)]() mutable {
            std::move(handler)(std::move(got));
          });
          loop.reset();  // the event loop does not wait for the relay
          if (relayed) relayed->run();
          relayed.reset();
          attempt.reset();
        }).detach();
      },
      asio::use_awaitable);
  attempt_.reset();
  reply_ = std::move(opened.reply);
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
