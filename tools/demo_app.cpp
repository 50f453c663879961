// A tiny local web app for the demo: it prints every request it receives and answers
// 200 with a small JSON body. Usage: demo-app PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Returns the headers and the body in one string. If the peer closes or recv fails first, the
// caller gets whatever arrived, possibly nothing.
std::string readRequest(int fd) {
  std::string data;
  char buf[65536];
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
  size_t length = 0;
  for (size_t pos = 0; pos < end;) {
    // Always found while pos < end, since the blank line's own "\r\n" sits at end and closes the
    // last header.
    size_t eol = data.find("\r\n", pos);
    std::string line = data.substr(pos, eol - pos);
    if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
      length = std::strtoul(line.c_str() + 15, nullptr, 10);
    }
    pos = eol + 2;
  }
  // Part of the body may have come with the headers, so the total is what counts: with end at 60
  // and a length of 10, reading stops at 74 bytes.
  while (data.size() < end + 4 + length) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: demo-app PORT\n");
    return 2;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets a restarted demo bind its port while old connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Loopback only: other machines cannot connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    std::perror("demo-app");
    return 1;
  }
  std::printf("demo-app listening on http://localhost:%s\n", argv[1]);
  std::fflush(stdout);
  for (;;) {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    std::string req = readRequest(c);
    size_t eol = req.find("\r\n");
    size_t bodyAt = req.find("\r\n\r\n");
    std::string body = bodyAt == std::string::npos ? "" : req.substr(bodyAt + 4);
    // Without a "\r\n", eol is npos and substr takes the whole request.
    std::printf("  [app] %s  %s\n", req.substr(0, eol).c_str(), body.substr(0, 120).c_str());
    std::fflush(stdout);
    const std::string answer = "{\"received\":true}";
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
    // A client that has already hung up would otherwise raise SIGPIPE and end the process.
    send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    close(c);
  }
}
