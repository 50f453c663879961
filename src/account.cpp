// The commands that manage this machine's sign-in: login, logout, whoami.

#include "account.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "api.hpp"
#include "color.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "flags.hpp"
#include "proxy.hpp"
#include "record.hpp"
#include "terminal.hpp"

namespace qz {

namespace {

// Each command parses its flags, resolves the settings into a Common, calls the service's REST API
// and prints the outcome. JSON answers pass through callRecord, which uses the field tables to
// turn them into the small reply structs. Login keeps a strict order: get a device code, show it,
// poll until a token arrives, fetch the account with that token, then save. Logout goes the other
// way, revoking the token at the service before clearing the saved one. A failing step returns its
// error at once, so saveConfig is not reached.
struct DeviceReply {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerifyURL;
  int64_t Interval = 0;
  int64_t ExpiresIn = 0;
};

struct PollReply {
  std::string Status;
  std::string Token;
};

struct AccountReply {
  std::string Email;
  std::string Plan;
};

using record::field;

// Pairs each member with its JSON key; a member added to the struct needs an entry here too, or
// decoding has no key for it.
constexpr record::Field<DeviceReply> deviceReplyFields[] = {
    field<&DeviceReply::DeviceCode>("device_code"), field<&DeviceReply::UserCode>("user_code"),
    field<&DeviceReply::VerifyURL>("verify_url"),   field<&DeviceReply::Interval>("interval"),
    field<&DeviceReply::ExpiresIn>("expires_in"),
};

constexpr record::Field<PollReply> pollReplyFields[] = {
    field<&PollReply::Status>("status"),
    field<&PollReply::Token>("token"),
};

constexpr record::Field<AccountReply> accountReplyFields[] = {
    field<&AccountReply::Email>("email"),
    field<&AccountReply::Plan>("plan"),
};

Result<DeviceReply> decodeDeviceReply(const json::Value& v) {
  return record::decode<DeviceReply>(v, "deviceReply", deviceReplyFields);
}

Result<PollReply> decodePollReply(const json::Value& v) {
  return record::decode<PollReply>(v, "pollReply", pollReplyFields);
}

Result<AccountReply> decodeAccountReply(const json::Value& v) {
  return record::decode<AccountReply>(v, "accountReply", accountReplyFields);
}

// A REST call whose successful answer is decoded into one record.
template <class T>
Result<T> callRecord(const CallValue& call, std::string_view method, const std::string& path,
                     const json::Value* in, Result<T> (*decode)(const json::Value&)) {
  auto v = call(method, path, in);
  if (!v) return fail(v.error());
  return decode(*v);
}

Result<AccountReply> fetchAccount(const CallValue& call) {
  return callRecord(call, "GET", "/api/cli/whoami", nullptr, decodeAccountReply);
}

// Seconds from the service, bounded at both ends so that adding them to the clock cannot
// overflow; a negative lifetime counts as none left.
std::chrono::seconds boundedSeconds(int64_t s) {
  // 316,224,000 seconds. The int64_t factor makes the whole product 64-bit.
  constexpr int64_t tenYears = int64_t{10} * 366 * 24 * 3600;
  return std::chrono::seconds(std::clamp<int64_t>(s, 0, tenYears));
}

// Polls until the user decides in the browser, the code expires or the deadline passes;
// returns the new token.
Result<std::string> awaitApproval(const CallValue& call, const DeviceReply& device) {
  // An interval that is zero or negative becomes one second, so the loop cannot poll without a
  // pause.
  auto pause = device.Interval < 1 ? std::chrono::seconds(1) : boundedSeconds(device.Interval);
  // A lifetime of zero or less puts the deadline at the current time, and the loop fails before
  // its first poll.
  auto deadline = std::chrono::steady_clock::now() + boundedSeconds(device.ExpiresIn);
  json::Value poll = json::Object{{"device_code", device.DeviceCode}};
  for (;;) {
    // Tested before the pause, not after it, so the last poll can fall past the deadline. With an
    // interval of 5 and a lifetime of 12, polls go out at about 5, 10 and 15 seconds, and the next
    // check ends the wait.
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("timed out waiting for authorization; run qz login again");
    }
    std::this_thread::sleep_for(pause);
    auto reply = callRecord(call, "POST", "/api/cli/device/poll", &poll, decodePollReply);
    // One failed poll ends the login; nothing is retried.
    if (!reply) return fail(reply.error());
    if (reply->Status == "approved") {
      // Checked before it is sent or stored.
      if (auto st = checkToken(reply->Token, "the service"); !st) return fail(st.error());
      return reply->Token;
    }
    if (reply->Status == "denied") return fail("login was cancelled in the browser");
    // Any other status falls through to another round, so an unfamiliar one means waiting until
    // the deadline.
    if (reply->Status == "expired") return fail("the code expired; run qz login again");
  }
}

// What login's flags set.
struct LoginOptions {
  Common c;
  bool noBrowser = false;

  void registerFlags(FlagSet& flags) {
    c.registerFlags(flags);
    flags.boolFlag(&noBrowser, "no-browser", false, "print the link instead of opening a browser");
  }
};

}  // namespace

std::vector<FlagName> loginFlagNames() {
  return declaredFlags<LoginOptions>();
}

Status cmdLogin(const Args& args) {
  LoginOptions o;
  FlagSet flags("login");
  o.registerFlags(flags);
  // The names are bound by position to the members of o, so a member added to LoginOptions must be
  // added here as well.
  auto& [c, noBrowser] = o;
  if (auto pos = parse(flags, args); !pos) return fail(pos.error());
  // The device flow never carries a credential, whatever the flags or the file hold.
  auto cfg = c.resolveServer();
  if (!cfg) return fail(cfg.error());

  const CallValue signIn = serviceCaller(c);
  json::Value request = json::Object{{"name", deviceName()}};
  auto device = callRecord(signIn, "POST", "/api/cli/device", &request, decodeDeviceReply);
  if (!device) return fail(device.error());

  // The code and the link are the service's text, shown safely on a terminal.
  const std::string link = safeOnStdout(device->VerifyURL);
  writeOut("Your code: " + bold(safeOnStdout(device->UserCode)) + "\n");
  // The browser gets the raw link, since the escaped text is for display only. If openBrowser
  // refuses or fails, the link is printed instead and login goes on.
  if (!noBrowser && openBrowser(device->VerifyURL)) {
    writeOut("Opening " + link + "\n");
  } else {
    writeOut("Open this link on any device and confirm the code:\n  " + link + "\n");
  }
  writeOut(dim("Waiting for you to authorize\u2026") + "\n");

  auto token = awaitApproval(signIn, *device);
  if (!token) return fail(token.error());
  c.token = *token;
  // A new caller is needed because serviceCaller copies the Common: signIn still holds the one
  // from before the token was set. This call also proves that the token works before it is saved.
  auto account = fetchAccount(serviceCaller(c));
  if (!account) return fail(account.error());

  cfg->Server = c.server;
  cfg->Token = *token;
  cfg->Email = account->Email;
  if (auto st = saveConfig(*cfg); !st) return st;
  writeOut(green("\u2713") + " Signed in as " + safeOnStdout(account->Email) + "\n");
  return {};
}

Status cmdLogout(const Args& args) {
  Common c;
  FlagSet flags("logout");
  c.registerFlags(flags);
  if (auto pos = parse(flags, args); !pos) return fail(pos.error());
  auto cfg = c.resolve();
  if (!cfg) return fail(cfg.error());

  // Without a token there is nothing to revoke, and only the saved fields are cleared. A failure
  // other than a refused token returns before that, so the saved sign-in stays and logout can be
  // run again.
  if (!c.token.empty()) {
    // A token the service no longer accepts is as good as revoked.
    if (auto st = call(c, "DELETE", "/api/cli/token"); !st && !st.error().isAuth()) return st;
  }
  cfg->Token.clear();
  cfg->Email.clear();
  if (auto st = saveConfig(*cfg); !st) return st;
  writeOut(green("\u2713") + " Signed out\n");
  return {};
}

Status runWhoami(const WhoamiOptions& o, const CallValue& call, const Terminal& term) {
  auto account = fetchAccount(call);
  if (!account) return fail(account.error());
  (void)term.out(term.safeOnStdout(account->Email) + " (" + term.safeOnStdout(account->Plan) +
                 " plan) on " + redactPassword(o.c.server) + "\n");
  return {};
}

Status cmdWhoami(const Args& args) {
  WhoamiOptions o;
  FlagSet flags("whoami");
  o.c.registerFlags(flags);
  if (auto pos = parse(flags, args); !pos) return fail(pos.error());
  // Must come before serviceCaller, which copies o.c as it stands at that moment.
  if (auto cfg = o.c.resolve(); !cfg) return fail(cfg.error());
  return runWhoami(o, serviceCaller(o.c), Terminal::standard());
}

}  // namespace qz
