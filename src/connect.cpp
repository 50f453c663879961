#include "connect.hpp"

#include <algorithm>
#include <charconv>

#include "text.hpp"

namespace qz::tunnel {

using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The loopback addresses of a localhost name, as browsers and Windows give them; nothing
// for another name, or a port that is not a number (the resolver then says what is wrong).
std::optional<std::vector<tcp::endpoint>> loopback(std::string_view host, std::string_view port) {
  if (!isLocalhostName(host)) return std::nullopt;
  uint16_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return std::vector{tcp::endpoint(asio::ip::address_v6::loopback(), n),
                     tcp::endpoint(asio::ip::address_v4::loopback(), n)};
}

// An address this machine cannot use at all (no IPv6, no route to it) says less about why
// the connection failed than the answer, or the silence, of one it could reach.
bool unusable(const ErrorCode& ec) {
  return ec == asio::error::address_family_not_supported ||
         ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
         ec == boost::system::errc::address_not_available;
}

ErrorCode mostTelling(const std::vector<ErrorCode>& errors) {
  for (const auto& ec : errors) {
    if (ec && !unusable(ec)) return ec;
  }
  for (const auto& ec : errors) {
    if (ec) return ec;
  }
  return asio::error::host_not_found;  // there was nothing to try
}

}  // namespace

bool nothingListening(const ErrorCode& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable || ec == asio::error::host_not_found ||
         ec == asio::error::no_data;
}

std::vector<tcp::endpoint> attemptOrder(const std::vector<tcp::endpoint>& resolved,
                                        const std::optional<tcp::endpoint>& first) {
  std::vector<tcp::endpoint> order, v6, v4;
  if (first && std::find(resolved.begin(), resolved.end(), *first) != resolved.end()) {
    order.push_back(*first);
  }
  for (const auto& e : resolved) {
    auto& family = e.address().is_v6() ? v6 : v4;
    bool repeated = (!order.empty() && e == order.front()) ||
                    std::find(family.begin(), family.end(), e) != family.end();
    if (!repeated) family.push_back(e);
  }
  for (size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) order.push_back(v6[i]);
    if (i < v4.size()) order.push_back(v4[i]);
  }
  return order;
}

bool isLocalhostName(std::string_view host) {
  if (endsWith(host, ".")) host.remove_suffix(1);  // the absolute form
  constexpr std::string_view name = "localhost";
  if (host.size() < name.size() || !equalFold(host.substr(host.size() - name.size()), name)) {
    return false;
  }
  return host.size() == name.size() || host[host.size() - name.size() - 1] == '.';
}

// The attempts of one connect. Their handlers hold it, so it outlives the connect when
// attempts that lost end later.
struct Connector::Race {
  explicit Race(const Executor& ex) : wake(ex) {}

  asio::steady_timer wake;  // the time of the next attempt; cancelled when an attempt ends
  std::vector<std::unique_ptr<tcp::socket>> attempts;
  std::vector<ErrorCode> errors;  // of each attempt, once it has failed
  int running = 0;
  bool failed = false;  // an attempt failed since the last one started
  std::optional<size_t> winner;
  bool cancelled = false;

  // Those still under way end with operation_aborted.
  void closeAllBut(std::optional<size_t> keep) {
    for (size_t i = 0; i < attempts.size(); ++i) {
      ErrorCode ignored;
      if (keep != i) attempts[i]->close(ignored);
    }
  }
};

Connector::Connector(const Executor& ex) : resolver_(ex) {}

Connector::~Connector() {
  if (race_) race_->closeAllBut(std::nullopt);
}

void Connector::cancel() {
  cancelled_ = true;
  resolver_.cancel();
  if (race_) {
    race_->cancelled = true;
    race_->closeAllBut(std::nullopt);
    race_->wake.cancel();
  }
}

Task<ErrorCode> Connector::connect(tcp::socket& sock, std::string_view host, std::string_view port,
                                   std::optional<tcp::endpoint>* remembered) {
  std::vector<tcp::endpoint> resolved;
  if (auto addresses = loopback(host, port)) {
    resolved = std::move(*addresses);
  } else {
    auto [rec, results] = co_await resolver_.async_resolve(host, port, asTuple);
    if (rec) co_return rec;
    for (const auto& r : results) resolved.push_back(r.endpoint());
  }
  if (cancelled_) co_return asio::error::operation_aborted;
  const auto order = attemptOrder(resolved, remembered ? *remembered : std::nullopt);

  Executor ex = resolver_.get_executor();
  auto race = race_ = std::make_shared<Race>(ex);
  size_t next = 0;
  auto nextAt = Clock::now();
  while (!race->winner && !race->cancelled) {
    if (next < order.size() && (race->running == 0 || race->failed || Clock::now() >= nextAt)) {
      size_t i = next++;
      race->failed = false;
      nextAt = Clock::now() + attemptDelay;
      auto& attempt = race->attempts.emplace_back(std::make_unique<tcp::socket>(ex));
      race->errors.emplace_back();
      ++race->running;
      attempt->async_connect(order[i], [race, i](const ErrorCode& ec) {
        --race->running;
        if (ec) {
          race->errors[i] = ec;
          race->failed = true;
        } else if (!race->winner && !race->cancelled) {
          race->winner = i;
        }
        race->wake.cancel();
      });
      continue;
    }
    if (race->running == 0) break;  // every address failed
    race->wake.expires_at(next < order.size() ? nextAt : Clock::time_point::max());
    co_await race->wake.async_wait(asTuple);
  }
  race_.reset();

  if (race->cancelled) co_return asio::error::operation_aborted;
  if (!race->winner) co_return mostTelling(race->errors);
  race->closeAllBut(race->winner);
  sock = std::move(*race->attempts[*race->winner]);
  if (remembered) *remembered = order[*race->winner];
  co_return ErrorCode();
}

}  // namespace qz::tunnel
