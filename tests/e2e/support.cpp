/*
 * Starts the programs under test and plays the servers, proxies and certificate authorities they
 * talk to. A child runs over pipes or a pseudo-terminal while a reader thread gathers its output
 * under a mutex and wakes waiters. The HTTP server and the proxy share one accept loop and one
 * stop sequence: a thread for each connection, with its socket recorded so that stopping can end a
 * blocked read. Certificates are made in memory and written as PEM files, which the HTTP server
 * loads by path. For a Windows binary, paths, environment and trusted certificates are first
 * adapted to Wine.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "base64.hpp"
#include "json.hpp"

// POSIX leaves this declaration to the program. buildEnv reads the test runner's own environment
// through it.
extern char** environ;

namespace qz::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and path_ can be set only
  // after the call.
  std::string pattern = (fs::temp_directory_path() / "qz-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors are collected in ec because an exception that leaves a destructor ends the program.
  // What cannot be removed is left behind.
  std::error_code ec;
  // Make everything removable first (tests may leave read-only directories behind).
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // The walk opens a directory only when the iterator is advanced past it. Adding the owner's
    // rights here therefore lets the next step enter a directory that was, say, mode 0000.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

// The path is settled on the first call and kept for the whole run, so a later change of
// QZ_TEST_QZ_EXE has no effect. A variable that is set but empty counts as unset.
const std::string& qzBin() {
  static const std::string bin = [] {
    const char* exe = std::getenv("QZ_TEST_QZ_EXE");
    return std::string(exe && *exe ? exe : QZ_BIN);
  }();
  return bin;
}

// Decided by the binary's name alone. The size test keeps size() - 4 from wrapping around on a
// short name.
bool underWine() {
  const std::string& bin = qzBin();
  return bin.size() > 4 && bin.compare(bin.size() - 4, 4, ".exe") == 0;
}

std::string windowsTestHelper() {
  const std::string& bin = qzBin();
  // The helper is expected beside the binary. When the path has no slash, npos + 1 wraps to 0, the
  // directory part is empty and the bare file name remains.
  return bin.substr(0, bin.find_last_of('/') + 1) + "qz_test_helper.exe";
}

// Wine shows the Unix root as drive Z:, so /tmp/a becomes Z:\tmp\a. Relative and empty paths are
// returned unchanged, as is any path when the binary is native.
std::string hostPath(const std::string& path) {
  if (!underWine() || path.empty() || path[0] != '/') return path;
  std::string out = "Z:" + path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// Undoes what a terminal adds to the text: cursor hide and show sequences go, and a run of
// carriage returns before a newline becomes the newline alone, so "a\r\r\nb" gives "a\nb". Other
// carriage returns stay, including those at the end of the text.
std::string fromTerminal(std::string text) {
  for (const char* cursor : {"\x1b[?25l", "\x1b[?25h"}) {
    // Both sequences are six bytes long: escape, bracket, question mark, two digits and the final
    // letter.
    for (size_t at; (at = text.find(cursor)) != std::string::npos;) text.erase(at, 6);
  }
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t j = i;
    while (j < text.size() && text[j] == '\r') ++j;
    // Skips to the newline, which the next line appends. Without a newline after the run, only the
    // current character is copied.
    if (j > i && j < text.size() && text[j] == '\n') i = j;
    out += text[i];
  }
  return out;
}

// The file is read word by word, so field must include its colon, as in "VmRSS:". The kernel
// reports kB: 20480 comes back as 20. A process that is gone or a field that is absent gives -1.
double procStatusMB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == field) {
      double kb = 0;
      in >> kb;
      return kb / 1024;
    }
  }
  return -1;
}

std::string readFileOr(const std::string& path, const std::string& fallback) {
  std::ifstream in(path, std::ios::binary);
  // The fallback stands for a file that cannot be opened. An existing empty file gives an empty
  // string.
  if (!in) return fallback;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

namespace {

// The tests write to sockets and pipes whose other end may be gone (a client that refused the
// certificate; OpenSSL writes without MSG_NOSIGNAL): a failed write, not the end of the run.
[[maybe_unused]] const bool brokenPipesAreErrors = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Lays the changes over a copy of the runner's environment: a value sets or replaces a variable,
// nullopt removes it. Going through a map leaves one entry for each name, so the child gets no
// duplicates.
std::vector<std::string> buildEnv(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Only the first '=' separates, so A=b=c gives the name A and the value b=c.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Marks fd to be closed on exec, so that a program started later does not hold this child's pipes
// open and delay their end of stream.
void setCloexec(int fd) {
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

Process::Process(const ProcessOptions& opts) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe)) throw std::runtime_error("pipe failed");
  // The smallest pipe there is: it fills after a few lines.
  if (opts.stdoutUnread) (void)fcntl(outPipe[1], F_SETPIPE_SZ, 4096);
  // The read end stays open but is not polled, so the child blocks in its write once the pipe is
  // full, until readOut() is called.
  outUnread_ = opts.stdoutUnread;
  int ptyMaster = -1, ptySlave = -1;
  if (opts.stdoutPty || opts.stderrPty) {
    // Wide enough that no line wraps (wine's console wraps at the terminal's width).
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 1000;
    if (openpty(&ptyMaster, &ptySlave, nullptr, nullptr, &size) != 0) {
      throw std::runtime_error("openpty failed");
    }
  }
  // Environment and arguments are built before the fork. Another thread may hold the allocator's
  // lock at that moment, and in the child it would never be released, so the child must not
  // allocate before execve.
  auto envStrings = buildEnv(opts.env);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  // A Windows program runs under wine, which keeps the process id (it execs the loader).
  if (!args.empty() && args[0].size() > 4 && args[0].ends_with(".exe")) {
    // execve does not search PATH, so the loader is named by its full path.
    args.insert(args.begin(), "/usr/bin/wine");
  }
  // argv points into the strings of args, as envp does into envStrings, so neither vector may
  // change from here on. execve needs the null pointer at the end of both arrays.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A new session makes the child the leader of a process group whose id is pid_, which is what
    // kill(-pid_) relies on. It must also come before TIOCSCTTY, since only a session leader can
    // take a controlling terminal.
    setsid();
    if (ptySlave >= 0) ioctl(ptySlave, TIOCSCTTY, 0);
    dup2(inPipe[0], 0);
    if (!opts.stdoutFile.empty()) {
      int fd = open(opts.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
    } else {
      dup2(opts.stdoutPty ? ptySlave : outPipe[1], 1);
    }
    dup2(opts.stderrPty ? ptySlave : errPipe[1], 2);
    // Drops the inherited pipe ends and the originals of the duplicated descriptors. If the child
    // kept a write end of its own stdin, it would never see the end of its input.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    // Exit code 126 means that the working directory could not be entered, and 127 below that
    // execve failed. _exit leaves the stream buffers and exit handlers copied from the parent
    // alone. SIGPIPE is set back to its default because an ignored signal stays ignored across
    // execve.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent has to give up the child's ends: a read reports the end of a stream only when no
  // write end is left, and its own copies would count.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  stdinFd_ = inPipe[1];
  setCloexec(stdinFd_);
  if (ptySlave >= 0) close(ptySlave);
  // Each stream is read from the pty master when it is the terminal, else from its pipe.
  auto pick = [&](bool isPty, int pipeEnd) {
    if (isPty) {
      close(pipeEnd);
      return ptyMaster;
    }
    return pipeEnd;
  };
  outFd_ = pick(opts.stdoutPty, outPipe[0]);
  errFd_ = pick(opts.stderrPty, errPipe[0]);
  // pick returned the same master for both streams. Keeping it twice would make pump poll and
  // close one descriptor two times, so the joint output goes to out_ alone.
  if (opts.stdoutPty && opts.stderrPty) errFd_ = -1;  // one terminal carries both
  // Output that goes to a file leaves nothing to read here, and -1 keeps pump from polling it.
  if (!opts.stdoutFile.empty() && !opts.stdoutPty) {
    close(outFd_);
    outFd_ = -1;
  }
  if (outFd_ >= 0) setCloexec(outFd_);
  if (errFd_ >= 0) setCloexec(errFd_);
  // The reader sleeps in poll without a time limit, so other threads reach it through this pipe:
  // an 'r' makes it take up unread stdout, any other byte makes it stop.
  if (pipe(stopFds_)) throw std::runtime_error("pipe failed");
  setCloexec(stopFds_[0]);
  setCloexec(stopFds_[1]);
  if (!opts.stdinData.empty()) write(opts.stdinData);
  if (!opts.keepStdinOpen) closeStdin();
  // Started last, because pump uses outFd_, errFd_ and stopFds_ without a lock and they must have
  // their final values.
  reader_ = std::thread([this] { pump(); });
}

Process::~Process() {
  // The child leads its own process group: this also ends anything it started.
  ::kill(-pid_, SIGKILL);
  // The group has just been killed, so this usually only reaps the child and lets the reader
  // drain. The reader must be joined before the descriptors it uses are closed below.
  if (!result_) wait(5s);
  stopReader();
  // pump closes the descriptors it has polled, which leaves this case. The flag can be read
  // without a lock since the thread has ended.
  if (outUnread_ && outFd_ >= 0) close(outFd_);  // never taken up by the reader
  if (stdinFd_ >= 0) close(stdinFd_);
  close(stopFds_[0]);
  close(stopFds_[1]);
}

// A process the child started may outlive it holding the output pipes (wine starts its
// prefix's services that way): the reader is told to stop rather than waited for forever.
void Process::stopReader() {
  // Both wait() and the destructor come here. After the first join the thread is no longer
  // joinable, so the second call does nothing.
  if (!reader_.joinable()) return;
  char stop = 1;
  (void)!::write(stopFds_[1], &stop, 1);
  reader_.join();
}

// Repeats because a pipe may accept only part of the data. If stdin is closed or the child is gone
// it gives up quietly: SIGPIPE is ignored, so the write fails with EPIPE.
void Process::write(const std::string& data) {
  size_t done = 0;
  while (stdinFd_ >= 0 && done < data.size()) {
    ssize_t n = ::write(stdinFd_, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// Closing gives the child the end of its input. The -1 makes a second call do nothing and turns
// later write() calls into no-ops.
void Process::closeStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
}

// Reaches the child alone, unlike the kills in the destructor and on a timeout, which also go to
// its process group.
void Process::signal(int sig) {
  ::kill(pid_, sig);
}

// Only asks: the reader thread itself changes outUnread_ and its poll list, so neither needs a
// lock. If stdout is being read already, the byte has no effect.
void Process::readOut() {
  char read = 'r';
  (void)!::write(stopFds_[1], &read, 1);
}

// The body of the reader thread. It appends what it reads to out_ or err_ under mu_ and wakes the
// waiters after each piece. When the streams have ended or a stop arrives, it closes what it still
// polls and sets outputClosed_, so that waiters need not sit out their limit.
void Process::pump() {
  std::vector<pollfd> fds;
  if (outFd_ >= 0 && !outUnread_) fds.push_back({outFd_, POLLIN, 0});
  if (errFd_ >= 0) fds.push_back({errFd_, POLLIN, 0});
  char buf[65536];
  while (!fds.empty()) {
    // The control pipe is added at the back for this one poll and popped again before the streams
    // are handled. An empty list therefore means that no stream is left.
    fds.push_back({stopFds_[0], POLLIN, 0});
    int ready = poll(fds.data(), fds.size(), -1);
    bool stopped = false;
    if (fds.back().revents != 0) {
      char what = 0;
      // A failed read counts as a stop too, so the thread cannot be left running without its
      // control pipe.
      stopped = ::read(stopFds_[0], &what, 1) != 1 || what != 'r';
      if (!stopped && outUnread_ && outFd_ >= 0) {
        outUnread_ = false;
        // Inserted at the front so that the control pipe is still the last entry for pop_back. Its
        // revents is 0, so the loop below passes over it until the next poll.
        fds.insert(fds.begin(), {outFd_, POLLIN, 0});
      }
    }
    fds.pop_back();
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || stopped) break;
    // The index moves on only when an entry is kept, since erase shifts the next one into slot i.
    for (size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {  // end of stream (a pty reports EIO once the child is gone)
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
        continue;
      }
      {
        std::lock_guard lock(mu_);
        (fds[i].fd == outFd_ ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
      cv_.notify_all();
      ++i;
    }
  }
  for (auto& f : fds) close(f.fd);
  std::lock_guard lock(mu_);
  outputClosed_ = true;
  cv_.notify_all();
}

bool Process::waitFor(const std::function<bool(const std::string&, const std::string&)>& pred,
                      std::chrono::milliseconds limit) {
  // pred runs with mu_ held, so it must not call out(), err() or takeOut(), which lock the same
  // mutex.
  std::unique_lock lock(mu_);
  // The wait also ends when the output closes, so pred is asked once more to tell the two cases
  // apart. A child that ends without the expected text gives false at once, not after the full
  // limit.
  return cv_.wait_for(lock, limit, [&] { return pred(out_, err_) || outputClosed_; }) &&
         pred(out_, err_);
}

// Searches what has gathered since the start or the last takeOut(), so text that arrived before
// the call matches as well.
bool Process::waitForOut(const std::string& needle, std::chrono::milliseconds limit) {
  return waitFor(
      [&](const std::string& o, const std::string&) { return o.find(needle) != std::string::npos; },
      limit);
}

bool Process::waitForErr(const std::string& needle, std::chrono::milliseconds limit) {
  return waitFor(
      [&](const std::string&, const std::string& e) { return e.find(needle) != std::string::npos; },
      limit);
}

std::string Process::out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::err() {
  std::lock_guard lock(mu_);
  return err_;
}

// Leaves out_ empty, so that later waits see only new text. What is taken here is also absent from
// the out of the final result.
std::string Process::takeOut() {
  std::lock_guard lock(mu_);
  return std::exchange(out_, {});
}

ProcessResult Process::wait(std::chrono::milliseconds limit) {
  // A process can be reaped only once, so the first result is kept and later calls return it,
  // whatever their limit.
  if (result_) return *result_;
  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timedOut = true;
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait comes to an end. The result then normally
      // shows SIGKILL as its signal beside timedOut, which is not a crash of the program's own.
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);  // polling the exit status, not synchronising
  }
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  // Grandchildren may hold the pipes; give the reader a bounded moment to drain.
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 2s, [&] { return outputClosed_; });
  }
  // Once the reader is joined nothing more is appended, so the copies taken below are final.
  stopReader();
  {
    std::lock_guard lock(mu_);
    r.out = out_;
    r.err = err_;
  }
  result_ = r;
  return r;
}

// For programs that need no dialogue. When p goes out of scope, its destructor also kills what the
// program left running in its process group.
ProcessResult run(const ProcessOptions& opts, std::chrono::milliseconds limit) {
  Process p(opts);
  return p.wait(limit);
}

namespace {

// A wine prefix for one test: the template's files linked (wine replaces, never rewrites,
// what it changes), with the user's roaming application data in the test's config home.
std::string winePrefixFor(const std::string& home) {
  const char* tmpl = std::getenv("QZ_TEST_WINE_PREFIX");
  if (!tmpl || !*tmpl) throw std::runtime_error("QZ_TEST_WINE_PREFIX is not set");
  const std::string prefix = home + "/wine";
  // An existing prefix is taken as complete, so repeated calls with the same home share one prefix
  // and its registry.
  if (fs::exists(prefix)) return prefix;
  fs::create_directories(home);
  // Hard links cannot cross filesystems, so the template and home have to be on the same one, or
  // the copy throws.
  fs::copy(tmpl, prefix,
           fs::copy_options::recursive | fs::copy_options::create_hard_links |
               fs::copy_options::copy_symlinks);
  // Removing a hard link drops only this prefix's name for the file. The template keeps its own.
  fs::remove(prefix + "/.qz-ready");
  // wineserver may rewrite the registry files in place: each prefix gets copies of its own,
  // so no run can change the template's.
  for (const char* reg : {"system.reg", "user.reg", "userdef.reg"}) {
    // The link has to go first: copy_file fails on an existing target, and overwriting it would
    // write into the file shared with the template.
    fs::remove(prefix + "/" + reg);
    fs::copy_file(std::string(tmpl) + "/" + reg, prefix + "/" + reg);
  }
  fs::remove(prefix + "/wineserver");  // the template's server is not this prefix's
  const std::string roaming = prefix + "/drive_c/users/root/AppData/Roaming";
  // A link cannot take the place of an existing directory. Once it is made, what a Windows program
  // stores under Roaming lands in home/config, the directory that XDG_CONFIG_HOME names for a
  // native one.
  fs::remove_all(roaming);
  fs::create_directories(home + "/config");
  fs::create_directory_symlink(home + "/config", roaming);
  return prefix;
}

}  // namespace

std::map<std::string, std::optional<std::string>> isolatedEnv(const std::string& home) {
  // nullopt makes buildEnv remove the variable, so the tester's own server, token and proxy
  // settings do not steer a test. Proxy names appear in both cases because environment names are
  // case-sensitive and programs differ in which they read.
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", home + "/config"},
      {"DUSKFERRY_SERVER", std::nullopt},
      {"DUSKFERRY_TOKEN", std::nullopt},
      {"NO_COLOR", std::nullopt},
      {"http_proxy", std::nullopt},
      {"https_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},
      {"ALL_PROXY", std::nullopt},
      {"all_proxy", std::nullopt},
      {"NO_PROXY", std::nullopt},
      {"no_proxy", std::nullopt},
  };
  if (underWine()) {
    env["WINEPREFIX"] = winePrefixFor(home);
    env["WINEDEBUG"] = "-all";
    // wine turns the arguments into the Windows command line through the locale's encoding.
    env["LC_ALL"] = "C.UTF-8";
  }
  return env;
}

Reply Reply::http(int status, const std::string& reason, const std::string& body,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
  // The reply is built as finished bytes. Content-Length comes from body and Connection: close is
  // added here, so headers should contain neither.
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  raw += body;
  return Reply{raw};
}

Reply Reply::json(int status, const std::string& body) {
  static const std::map<int, std::string> reasons = {
      {200, "OK"},          {201, "Created"},      {204, "No Content"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"},   {404, "Not Found"},    {500, "Internal Server Error"},
      {502, "Bad Gateway"}};
  auto it = reasons.find(status);
  // A status without an entry gets a placeholder reason: 418 is sent as "418 Status". Clients
  // decide by the number.
  return http(status, it == reasons.end() ? "Status" : it->second, body,
              {{"Content-Type", "application/json"}});
}

// Sends no Connection header, since HTTP/1.1 keeps a connection open by default. The exact
// Content-Length tells the client where the body ends, and keepAlive makes serve() read another
// request.
Reply Reply::keptAlive(int status, const std::string& body) {
  Reply r{"HTTP/1.1 " + std::to_string(status) +
          " Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
  r.keepAlive = true;
  return r;
}

// The same bytes as keptAlive, but the server closes afterwards, so the client has no warning in
// the headers that the connection is about to end.
Reply Reply::closing(int status, const std::string& body) {
  Reply r = keptAlive(status, body);
  r.keepAlive = false;
  return r;
}

ScriptedServer::ScriptedServer(std::function<Reply(const ReceivedRequest&)> handler,
                               std::vector<ServerCert> certs, const std::string& address, int port)
    : handler_(std::move(handler)), certs_(std::move(certs)) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // inet_pton does the parsing: v4 and v6 view the same zeroed storage, and the first family that
  // accepts the text wins. Host names are not resolved and throw.
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
    host_ = address;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
    host_ = "[" + address + "]";
  } else {
    throw std::runtime_error("scripted server: bad address " + address);
  }
  listenFd_ = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Allows a fixed port to be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listenFd_, 64) != 0) {
    // No destructor runs for an object whose constructor throws, so the socket is closed by hand.
    close(listenFd_);
    throw std::runtime_error("scripted server: cannot listen on " + address);
  }
  // With port 0 the kernel chooses, so the real port is read back. The socket already listens, so
  // a client can connect as soon as the constructor returns.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// sin_port stays 0, so the kernel picks a free port, which is handed back through port. The caller
// owns the returned descriptor.
int listenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE. A short send is
    // continued with the remainder.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void acceptEach(std::atomic<bool>& stopping, int listenFd, std::mutex& mu,
                std::vector<int>& openFds, std::vector<std::thread>& workers,
                const std::function<void(int fd, int n)>& serve,
                const std::function<void()>& counted) {
  // Connections are numbered from 1 in the order they are accepted, and serve gets that number.
  for (int accepted = 0; !stopping;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // stopServing sets the flag before it wakes accept4, so an error with the flag set means the
      // end. Other failures are retried.
      if (stopping) return;
      continue;
    }
    std::lock_guard lock(mu);
    if (counted) counted();
    openFds.push_back(fd);
    // serve and fd are captured by value because the thread outlives this iteration. The lock is
    // still held, so stopServing never sees the list half updated.
    workers.emplace_back([serve, fd, n = ++accepted] { serve(fd, n); });
  }
}

void stopServing(std::atomic<bool>& stopping, int listenFd, std::mutex& mu,
                 const std::vector<int>& openFds, std::thread& acceptor,
                 std::vector<std::thread>& workers) {
  // The flag must be set before the shutdown that wakes accept4, or the acceptor would take the
  // error for a passing one and try again.
  stopping = true;
  shutdown(listenFd, SHUT_RDWR);
  close(listenFd);
  {
    std::lock_guard lock(mu);
    // Ends reads that workers are blocked in. The lock is released before the joins, because
    // workers take the same mutex to finish their requests.
    for (int fd : openFds) shutdown(fd, SHUT_RDWR);
  }
  // The acceptor is joined first, as it is the thread that adds to workers. After that the list
  // can be walked without the lock.
  if (acceptor.joinable()) acceptor.join();
  for (auto& w : workers) w.join();
}

ScriptedServer::~ScriptedServer() {
  stopServing(stopping_, listenFd_, mu_, openFds_, acceptor_, workers_);
}

std::string ScriptedServer::url() const {
  return "http://" + host_ + ":" + std::to_string(port_);
}

std::vector<ReceivedRequest> ScriptedServer::requests() {
  std::lock_guard lock(mu_);
  // Returns a copy, so the test can look through it while workers go on adding requests.
  return received_;
}

void ScriptedServer::acceptLoop() {
  acceptEach(stopping_, listenFd_, mu_, openFds_, workers_,
             [this](int fd, int n) { serve(fd, n); });
}

namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, so bytes above 0x7f are made unsigned first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one request through recvSome (bytes read, 0 or less at the end).
bool readRequest(const std::function<ssize_t(char*, size_t)>& recvSome, ReceivedRequest& req) {
  std::string data;
  char buf[65536];
  size_t headerEnd;
  // The whole buffer is searched after each read, since the blank line may be split between two of
  // them.
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recvSome(buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  // The cut falls before the blank line, so the last header has no carriage return left, while the
  // earlier ones do.
  std::istringstream head(data.substr(0, headerEnd));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> req.method >> req.target;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    // Names are stored in lower case because HTTP ignores their case. If a header is repeated, its
    // last value remains.
    req.headers[lower(line.substr(0, colon))] = value;
  }
  size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    length = std::stoul(it->second);
  }
  // Bytes read beyond the head begin the body: if 4 of 10 came along, the loop fetches the other
  // 6. A client therefore has to wait for the reply before it sends its next request.
  req.body = data.substr(headerEnd + 4);
  while (req.body.size() < length) {
    ssize_t n = recvSome(buf, sizeof buf);
    // A request cut short gives false, so serve() neither records nor answers it.
    if (n <= 0) return false;
    req.body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

namespace {

// A server context for one certificate, or nothing when it cannot be had.
SSL_CTX* serverContext(const ServerCert& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The file must begin with the server's own certificate, followed by its issuers. Loading the
  // key afterwards also fails if it does not match that certificate.
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool sendAllThrough(const std::function<ssize_t(const char*, size_t)>& sendSome,
                    std::string_view data) {
  while (!data.empty()) {
    ssize_t n = sendSome(data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Serves one connection on its own thread: handshake if a certificate applies, then read, record,
// answer, until a reply does not keep the connection. handler_ is called without mu_ held, so a
// handler used by several connections at once has to guard its own state.
void ScriptedServer::serve(int fd, int connection) {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  if (!certs_.empty()) {
    // Connection numbers start at 1, and the last certificate serves those beyond the list. With
    // two certificates, connection 1 gets index 0 and connections 2, 3 and 4 get index 1.
    const ServerCert& cert = certs_[std::min<size_t>(connection, certs_.size()) - 1];
    // An empty certFile makes this connection plain while others may use TLS.
    if (!cert.certFile.empty()) {
      ctx = serverContext(cert);
      ssl = ctx ? SSL_new(ctx) : nullptr;
      if (ssl) SSL_set_fd(ssl, fd);
    }
  }
  auto recvSome = [&](char* buf, size_t n) -> ssize_t {
    return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : recv(fd, buf, n, 0);
  };
  auto sendSome = [&](const char* buf, size_t n) -> ssize_t {
    return ssl ? SSL_write(ssl, buf, static_cast<int>(n)) : send(fd, buf, n, MSG_NOSIGNAL);
  };
  char first = 0;
  bool reset = false;
  // The first byte is only peeked at, so a plain request is still read whole afterwards. 0x16
  // opens a TLS handshake record. A server without certificates skips this look.
  if (ssl ? SSL_accept(ssl) != 1
          : (!certs_.empty() && !ctx && recv(fd, &first, 1, MSG_PEEK) == 1 && first == 0x16)) {
    // A failed handshake, or a TLS handshake sent to a plain server, which answers it as a
    // malformed request.
    if (!ssl) sendAllThrough(sendSome, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
  } else {
    for (;;) {
      ReceivedRequest req;
      req.connection = connection;
      if (!readRequest(recvSome, req)) break;
      {
        std::lock_guard lock(mu_);
        received_.push_back(req);
      }
      Reply reply = handler_(req);
      bool sent = sendAllThrough(sendSome, reply.raw);
      // rest is called only once raw has gone out, so a handler can hold back or work out the
      // second part after the first was sent.
      if (sent && reply.rest) sent = sendAllThrough(sendSome, reply.rest());
      if (reply.hang) {
        char buf[256];
        // Keeps the connection open and discards what arrives, until the client leaves or
        // stopServing shuts the socket down.
        while (!stopping_ && recvSome(buf, sizeof buf) > 0) {
        }
      }
      reset = reply.reset;
      if (!sent || !reply.keepAlive) break;
    }
    // Tells the client that the end is intended. A reset is meant to look like a broken
    // connection, so the notice is left out.
    if (ssl && !reset) SSL_shutdown(ssl);
  }
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  if (reset) {
    // A zero linger time makes the close a reset.
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else {
    shutdown(fd, SHUT_RDWR);
  }
  close(fd);
  // Counted after the close, so a true result of waitForClosed() means that the sockets really are
  // closed.
  ++closed_;
}

bool ScriptedServer::waitForClosed(int n, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // closed_ counts from the start of the server, so n is a total and not a number of further
  // connections.
  while (closed_ < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

namespace {

// Copies bytes both ways until either side ends.
void relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[65536];
  for (;;) {
    if (poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors are handled too: recv then returns 0 or fails and the relay ends,
      // where ignoring them would make poll return at once again and again.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      // The length is tested first, so a negative result is never turned into a size.
      if (n <= 0 || !sendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) {
        return;
      }
    }
  }
}

constexpr const char* kDigestRealm = "qz-test";
// The nonce is fixed, so an answer computed for one challenge holds on other connections too and
// no state has to be kept between them.
constexpr const char* kDigestNonce = "5f1d0c9a7be34a21";

std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < length; ++i) {
    // Two lower-case digits for each byte, 10 giving "0a", because the Digest response is compared
    // as text.
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

// The parameters of an authorization header after its scheme: name=value or name="value".
std::map<std::string, std::string> authParams(std::string_view text) {
  // For username="a,b", qop=auth the result is username = a,b and qop = auth: a comma inside
  // quotes does not end a value. A missing '=' or closing quote stops the parsing and keeps what
  // was found so far.
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == ',')) ++at;
    size_t eq = text.find('=', at);
    if (eq == std::string_view::npos) break;
    std::string name = lower(std::string(text.substr(at, eq - at)));
    std::string value;
    at = eq + 1;
    if (at < text.size() && text[at] == '"') {
      size_t close = text.find('"', at + 1);
      if (close == std::string_view::npos) break;
      value = std::string(text.substr(at + 1, close - at - 1));
      at = close + 1;
    } else {
      size_t comma = text.find(',', at);
      // Without a further comma, npos - at is longer than what remains, so substr takes everything
      // to the end.
      value = std::string(text.substr(at, comma - at));
      at = comma == std::string_view::npos ? text.size() : comma;
    }
    out[name] = value;
  }
  return out;
}

// Whether authorization answers this proxy's Digest challenge for method target (RFC 7616,
// MD5 with qop=auth).
bool digestAccepts(const std::string& authorization, const std::string& method,
                   const std::string& target, const std::string& user,
                   const std::string& password) {
  if (lower(authorization.substr(0, 7)) != "digest ") return false;
  auto p = authParams(std::string_view(authorization).substr(7));
  // A proxied request names its target as the path or the URL; a CONNECT as host:port.
  bool sameTarget = p["uri"] == target || (!p["uri"].empty() && target.size() > p["uri"].size() &&
                                           target.compare(target.size() - p["uri"].size(),
                                                          p["uri"].size(), p["uri"]) == 0);
  if (p["username"] != user || p["realm"] != kDigestRealm || p["nonce"] != kDigestNonce ||
      p["qop"] != "auth" || !sameTarget) {
    return false;
  }
  // The first hash covers the user, realm and password, the second the method and uri. The uri is
  // hashed as the client wrote it, not as target, since that is what went into its response.
  std::string ha1 = md5Hex(user + ":" + kDigestRealm + ":" + password);
  std::string ha2 = md5Hex(method + ":" + p["uri"]);
  return p["response"] ==
         md5Hex(ha1 + ":" + kDigestNonce + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
}

// The caller makes sure that at + width lies within bytes and that width is at most 4. The bytes
// 34 12 give 0x1234. Without the unsigned cast, a byte above 0x7f would spread ones into the
// higher bits.
uint32_t littleEndian(std::string_view bytes, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i)
    v |= uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// The NTLM message of an authorization header, when it holds one.
std::optional<std::string> ntlmMessage(const std::string& authorization) {
  if (lower(authorization.substr(0, 5)) != "ntlm ") return std::nullopt;
  auto bytes = decodeBase64(authorization.substr(5));
  // The signature includes its closing null, hence the explicit length of 8. Twelve bytes are the
  // least that hold signature and type, so ntlmType can read a returned message without another
  // check.
  if (!bytes || bytes->size() < 12 || bytes->compare(0, 8, std::string("NTLMSSP\0", 8)) != 0) {
    return std::nullopt;
  }
  return bytes;
}

int ntlmType(const std::string& message) {
  return static_cast<int>(littleEndian(message, 8, 4));
}

// This proxy's challenge (type 2): Unicode, NTLM with extended session security, a domain
// target and its target information.
std::string ntlmChallenge() {
  std::string out("NTLMSSP\0", 8);
  auto put = [&out](uint32_t v, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto utf16 = [](std::string_view ascii) {
    std::string u;
    // Works for ASCII only: each character is followed by a zero byte.
    for (char c : ascii) u += std::string{c, '\0'};
    return u;
  };
  const std::string target = utf16("TEST");
  std::string info;
  for (auto [id, value] : {std::pair{2, utf16("TEST")}, std::pair{1, utf16("PROXY")}}) {
    // An entry is its id and its length in bytes, both as two-byte little-endian numbers, then the
    // value. The values here are short enough for the upper length byte to be zero.
    info += std::string{static_cast<char>(id), '\0', static_cast<char>(value.size()), '\0'} + value;
  }
  info += std::string(4, '\0');  // the list's end
  // The fixed part: 8 bytes of signature, 4 of type, 8 for the target's field, 4 of flags, 8 of
  // challenge, 8 zeros, 8 for the information's field and 8 of version. The target's 8 bytes
  // follow at 56, and the information's 30 at 64.
  const uint32_t headLength = 56;
  put(2, 4);
  // A field is a length, the same length again as the space reserved, and the offset from the
  // start of the message.
  put(uint32_t(target.size()), 2), put(uint32_t(target.size()), 2), put(headLength, 4);
  put(0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00010000 | 0x00080000 | 0x00800000, 4);
  out += "\x01\x23\x45\x67\x89\xab\xcd\xef";  // the server challenge
  out += std::string(8, '\0');
  put(uint32_t(info.size()), 2), put(uint32_t(info.size()), 2),
      put(headLength + uint32_t(target.size()), 4);
  out += std::string(8, '\0');  // version
  return encodeBase64(out + target + info);
}

// Whether message is a well-formed authenticate message (type 3) for user: every field
// within the message, an NT response at least as long as NTLMv1's, and the user's name.
bool ntlmAuthenticates(const std::string& message, const std::string& user) {
  // The last field read in the loop starts at 44 and takes 8 bytes, so 52 is the least size.
  if (message.size() < 52 || ntlmType(message) != 3) return false;
  std::string name;
  // Visits the fields at 12, 20, 28, 36 and 44, with the length at the start of each and the
  // offset 4 bytes on. The one at 20 is the NT response, of at least 24 bytes, and the one at 36
  // the user's name.
  for (size_t field = 12; field <= 44; field += 8) {
    size_t length = littleEndian(message, field, 2);
    size_t offset = littleEndian(message, field + 4, 4);
    // The offset is checked first, so the subtraction cannot wrap around.
    if (offset > message.size() || length > message.size() - offset) return false;
    if (field == 20 && length < 24) return false;
    if (field == 36) name = message.substr(offset, length);
  }
  // The flags occupy bytes 60 to 63. A shorter message has none to read, and its name is taken as
  // single bytes.
  bool unicode = message.size() >= 64 && (littleEndian(message, 60, 4) & 1) != 0;
  if (unicode) {
    std::string narrow;
    for (size_t i = 0; i + 1 < name.size(); i += 2) narrow += name[i];
    name = narrow;
  }
  return lower(name) == lower(user);
}
}  // namespace

TestProxy::TestProxy() {
  listenFd_ = listenLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestProxy::~TestProxy() {
  stopServing(stopping_, listenFd_, mu_, openFds_, acceptor_, workers_);
}

std::string TestProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Kept in lower case, as serve() lowers the requested host before it looks here.
void TestProxy::alias(const std::string& name) {
  std::lock_guard lock(mu_);
  aliases_.push_back(lower(name));
}

void TestProxy::requireBasic(const std::string& credentials, std::vector<std::string> challenges) {
  std::lock_guard lock(mu_);
  // Stored as the exact header value to expect, so serve() only has to compare strings. The
  // challenges are sent in the given order, one header line for each.
  credentials_ = "Basic " + encodeBase64(credentials);
  challenges_ = std::move(challenges);
}

void TestProxy::requireDigest(const std::string& user, const std::string& password) {
  std::lock_guard lock(mu_);
  digestUser_ = user;
  digestPassword_ = password;
}

void TestProxy::requireNtlm(const std::string& user) {
  std::lock_guard lock(mu_);
  ntlmUser_ = user;
}

void TestProxy::refuseWith(int status, const std::string& reason) {
  std::lock_guard lock(mu_);
  // Zero means no refusal. A refusal is sent after any Digest or NTLM sign-in but ahead of the
  // check for Basic credentials.
  refuseStatus_ = status;
  refuseReason_ = reason;
}

void TestProxy::interimFirst(std::vector<std::string> heads) {
  std::lock_guard lock(mu_);
  // Sent as they are ahead of the 200 that answers a CONNECT, so each needs its own line ends and
  // blank line. Other requests do not get them.
  interim_ = std::move(heads);
}

std::vector<TestProxy::Seen> TestProxy::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

void TestProxy::acceptLoop() {
  acceptEach(stopping_, listenFd_, mu_, openFds_, workers_, [this](int fd, int) { serve(fd); });
}

// A SOCKS5 conversation without authentication (RFC 1928), received starts with its greeting:
// the CONNECT's target as "host:port" once the reply may go, or nothing when it is broken.
std::optional<std::string> socks5Target(int fd, std::string& received) {
  // Waits until at least n bytes are there. What arrives beyond them stays in received for the
  // next step.
  auto need = [&](size_t n) {
    char buf[512];
    while (received.size() < n) {
      ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return false;
      received.append(buf, static_cast<size_t>(got));
    }
    return true;
  };
  auto byte = [&](size_t at) { return static_cast<unsigned char>(received[at]); };
  // The greeting is a version, a count and that many methods: 05 01 00 is three bytes. The count
  // may be read only after the first two have come.
  if (!need(2) || !need(2 + byte(1))) return std::nullopt;
  received.erase(0, 2 + byte(1));
  // Answers version 5 and no authentication. Five bytes of the request are enough to tell the
  // address type and the length of a name.
  if (!sendAll(fd, std::string("\x05\x00", 2)) || !need(5)) return std::nullopt;
  if (byte(0) != 5 || byte(1) != 1) return std::nullopt;  // CONNECT only
  // Four bytes precede the address and two of port follow it: 10 in all for IPv4, and 7 plus the
  // length for a name with its length byte. For the name "db" that is 9 bytes, with the port at 7.
  std::string host;
  size_t portAt = 0;
  if (byte(3) == 1 && need(10)) {  // IPv4
    host = std::to_string(byte(4)) + "." + std::to_string(byte(5)) + "." + std::to_string(byte(6)) +
           "." + std::to_string(byte(7));
    portAt = 8;
  } else if (byte(3) == 3 && need(7 + byte(4))) {  // a name, for the proxy to resolve
    host = received.substr(5, byte(4));
    portAt = 5 + byte(4);
  } else {
    return std::nullopt;
  }
  // The port has its high byte first: 01 bb is 443.
  int port = byte(portAt) << 8 | byte(portAt + 1);
  // What is left was sent ahead by the client, and serveSocks5 passes it on before it relays.
  received.erase(0, portAt + 2);
  return host + ":" + std::to_string(port);
}

// Handles one client connection. A request whose Digest or NTLM sign-in is unfinished is
// challenged and the loop reads the next one from the same connection. Other requests are answered
// or relayed once, and the connection is closed.
void TestProxy::serve(int fd) {
  auto answer = [fd](const std::string& status, const std::string& headers = "") {
    sendAll(fd, "HTTP/1.1 " + status + "\r\n" + headers +
                    "Content-Length: 0\r\nConnection: close\r\n\r\n");
  };
  // A challenge of a sign-in that goes on over the same connection.
  auto challenge = [fd](const std::string& value) {
    return sendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " +
                           value + "\r\nContent-Length: 0\r\n\r\n");
  };
  std::string data;
  char buf[65536];
  bool ntlmChallenged = false;  // this connection had the challenge of an NTLM exchange
  // A SOCKS5 greeting starts with 5, while an HTTP method starts with a letter. The byte is only
  // peeked at, so socks5Target still finds it. serveSocks5 closes fd itself, hence the return.
  if (recv(fd, buf, 1, MSG_PEEK) == 1 && buf[0] == 5) {
    serveSocks5(fd, data);
    return;
  }
  for (;;) {
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    // The break above leaves only the inner loop. headEnd is then still npos, which ends the
    // connection here.
    if (headEnd == std::string::npos) break;
    // Keeps the line end of the last header, so the loop over the lines finds an end for each of
    // them.
    std::string head = data.substr(0, headEnd + 2);
    std::string rest = data.substr(headEnd + 4);
    std::string method, target, version;
    std::istringstream(head.substr(0, head.find("\r\n"))) >> method >> target >> version;
    // The head's fields, less the proxy's own, for what is forwarded.
    std::string fields, authorization;
    size_t bodyLength = 0;
    for (size_t at = head.find("\r\n") + 2; at < head.size();) {
      size_t end = head.find("\r\n", at);
      std::string line = head.substr(at, end - at);
      at = end + 2;
      std::string name = lower(line.substr(0, line.find(':')));
      std::string value = line.substr(std::min(line.size(), line.find(':') + 1));
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      if (name == "proxy-authorization") authorization = value;
      if (name == "content-length") bodyLength = std::strtoul(value.c_str(), nullptr, 10);
      // These concern only the link between client and proxy. A forwarded request gets a
      // Connection: close of its own instead.
      if (name == "proxy-authorization" || name == "proxy-connection" || name == "connection") {
        continue;
      }
      fields += line + "\r\n";
    }
    // The settings are copied together, so one request is judged by one consistent set. The lock
    // is given up before any network traffic, which would otherwise hold up other connections and
    // the test.
    std::unique_lock lock(mu_);
    // Recorded before the outcome is known, so challenged and refused requests show up in seen()
    // as well.
    seen_.push_back({method, target, authorization});
    auto aliases = aliases_;
    auto credentials = credentials_;
    auto challenges = challenges_;
    auto digestUser = digestUser_, digestPassword = digestPassword_, ntlmUser = ntlmUser_;
    int refuseStatus = refuseStatus_;
    std::string refuseReason = refuseReason_;
    std::string interim;
    for (const auto& h : interim_) interim += h;
    lock.unlock();

    // A sign-in still under way: the request's body goes, the next request follows.
    bool signedIn = true;
    if (!digestUser.empty() &&
        !digestAccepts(authorization, method, target, digestUser, digestPassword)) {
      signedIn = false;
      if (!challenge("Digest realm=\"" + std::string(kDigestRealm) + "\", nonce=\"" + kDigestNonce +
                     "\", qop=\"auth\", algorithm=MD5")) {
        break;
      }
    } else if (!ntlmUser.empty()) {
      // NTLM needs one connection throughout: a request without a message gets a bare NTLM
      // challenge, a type 1 gets the type 2 message, and a type 3 counts only directly after that.
      // On a fresh connection a type 3 is turned down.
      auto message = ntlmMessage(authorization);
      int type = message ? ntlmType(*message) : 0;
      signedIn = type == 3 && ntlmChallenged && ntlmAuthenticates(*message, ntlmUser);
      ntlmChallenged = !signedIn && type == 1;
      if (!signedIn && !challenge(ntlmChallenged ? "NTLM " + ntlmChallenge() : "NTLM")) break;
    }
    if (!signedIn) {
      // The body has to be taken off the stream, or it would be parsed as the next request's head.
      // With a bodyLength of 5 and 8 bytes in rest, the last 3 begin the next head.
      while (rest.size() < bodyLength) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        rest.append(buf, static_cast<size_t>(n));
      }
      if (rest.size() < bodyLength) break;
      data = rest.substr(bodyLength);
      continue;
    }

    // Where to: "host:port" of a CONNECT, or the authority of an absolute URL.
    std::string authority = target, path;
    bool tunnel = method == "CONNECT";
    if (!tunnel) {
      auto scheme = target.find("://");
      size_t start = scheme == std::string::npos ? 0 : scheme + 3;
      size_t slash = target.find('/', start);
      authority = target.substr(start, slash - start);
      path = slash == std::string::npos ? "/" : target.substr(slash);
      if (authority.find(':') == std::string::npos) authority += ":80";
    }
    // The last colon separates the port, because a bracketed address has colons of its own:
    // [::1]:443 gives ::1 and 443.
    std::string host = lower(authority.substr(0, authority.rfind(':')));
    int port = std::atoi(authority.substr(authority.rfind(':') + 1).c_str());
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Nothing is looked up in DNS: an alias stands for loopback, an IPv4 address for itself, and
    // any other host is unknown and gets a 502.
    bool known = std::find(aliases.begin(), aliases.end(), host) != aliases.end()
                     ? inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr) == 1
                     : inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
    // The order decides what a client sees first: a refusal hides the request for credentials, and
    // that in turn hides an unknown host.
    if (refuseStatus != 0) {
      answer(std::to_string(refuseStatus) + " " + refuseReason);
    } else if (!credentials.empty() && authorization != credentials) {
      std::string fieldsOut;
      for (const auto& c : challenges) fieldsOut += "Proxy-Authenticate: " + c + "\r\n";
      answer("407 Proxy Authentication Required", fieldsOut);
    } else if (!known) {
      answer("502 Bad Gateway");
    } else {
      int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        answer("502 Bad Gateway");
      } else if (tunnel) {
        // rest holds bytes that came along with the CONNECT. They must reach the service before
        // anything relay copies, or the stream would be out of order.
        if (sendAll(fd, interim + "HTTP/1.1 200 Connection established\r\n\r\n") &&
            sendAll(up, rest)) {
          relay(fd, up);
        }
      } else {
        // One request per connection: the service's answer ends it.
        std::string forwarded = method + " " + path + " " + version + "\r\n" + fields +
                                "Connection: close\r\n\r\n" + rest;
        // rest may hold only the start of the body. relay carries the remainder one way and the
        // answer the other.
        if (sendAll(up, forwarded)) relay(fd, up);
      }
      close(up);
    }
    break;
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

void TestProxy::serveSocks5(int fd, std::string& received) {
  auto target = socks5Target(fd, received);
  std::unique_lock lock(mu_);
  // A broken conversation has no target: it is not recorded, gets no reply and goes straight to
  // the close below.
  if (target) seen_.push_back({"SOCKS5", *target, ""});
  auto aliases = aliases_;
  lock.unlock();
  std::string host = target ? lower(target->substr(0, target->rfind(':'))) : "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(
      target ? std::atoi(target->substr(target->rfind(':') + 1).c_str()) : 0));
  bool known = std::find(aliases.begin(), aliases.end(), host) != aliases.end()
                   ? inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr) == 1
                   : inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
  int up = known ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  bool connected = up >= 0 && connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // Succeeded (bound to 0.0.0.0:0), or the host unreachable.
  std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  if (!connected) reply[1] = 4;
  // A failed connection is still answered, and the chain then stops at connected. Bytes the client
  // sent early go to the service before the relay starts.
  if (target && sendAll(fd, reply) && connected && sendAll(up, received)) relay(fd, up);
  if (up >= 0) close(up);
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

DevService::DevService(std::vector<std::string> extraArgs) {
#ifdef DEVSERVICE_BIN
  ProcessOptions opts;
  opts.argv = {DEVSERVICE_BIN, "--listen", "127.0.0.1:0"};
  opts.argv.insert(opts.argv.end(), extraArgs.begin(), extraArgs.end());
  opts.keepStdinOpen = true;
  proc_ = std::make_unique<Process>(opts);
  // Output may arrive in pieces, so the newline shows that the first line, which holds the
  // address, is complete. If this throws, proc_ is already built and its destructor ends the
  // child.
  if (!proc_->waitForOut("\n", 20s)) throw std::runtime_error("devservice did not start");
  std::string out = proc_->out();
  url_ = out.substr(0, out.find('\n'));
#else
  (void)extraArgs;
  throw std::runtime_error("devservice is not built");
#endif
}

DevService::~DevService() {
  if (proc_) {
    // SIGTERM lets the service end by itself. If it has not done so within the limit, wait() kills
    // its process group.
    proc_->signal(SIGTERM);
    proc_->wait(10s);
  }
}

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  // The context supplies the certificates from which "hash" and "keyid" are worked out, so the
  // public key must already be set when this is called. value uses OpenSSL's configuration syntax,
  // as in "critical,CA:TRUE".
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (!ext) throw std::runtime_error("test certificate: bad extension " + value);
  // The certificate takes a copy, at the end of its list, so the extension is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuerKey as issuer (itself when issuer is null).
Cert makeCert(EVP_PKEY* key, const std::string& commonName, const std::string& altNames,
              X509* issuer, EVP_PKEY* issuerKey, std::chrono::hours notBefore,
              std::chrono::hours notAfter) {
  Cert cert(X509_new(), X509_free);
  X509* x = cert.get();
  // Versions are counted from zero: 2 is X.509 version 3, the one that has extensions.
  X509_set_version(x, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, since a DER integer that begins with it set needs an extra zero byte in
  // front.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // The times are seconds from now: -1h gives -3600, a certificate valid since an hour ago.
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(notBefore.count() * 3600));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(notAfter.count() * 3600));
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be complete before it is
  // copied to the issuer's.
  X509* signer = issuer ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  addExtension(x, signer, NID_subject_key_identifier, "hash");
  if (issuer) addExtension(x, signer, NID_authority_key_identifier, "keyid");
  // Empty altNames ask for an authority, which may sign other certificates. Otherwise the result
  // is a server certificate, which may not.
  if (altNames.empty()) {
    addExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(x, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(x, signer, NID_ext_key_usage, "serverAuth");
    addExtension(x, signer, NID_subject_alt_name, altNames);
  }
  // Comes last because the signature covers everything set above. X509_sign returns the
  // signature's size, or 0 when it fails.
  if (X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) == 0) {
    throw std::runtime_error("test certificate: cannot sign");
  }
  return cert;
}

void writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  BIO* out = BIO_new_file(path.c_str(), "w");
  if (!out) throw std::runtime_error("cannot write " + path);
  // Writes the certificate when one is given, else the key, which goes out unencrypted as no
  // cipher is passed. The outcome is kept until the file is closed, so a failure does not leave it
  // open.
  bool ok = cert ? PEM_write_bio_X509(out, cert) == 1
                 : PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  BIO_free(out);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace

TestPKI::TestPKI(const std::string& dir) : dir_(dir), caFile_(dir + "/ca.pem") {
  authority("ca");
}

const TestPKI::Authority& TestPKI::signer(const std::string& name) const {
  // An empty name stands for "ca". An authority has to be made before anything it is to sign, or
  // this throws.
  auto it = authorities_.find(name.empty() ? "ca" : name);
  if (it == authorities_.end()) throw std::runtime_error("no test authority " + name);
  return it->second;
}

void TestPKI::authority(const std::string& name, const std::string& issuer) {
  // No issuer means self-signed here, whereas in issue() an empty issuer means "ca".
  const Authority* by = issuer.empty() ? nullptr : &signer(issuer);
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Cert cert = makeCert(key.get(), name == "ca" ? "qz test authority" : name, "",
                       by ? static_cast<X509*>(by->cert.get()) : nullptr,
                       by ? static_cast<EVP_PKEY*>(by->key.get()) : nullptr, -1h, 24h);
  writePEM(this->cert(name), cert.get(), nullptr);
  writePEM(this->key(name), nullptr, key.get());
  // The objects stay in memory to sign later certificates. release() gives up ownership to the
  // shared pointers, which carry the matching free function because a void pointer cannot know its
  // type.
  authorities_[name] = Authority{std::shared_ptr<void>(key.release(), EVP_PKEY_free),
                                 std::shared_ptr<void>(cert.release(), X509_free)};
}

ServerCert TestPKI::issue(const std::string& name, const std::vector<std::string>& hosts,
                          bool selfSigned, std::chrono::hours notBefore,
                          std::chrono::hours notAfter, const std::string& issuer) {
  std::string altNames;
  for (const auto& h : hosts) {
    bool ip = !h.empty() &&
              (std::isdigit(static_cast<unsigned char>(h[0])) || h.find(':') != std::string::npos);
    altNames += (altNames.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + h;
  }
  const Authority* by = selfSigned ? nullptr : &signer(issuer);
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Cert cert = makeCert(key.get(), hosts.empty() ? name : hosts[0], altNames,
                       by ? static_cast<X509*>(by->cert.get()) : nullptr,
                       by ? static_cast<EVP_PKEY*>(by->key.get()) : nullptr, notBefore, notAfter);
  ServerCert files{this->cert(name), this->key(name)};
  writePEM(files.certFile, cert.get(), nullptr);
  writePEM(files.keyFile, nullptr, key.get());
  return files;
}

// The certificates are joined in the order given, which for a TLS server is its own first and then
// the issuers. The names leaf and mid give the file chain-leaf-mid.pem.
std::string TestPKI::chain(const std::vector<std::string>& names) const {
  std::string all, file = dir_ + "/chain";
  for (const auto& n : names) {
    all += readFileOr(cert(n));
    file += "-" + n;
  }
  writeFile(file + ".pem", all);
  return file + ".pem";
}

void trustInWindowsStore(const std::map<std::string, std::optional<std::string>>& env,
                         const std::string& caFile) {
  if (!underWine()) return;
  const std::string& exe = qzBin();
  ProcessOptions o;
  o.argv = {exe.substr(0, exe.find_last_of('/') + 1) + "certstore.exe", "ROOT", hostPath(caFile)};
  // The certificate store belongs to the Wine prefix, so env must name the same prefix as the one
  // the program under test will run with.
  o.env = env;
  auto r = run(o, 60s);
  if (r.exitCode != 0) throw std::runtime_error("certstore.exe failed: " + r.out + r.err);
}

// Binding to port 0 makes the kernel choose, and getsockname tells which port it was. The number
// is free only until some process binds it.
int unusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);  // nothing listens: connecting is refused
  return ntohs(addr.sin_port);
}

void appendServerFrameHeader(std::string& out, int opcode, uint64_t length, bool fin, int flags) {
  // The first byte joins the final-fragment bit, flags and opcode, so flags must already be in
  // their bit positions: a final frame with opcode 1 and no flags gives 0x81.
  out += static_cast<char>((fin ? 0x80 : 0) | flags | opcode);
  int extra = 0;
  // Lengths below 126 fit in the second byte. 126 announces two further bytes and 127 eight. The
  // top bit stays clear because a server's frames are not masked.
  if (length < 126) {
    out += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    out += static_cast<char>(126);
    extra = 2;
  } else {
    out += static_cast<char>(127);
    extra = 8;
  }
  // High byte first: a length of 300 is written as 7e 01 2c.
  for (int i = extra - 1; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
}

}  // namespace qz::testing
