/*
 * Turns the command line into the run of one command, and its result into an exit status.
 * runMain() answers help, version and the MCP setup hint itself, then looks the first word up in
 * the command table and hands the remaining arguments to that entry's function. The same table
 * feeds the completion command, so a word added there is offered for completion as well. The
 * status is 0 for success, 2 for a usage or authentication error and 1 for other failures.
 */
#include "cli.hpp"

#include <functional>
#include <map>

#include "color.hpp"
#include "command_line.hpp"
#include "commands.hpp"
#include "completion.hpp"
#include "config.hpp"
#include "console.hpp"
#include "mcp.hpp"
#include "proxy_relay.hpp"
#include "signals.hpp"
#include "terminal.hpp"
#include "text.hpp"
#include "trust.hpp"
#include "upgrade.hpp"
#include "version.hpp"

namespace qz {

namespace {

using Command = std::function<Status(const Args&)>;

// A command word's operation and the flags it accepts, which completion offers.
struct CommandEntry {
  Command run;  // empty for help and version, which runMain answers before the table
  // A function rather than a ready list, so looking a command up builds no flag names; completion
  // calls it for each entry and needs it to be set.
  std::vector<FlagName> (*flags)();
};

std::vector<FlagName> noFlags() {
  return {};
}

// Declared ahead because the table names it while its body reads the table.
Status cmdCompletion(const Args& args);

// Every command word, one line each; completion reads its words and flags from here.
const std::map<std::string, CommandEntry, std::less<>>& commandTable() {
  // Built once, on the first call. The transparent std::less<> lets find() take a string_view
  // without making a std::string.
  static const std::map<std::string, CommandEntry, std::less<>> table = {
      {"login", {cmdLogin, loginFlagNames}},
      {"logout", {cmdLogout, declaredFlags<Common>}},
      {"whoami", {cmdWhoami, declaredFlags<Common>}},
      {"endpoints", {cmdEndpoints, endpointsFlagNames}},
      {"requests", {cmdRequests, requestsFlagNames}},
      {"request", {cmdRequest, requestFlagNames}},
      {"replay", {cmdReplay, replayFlagNames}},
      {"listen", {cmdListen, listenFlagNames}},
      {"mcp", {cmdMCP, declaredFlags<Common>}},
      {"upgrade", {cmdUpgrade, upgradeFlagNames}},
      {"doctor", {cmdDoctor, doctorFlagNames}},
      {"completion", {cmdCompletion, noFlags}},
      {"help", {nullptr, noFlags}},
      {"version", {nullptr, noFlags}},
  };
  return table;
}

Status cmdCompletion(const Args& args) {
  std::vector<CompletedCommand> commands;
  // Takes in help and version too: their run is empty, but their flags function is set.
  for (const auto& [word, entry] : commandTable()) commands.push_back({word, entry.flags()});
  return runCompletion(args, commands);
}

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (word == w) return true;
  }
  return false;
}

}  // namespace

std::string programName(std::string_view argv0) {
  // Both separators count on every system: "bin/qz" gives "qz", a name without a separator is kept
  // whole, and one that ends in a separator gives an empty string.
  auto slash = argv0.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

std::string usageText(std::string_view program) {
  // \x01 stands for the product name and \x02 for the program name; the loop below puts them in.
  // Keep the space after each marker: a hex escape swallows every hex digit that follows it. The
  // command lines carry one marker each, ahead of their columns, so their descriptions stay
  // aligned with one another for a program name of any length.
  static const char* const lines[] = {
      "\x01 forwards webhooks from your duskferry URL to localhost.",
      "",
      "Usage:",
      "  \x02 login [--no-browser]          Sign in on this machine",
      "  \x02 logout                        Revoke this machine's token",
      "  \x02 listen <port> [flags]         Forward requests to localhost:<port>",
      "      --endpoint <name>            Endpoint to listen on (default: your first)",
      "      --path <path>                Path added to every request, e.g. /webhooks/stripe",
      "      --host <host>                Forward to this host instead of localhost",
      "      --quiet                      Only print errors",
      "  \x02 endpoints [--json]            List your endpoints and URLs",
      "  \x02 requests [flags] [--json]     List stored requests",
      "      --endpoint <name>, --limit <n>, --before <id>, --q <text>, --failed, --replayed",
      "  \x02 request <id> [--json]         Show one request (--reveal for masked headers, "
      "--body for the body only)",
      "  \x02 replay <id> [flags] [--json]  Replay a request to localhost, or --to <url>",
      "      --method <M>, --path </p>, --body <file|->, -H 'Name: value' (repeatable), "
      "--no-resign",
      "  \x02 whoami                        Show the signed-in account",
      "  \x02 mcp                           Run an MCP server over stdio for AI coding tools "
      "(qz mcp config shows setup)",
      "  \x02 upgrade [--check]             Replace this binary with the current build",
      "  \x02 version                       Print the version",
      "",
      "Global flags (any command): --server <url>, --token <token>",
      "Environment: DUSKFERRY_TOKEN, DUSKFERRY_SERVER",
  };
  std::string out;
  for (const char* line : lines) {
    for (const char* p = line; *p; ++p) {
      if (*p == '\x01') {
        out += "duskferry";
      } else if (*p == '\x02') {
        out += program;
      } else {
        out += *p;
      }
    }
    out += '\n';
  }
  return out;
}

std::string doubleClickNote(std::string_view program) {
  std::string command(program);
  // "qz.exe" has 6 characters and is cut to the first 2; a name that is only ".exe" has 4 and
  // stays whole.
  if (command.size() > 4 &&
      equalFold(std::string_view(command).substr(command.size() - 4), ".exe")) {
    command.resize(command.size() - 4);
  }
  return "This is " + command +
         ", duskferry's command-line tool. It runs in a terminal, not from Explorer.\n"
         "\n"
         "Open a terminal in this folder (right-click an empty spot in the folder and choose\n"
         "\"Open in Terminal\", or type cmd in the folder's address bar and press Enter), then "
         "run\n"
         "\n"
         "  .\\" +
         command +
         " help\n"
         "\n"
         "to see what it does.\n"
         "\n"
         "Press any key to close this window.\n";
}

int runMain(int argc, char** argv) {
  trust::initialize();  // before anything can make a TLS context or set up libcurl
  platform::acceptInterrupt();
  removeSurplusAsideCopies();
  const std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  // The argument list can be empty, and the messages below still need a name to show.
  std::string program = programName(args.empty() ? "qz" : args[0]);
  if (args.size() < 2) {
    // A double-click would flash the usage and close the window before it could be read.
    if (platform::startedInOwnConsoleWindow()) {
      writeOut(doubleClickNote(program));
      platform::waitForKeyPress();
      return 0;
    }
    writeOut(usageText(program));
    // The same text as for help, but with status 2, so a script notices that the command was left
    // out.
    return 2;
  }
  // A view into args, which is const and lives until the return; rest is a copy without the
  // program name and the command word.
  std::string_view word = args[1];
  Args rest(args.begin() + 2, args.end());

  if (isOneOf(word, {"-h", "--help", "help"})) {
    writeOut(usageText(program));
    return 0;
  }
  if (isOneOf(word, {"-v", "--version", "version"})) {
    writeOut(std::string("duskferry ") + buildVersion + "\n");
    return 0;
  }
  // Only the word right after "mcp" is looked at: "mcp --server URL config" runs the server.
  if (word == "mcp" && !rest.empty() && isOneOf(rest[0], {"--help", "-h", "config"})) {
    writeOut(mcpConfigHint() + "\n");
    return 0;
  }
  auto it = commandTable().find(word);
  // An entry with an empty run must not be called, since an empty std::function throws. Help and
  // version have returned above, so this guards words added to the table without an operation.
  if (it == commandTable().end() || !it->second.run) {
    // The complaint goes to standard error and the usage to standard output.
    writeErr(program + ": unknown command " + quote(word) + "\n\n");
    writeOut(usageText(program));
    return 2;
  }
  Status result = it->second.run(rest);
  // A relay through an https:// proxy closes its connection on a thread of its own.
  tunnel::awaitRelays(std::chrono::seconds(1));
  if (result) return 0;
  // Errors of this kind end with status 1 and get no message here.
  if (result.error().kind == ErrorKind::shown) return 1;
  // The message may carry what the service or a proxy sent, shown safely on a terminal.
  writeErr(red("error: ") + safeOnStderr(result.error().msg, true) + "\n");
  // Status 2 sets authentication errors apart from other failed commands, though a missing or
  // unknown command word returns it too.
  return result.error().isAuth() ? 2 : 1;
}

}  // namespace qz
