// Whom qz trusts over TLS, for its REST calls and its tunnel alike: servers whose certificates
// fresh test authorities signed, behind a TLS front for devservice. On Windows (qz.exe under
// wine) trust is the system's stores'; elsewhere the system's bundle, or the file the user
// names in SSL_CERT_FILE, which stands in for the system's stores in the Linux runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support.hpp"
#include "tls_support.hpp"

namespace qz::testing {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kToken = "trust-test-token";

// One machine of a user who is signed in, with no TLS variable of the build machine's: a
// Windows user has none of them.
class TrustMachine {
 public:
  TrustMachine() : env_(isolatedEnv(home_.path())) {
    for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"})
      env_[v] = std::nullopt;
    env_["DUSKFERRY_TOKEN"] = kToken;
  }

  // Makes the system trust the certificate in file as a root ("ROOT") or as an intermediate
  // authority ("CA"): the prefix's store under wine, SSL_CERT_FILE elsewhere.
  void addToStore(const std::string& store, const std::string& file) {
    if (!underWine()) {
      trusted_ += readFileOr(file);
      writeFile(home_.file("trusted.pem"), trusted_);
      env_["SSL_CERT_FILE"] = home_.file("trusted.pem");
      return;
    }
    ProcessOptions opts;
    opts.argv = {(fs::path(qzBin()).parent_path() / "certstore.exe").string(), store,
                 hostPath(file)};
    opts.env = env_;
    auto r = run(opts, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  ProcessOptions qz(const std::vector<std::string>& args) const {
    ProcessOptions opts;
    opts.argv = {qzBin()};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = env_;
    opts.cwd = cwd_;
    return opts;
  }
  // The prefix's drive C: under wine.
  std::string driveC() const { return env_.at("WINEPREFIX").value() + "/drive_c"; }
  void runFrom(const std::string& dir) { cwd_ = dir; }

 private:
  TempDir home_;
  std::map<std::string, std::optional<std::string>> env_;
  std::string trusted_;
  std::string cwd_;
};

// How `whoami` fared against a server: its error output, empty when it was served.
std::string whoamiError(const TrustMachine& m, const std::string& server) {
  auto r = run(m.qz({"whoami", "--server", server}), 60s);
  if (r.exitCode == 0) return "";
  return r.err.empty() ? "(exit " + std::to_string(r.exitCode) + ")" : r.err;
}

// How `listen` fared: its first error line, empty when the tunnel connected.
std::string listenError(const TrustMachine& m, const std::string& server) {
  Process p(m.qz({"listen", "3000", "--server", server}));
  bool ended = p.waitFor(
      [](const std::string& out, const std::string& err) {
        return out.find("connected") != std::string::npos || err.find('\n') != std::string::npos;
      },
      60s);
  if (!ended) return "(no outcome)";
  std::string err = p.err();
  return err.substr(0, err.find('\n'));
}

const std::vector<std::string> kLoopback = {"localhost", "127.0.0.1"};

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> stores;  // (store, certificate)
  std::vector<std::string> sent;                            // what the server sends
  std::string refusal;                                      // empty: accepted
};

TEST(Trust, RestAndTunnelTrustWhatTheSystemTrusts) {
  DevService dev({"--token-for-tests", kToken});
  TempDir dir;
  TestPKI pki(dir.path());
  pki.authority("Root A");
  pki.authority("Intermediate A", "Root A");
  pki.issue("leaf-a", kLoopback, false, -1h, 24h, "Root A");
  pki.issue("leaf-ia", kLoopback, false, -1h, 24h, "Intermediate A");
  pki.authority("Root B");
  pki.issue("leaf-b", kLoopback, false, -1h, 24h, "Root B");
  const int backend = std::stoi(dev.url().substr(dev.url().rfind(':') + 1));

  const std::vector<Case> cases = {
      {"a root in the root store", {{"ROOT", "Root A"}}, {"leaf-a"}, ""},
      {"an intermediate in the CA store, the server sending its own certificate alone",
       {{"ROOT", "Root A"}, {"CA", "Intermediate A"}},
       {"leaf-ia"},
       ""},
      {"a root that is not in the root store",
       {{"ROOT", "Root A"}},
       {"leaf-b"},
       "unable to get local issuer certificate"},
      {"a root that is not in the root store, sent by the server",
       {{"ROOT", "Root A"}},
       {"leaf-b", "Root B"},
       "self-signed certificate in certificate chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsFront front(pki.chain(c.sent), pki.key(c.sent[0]), backend);
    TrustMachine m;
    for (const auto& [store, cert] : c.stores) m.addToStore(store, pki.cert(cert));
    for (const char* host : {"localhost", "127.0.0.1"}) {
      const std::string server = front.url(host);
      SCOPED_TRACE(server);
      std::string rest = whoamiError(m, server), tunnel = listenError(m, server);
      if (c.refusal.empty()) {
        EXPECT_EQ(rest, "");
        EXPECT_EQ(tunnel, "");
      } else {
        EXPECT_EQ(rest, "error: can't reach " + server + ": Get \"" + server +
                            "/api/cli/whoami\": SSL certificate problem: " + c.refusal + "\n");
        EXPECT_THAT(tunnel,
                    HasSubstr("can't connect to " + server + ": certificate verify failed"));
      }
    }
  }
}

// A CA planted where a Windows build of OpenSSL would once look by itself: the folder
// "\\nonexistent" at the root of the current drive, which any local user may create on C:.
void plant(const std::string& root, const std::string& caFile) {
  const std::string dir = root + "/nonexistent";
  fs::create_directories(dir + "/certs");
  fs::copy_file(caFile, dir + "/cert.pem");
  fs::copy_file(caFile, dir + "/certs/planted.pem");
  ProcessOptions rehash;
  rehash.argv = {"/usr/bin/openssl", "rehash", dir + "/certs"};
  ASSERT_EQ(run(rehash).exitCode, 0);
}

TEST(Trust, QzExeTrustsNoCertificatePlantedAtTheDriveRoot) {
  if (!underWine()) GTEST_SKIP() << "OpenSSL's own folders are the system's, out of users' reach";
  DevService dev({"--token-for-tests", kToken});
  TempDir dir;
  TestPKI pki(dir.path());
  pki.authority("Planted CA");
  pki.issue("forged", kLoopback, false, -1h, 24h, "Planted CA");
  TlsFront front(pki.cert("forged"), pki.key("forged"),
                 std::stoi(dev.url().substr(dev.url().rfind(':') + 1)));
  TrustMachine m;
  plant(m.driveC(), pki.cert("Planted CA"));
  // wine tries a path that begins with "/" as a path of drive Z: first: this machine's Z: is a
  // folder of the test's, with the same plant.
  TempDir z;
  plant(z.path(), pki.cert("Planted CA"));
  const std::string zDrive = m.driveC() + "/../dosdevices/z:";
  fs::remove(zDrive);
  fs::create_directory_symlink(z.path(), zDrive);
  m.runFrom(m.driveC());

  const std::string server = front.url();
  EXPECT_EQ(whoamiError(m, server), "error: can't reach " + server + ": Get \"" + server +
                                        "/api/cli/whoami\": SSL certificate problem: unable to get "
                                        "local issuer certificate\n");
  EXPECT_THAT(listenError(m, server),
              HasSubstr("can't connect to " + server + ": certificate verify failed"));
  ASSERT_TRUE(front.waitForConnection());
  EXPECT_EQ(front.handshakes(), 0);
  EXPECT_EQ(front.received(), "");
}

}  // namespace
}  // namespace qz::testing
