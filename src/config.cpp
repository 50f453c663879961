#include "config.hpp"

#include <algorithm>
#include <cstdlib>

#include "files.hpp"
#include "json.hpp"
#include "text.hpp"
#include "version.hpp"

namespace qz {

namespace {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string firstNonEmpty(std::initializer_list<std::string> choices) {
  for (const auto& c : choices) {
    if (!c.empty()) return c;
  }
  return {};
}

std::string encodeConfig(const Config& c) {
  json::Object o;
  if (!c.Server.empty()) o["server"] = c.Server;
  if (!c.Token.empty()) o["token"] = c.Token;
  if (!c.Email.empty()) o["email"] = c.Email;
  return json::write(o, true);
}

// Saves write "config.json.tmp-" and a random part, then rename it; the name alone is what
// an older version wrote and a killed one may have left.
constexpr const char* tempPrefix = "config.json.tmp";

}  // namespace

void Common::registerFlags(FlagSet& flags) {
  server.clear();
  token.clear();
  flags.stringFlag(&server, "server", "", "server URL");
  flags.stringFlag(&token, "token", "", "API token");
}

Result<Config> Common::resolveServer() {
  auto loaded = loadConfig();
  if (!loaded) return loaded;
  const std::string envServer = envOrEmpty("DUSKFERRY_SERVER");
  serverFrom = !server.empty()           ? "--server"
               : !envServer.empty()      ? "DUSKFERRY_SERVER"
               : !loaded->Server.empty() ? "the configuration file"
                                         : "built-in";
  server = trimTrailingSlashes(firstNonEmpty({server, envServer, loaded->Server, defaultServer}));
  token.clear();
  tokenFrom.clear();
  if (auto st = checkServer(server, serverFrom); !st) return std::unexpected(st.error());
  return loaded;
}

Result<Config> Common::resolve() {
  std::string flagToken = std::move(token);
  auto loaded = resolveServer();
  if (!loaded) return loaded;
  std::string envToken = envOrEmpty("DUSKFERRY_TOKEN");
  std::string_view source = "the configuration file";
  if (!flagToken.empty()) {
    token = std::move(flagToken);
    source = "--token";
  } else if (!envToken.empty()) {
    token = std::move(envToken);
    source = "DUSKFERRY_TOKEN";
  } else if (loaded->Server == server) {
    // A stored token is only ever sent to the server it was stored for.
    token = loaded->Token;
  }
  if (!token.empty()) tokenFrom = source;
  if (auto st = checkToken(token, source); !st) return std::unexpected(st.error());
  return loaded;
}

Status checkToken(std::string_view token, std::string_view source) {
  bool control = std::any_of(token.begin(), token.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
  if (!control) return {};
  return fail("the token from " + std::string(source) +
              " holds a control character; check it or run qz login");
}

Status checkServer(std::string_view server, std::string_view source) {
  auto schemeIs = [&](std::string_view scheme) {
    return server.size() > scheme.size() && equalFold(server.substr(0, scheme.size()), scheme);
  };
  const size_t start = schemeIs("https://") ? 8 : schemeIs("http://") ? 7 : 0;
  const std::string_view authority =
      server.substr(start, server.find_first_of("/?#", start) - start);
  const bool clean = std::none_of(server.begin(), server.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
  const std::string_view host = authority.substr(authority.rfind('@') + 1);
  if (start > 0 && clean && !host.empty() && host.front() != ':') return {};
  std::string msg = "the server URL from " + std::string(source) +
                    " is not an http:// or https:// address with a host";
  // A mistyped URL may still hold a password: only one without an "@" is shown.
  if (server.find('@') == std::string_view::npos) msg += ": " + quote(server);
  return fail(msg + ". Give it as https://host[:port]");
}

Result<std::string> configPath() {
  auto dir = platform::userConfigDir();
  if (!dir) return std::unexpected(dir.error());
  const char sep = platform::pathSeparator();
  return *dir + sep + "duskferry" + sep + "config.json";
}

Result<Config> loadConfig() {
  auto path = configPath();
  if (!path) return Config{};
  auto data = platform::readFile(*path);
  if (!data) return std::unexpected(data.error());
  if (!*data) return Config{};
  auto value = json::parse(**data);
  if (!value) return std::unexpected(value.error());
  Config c;
  json::Reader r(*value, "Config");
  r.field("server", c.Server).field("token", c.Token).field("email", c.Email);
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  return c;
}

Status saveConfig(const Config& c) {
  auto path = configPath();
  if (!path) return std::unexpected(path.error());
  auto dir = path->substr(0, path->find_last_of(platform::pathSeparator()));
  if (auto st = platform::makeDirs(dir, 0700); !st) return st;
  // Each save writes a file of its own, so that two at once (two terminals) never write into
  // one another's; the last rename wins whole. What a killed save left is old by now; a file
  // of a save still under way is not.
  platform::removeStaleFiles(dir, tempPrefix, std::chrono::minutes(10));
  auto file = platform::NewFile::createUnique(dir, std::string(tempPrefix) + "-");
  if (!file) return fail(file.error().msg);
  auto written = file->write(encodeConfig(c));
  if (written) written = file->close();  // flushed to disk before it takes the file's place
  // Windows refuses to replace a file that another program has open at that moment (a
  // second qz reading it, a virus scanner): that passes.
  if (written) {
    written = platform::patiently([&] { return platform::moveFile(file->path(), *path); },
                                  std::chrono::seconds(5));
  }
  if (written) return {};
  (void)platform::removeFile(file->path());
  return fail(written.error().msg);
}

}  // namespace qz
