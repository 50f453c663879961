#pragma once
// Shared support for end-to-end tests: running the real binaries as processes (with pipes
// or a pty), a scripted loopback HTTP server, devservice, and temporary directories.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qz::testing {

using namespace std::chrono_literals;

// A temporary directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The qz binary under test: the one built beside this test, or the Windows qz.exe named by
// QZ_TEST_QZ_EXE, which then runs under wine.
const std::string& qzBin();
// qz is the Windows build running under wine.
bool underWine();
// The test-only Windows helper program built beside qz.exe (tests/win/test_helper.cpp).
std::string windowsTestHelper();
// What a program wrote to a terminal, as written: the line feeds the terminal turned into
// CR LF are plain again, and under wine the cursor hiding and showing its console adds is gone.
std::string fromTerminal(std::string text);
// A path as qz names it: unchanged, or under wine its Windows form (Z:\tmp\...).
std::string hostPath(const std::string& path);

std::string readFileOr(const std::string& path, const std::string& fallback = "");
void writeFile(const std::string& path, const std::string& data);

struct ProcessOptions {
  std::vector<std::string> argv;
  // Variables to set (a value) or remove (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdinData;
  bool keepStdinOpen = false;  // leave stdin open for write()/closeStdin()
  bool stdoutPty = false;      // standard output is a terminal
  bool stderrPty = false;      // standard error is a terminal (the same pty when both)
  std::string stdoutFile;      // redirect standard output to this file instead
  // Standard output is a pipe of one page that nothing reads until readOut(): a reader that
  // opened it and stopped.
  bool stdoutUnread = false;
  std::string cwd;
};

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal or still running at the time limit
  int signal = 0;
  bool timedOut = false;
  std::string out;  // standard output (or the pty's output)
  std::string err;
};

// A child process whose output is collected in the background.
class Process {
 public:
  explicit Process(const ProcessOptions& opts);
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  void write(const std::string& data);
  void closeStdin();
  void signal(int sig);
  // Starts reading a standard output that was left unread (stdoutUnread).
  void readOut();

  // Waits until pred(out, err) holds; false at the time limit.
  bool waitFor(const std::function<bool(const std::string& out, const std::string& err)>& pred,
               std::chrono::milliseconds limit = 20s);
  bool waitForOut(const std::string& needle, std::chrono::milliseconds limit = 20s);
  bool waitForErr(const std::string& needle, std::chrono::milliseconds limit = 20s);
  std::string out();
  std::string err();
  // Standard output collected so far, which is then forgotten: a long conversation holds no
  // more than what is still to be read.
  std::string takeOut();

  // Waits for the exit (killing it at the limit) and returns everything collected.
  ProcessResult wait(std::chrono::milliseconds limit = 20s);

 private:
  void pump();
  void stopReader();

  int pid_ = -1;
  int stdinFd_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int stopFds_[2] = {-1, -1};  // written to end the reader while a grandchild holds a pipe,
                               // or to have it read an unread standard output
  bool outUnread_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool outputClosed_ = false;
  std::optional<ProcessResult> result_;
};

// Runs a process to its end (killing it at the limit).
ProcessResult run(const ProcessOptions& opts, std::chrono::milliseconds limit = 20s);

// An environment for qz that isolates it: its own configuration home, no inherited
// settings, no colour preference. Under wine, also a wine prefix of its own (linked from
// QZ_TEST_WINE_PREFIX) whose %AppData% is home + "/config".
std::map<std::string, std::optional<std::string>> isolatedEnv(const std::string& home);

// A request as the scripted server received it.
struct ReceivedRequest {
  int connection = 0;  // the server's count of connections, from 1, that carried it
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased; last value wins
  std::string body;
};

// What the scripted server does with one request.
struct Reply {
  std::string raw;         // bytes to send, then close
  bool hang = false;       // after raw (often empty), keep the connection until the peer or
                           // the server ends it
  bool keepAlive = false;  // after raw, read the next request on the same connection
  bool reset = false;      // end the connection with a reset instead of a close
  // Called once raw is sent (it may wait for the test to go on); what it returns is sent next.
  std::function<std::string()> rest = {};
  static Reply http(int status, const std::string& reason, const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& headers = {});
  // An answer that leaves the connection open for the next request.
  static Reply keptAlive(int status, const std::string& body);
  // An answer that does not say the connection closes, which the server then does.
  static Reply closing(int status, const std::string& body);
  static Reply json(int status, const std::string& body);
};

// A certificate and its key as PEM files; no files means plain HTTP.
struct ServerCert {
  std::string certFile, keyFile;
};

// A loopback HTTP/1.1 server answering each request through a handler, one connection per
// request (Connection: close) unless a reply keeps it alive. Over TLS when given
// certificates: connection n (from 1) presents certs[n - 1], the last one for every later
// connection. A plain connection that starts with a TLS handshake is answered 400, as web
// servers do. It listens on address alone (127.0.0.1 or ::1).
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<Reply(const ReceivedRequest&)> handler,
                          std::vector<ServerCert> certs = {},
                          const std::string& address = "127.0.0.1", int port = 0);
  ~ScriptedServer();
  std::string url() const;  // http://127.0.0.1:<port>, or http://[::1]:<port>
  int port() const { return port_; }
  std::vector<ReceivedRequest> requests();
  // Waits (bounded) until the server has closed n connections; false at the limit.
  bool waitForClosed(int n, std::chrono::milliseconds limit = 20s);

 private:
  void acceptLoop();
  void serve(int fd, int connection);
  std::atomic<int> closed_{0};

  std::function<Reply(const ReceivedRequest&)> handler_;
  std::vector<ServerCert> certs_;
  std::string host_;  // as in a URL
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<ReceivedRequest> received_;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
};

// A loopback HTTP proxy: CONNECT tunnels, and requests in absolute form (GET http://h/p),
// forwarded to the names it alone resolves (aliases of 127.0.0.1) or to loopback addresses;
// any other name it cannot resolve (502). It records what it was asked, may require Basic
// credentials, or may refuse everything with a status of its own. It speaks SOCKS5 as well
// (no authentication, CONNECT to an address or a name), recorded as "SOCKS5 host:port".
class TestProxy {
 public:
  struct Seen {
    std::string method;              // "CONNECT", "GET", ...
    std::string target;              // "host:port", or the absolute URL
    std::string proxyAuthorization;  // the header as received, "" when absent
  };
  TestProxy();
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;
  std::string url() const;  // http://127.0.0.1:<port>
  int port() const { return port_; }

  // name (as requests name it) resolves to 127.0.0.1 here and nowhere else.
  void alias(const std::string& name);
  // Requests without "Proxy-Authorization: Basic <base64 of credentials>" are answered 407
  // with these Proxy-Authenticate challenges.
  void requireBasic(const std::string& credentials, std::vector<std::string> challenges);
  // Requests are answered 407 until one carries a Digest answer (MD5, qop=auth) to this
  // proxy's challenge for user and password.
  void requireDigest(const std::string& user, const std::string& password);
  // Requests are answered 407 ("NTLM") until an NTLM exchange on one connection completes: a
  // negotiate message, this proxy's challenge, then a well-formed authenticate message for
  // user (compared ignoring case).
  void requireNtlm(const std::string& user);
  // Every request is answered with this status line's code and reason, and nothing forwarded.
  void refuseWith(int status, const std::string& reason);
  // A CONNECT's "200" comes after these interim answers, each a whole head ("HTTP/1.1 100
  // Continue\r\n\r\n").
  void interimFirst(std::vector<std::string> heads);
  std::vector<Seen> seen();

 private:
  void acceptLoop();
  void serve(int fd);
  void serveSocks5(int fd, std::string& received);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::string> aliases_;
  std::string credentials_;
  std::vector<std::string> challenges_;
  std::string digestUser_, digestPassword_;
  std::string ntlmUser_;
  int refuseStatus_ = 0;
  std::string refuseReason_;
  std::vector<std::string> interim_;
  std::vector<Seen> seen_;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
};

// devservice started as a process on an ephemeral loopback port.
class DevService {
 public:
  explicit DevService(std::vector<std::string> extraArgs = {});
  ~DevService();
  const std::string& url() const { return url_; }
  Process& process() { return *proc_; }

 private:
  std::unique_ptr<Process> proc_;
  std::string url_;
};

// A memory figure of a process from /proc/<pid>/status ("VmRSS:", "VmHWM:") in MB; -1 where
// there is none.
double procStatusMB(int pid, const std::string& field);

// Keys and certificates made for one test, as PEM files in a directory: a certificate
// authority of its own (ca.pem), further authorities by name (roots, or intermediates that
// another signs), and server certificates that one of them signs, or that sign themselves.
class TestPKI {
 public:
  explicit TestPKI(const std::string& dir);

  const std::string& caFile() const { return caFile_; }
  // An authority named name (name.pem, name.key): a root when issuer is empty, else signed by
  // the authority issuer.
  void authority(const std::string& name, const std::string& issuer = "");
  // A certificate named name.pem (key name.key) for DNS names and IP addresses, valid from
  // notBefore to notAfter around now, signed by the authority issuer (empty: the own one).
  ServerCert issue(const std::string& name, const std::vector<std::string>& hosts,
                   bool selfSigned = false, std::chrono::hours notBefore = -1h,
                   std::chrono::hours notAfter = 24h, const std::string& issuer = "");
  // The file of name's certificate, and of its key.
  std::string cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
  // A file of the named certificates in order (what a server sends: its own first).
  std::string chain(const std::vector<std::string>& names) const;

 private:
  struct Authority {
    std::shared_ptr<void> key;   // EVP_PKEY
    std::shared_ptr<void> cert;  // X509
  };
  const Authority& signer(const std::string& name) const;

  std::string dir_, caFile_;
  std::map<std::string, Authority> authorities_;
};

// Makes the Windows build trust a certificate authority: under wine, adds the PEM file's
// certificate to the local machine's ROOT store of the prefix in env. A no-op otherwise.
void trustInWindowsStore(const std::map<std::string, std::optional<std::string>>& env,
                         const std::string& caFile);

// A free loopback TCP port with nothing listening on it (for "connection refused").
int unusedPort();

// A loopback listening socket on an ephemeral port; its port in port.
int listenLoopback(int& port);
// Sends all of data on a socket (never raising SIGPIPE); false when the peer has gone.
bool sendAll(int fd, std::string_view data);

// The accepting loop of a loopback server of the tests: until stopping, each connection is
// recorded in openFds and served by serve(fd, n) on a thread of its own, n counting from 1;
// counted, when given, runs with mu held as each is recorded.
void acceptEach(std::atomic<bool>& stopping, int listenFd, std::mutex& mu,
                std::vector<int>& openFds, std::vector<std::thread>& workers,
                const std::function<void(int fd, int n)>& serve,
                const std::function<void()>& counted = {});

// Ends a loopback server of the tests: no more accepting, every open connection shut down,
// and its threads joined.
void stopServing(std::atomic<bool>& stopping, int listenFd, std::mutex& mu,
                 const std::vector<int>& openFds, std::thread& acceptor,
                 std::vector<std::thread>& workers);

// Appends the header of an unmasked frame, as a WebSocket server sends it, for a payload of
// length bytes; flags are the extension bits, for frames that must be refused.
void appendServerFrameHeader(std::string& out, int opcode, uint64_t length, bool fin = true,
                             int flags = 0);

}  // namespace qz::testing
