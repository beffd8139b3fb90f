// An SMTP listener on loopback that accepts every message and prints it to
// its standard output, so that a benchmark can register and verify its
// owner account (the registration mails a verification code and fails when
// no mail server takes it) without the test servers. Plain text, no
// authentication: start the server with an empty SMTP_LOGIN and
// SMTP_HOST=127.0.0.1.
// Usage: bench_mail_sink PORT; PORT 0 picks a free port, and the port bound
// is printed as "listening on PORT". It runs until it is killed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool sendLine(int fd, const char* line) {
  size_t n = std::strlen(line);
  return ::send(fd, line, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// One conversation: every command is accepted; after DATA the lines up to
// the lone dot are the message, and are dropped.
void converse(int fd) {
  std::string buf;
  bool inData = false;
  if (!sendLine(fd, "220 sink ESMTP\r\n")) return;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
    size_t eol;
    while ((eol = buf.find("\r\n")) != std::string::npos) {
      std::string line = buf.substr(0, eol);
      buf.erase(0, eol + 2);
      if (inData) {
        if (line == ".") {
          inData = false;
          std::fflush(stdout);
          if (!sendLine(fd, "250 queued\r\n")) return;
        } else {
          std::printf("%s\n", line.c_str());
        }
        continue;
      }
      std::string verb = line.substr(0, 4);
      for (auto& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      bool ok = true;
      if (verb == "EHLO") {
        ok = sendLine(fd, "250-sink\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n");
      } else if (verb == "DATA") {
        inData = true;
        ok = sendLine(fd, "354 go ahead\r\n");
      } else if (verb == "QUIT") {
        sendLine(fd, "221 bye\r\n");
        return;
      } else {
        ok = sendLine(fd, "250 ok\r\n");
      }
      if (!ok) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 64) != 0) {
    std::perror("bind");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("listening on %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd] {
      converse(fd);
      ::close(fd);
    }).detach();
  }
}
