// A stand-in daemon for speed runs without the real one: answers every RequestPhase frame on the
// given WAF socket at once with one fixed action (ENGINE_OFF by default) and discards whatever
// follows (a LogPhase) until the peer closes. One thread, epoll, so that its own cost stays far
// below the module's. Runs until SIGINT or SIGTERM.
//   vigil_fake_wafd <socket-path> [action-number]
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "tests/nginx/harness.h"

namespace {

struct Conn {
  std::string in;
  bool answered = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <socket-path> [action-number]\n", argv[0]);
    return 2;
  }
  nginxtest::Reply reply;
  reply.action = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::string answer = nginxtest::EncodeResponse(reply);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);

  unlink(argv[1]);
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", argv[1]);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  chmod(argv[1], 0666);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  ev.data.fd = sfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, sfd, &ev);
  std::printf("fake daemon on %s answering action %d\n", argv[1], reply.action);
  std::fflush(stdout);

  std::unordered_map<int, Conn> conns;
  epoll_event events[256];
  char buf[65536];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      if (fd == sfd) {
        unlink(argv[1]);
        return 0;
      }
      if (fd == lfd) {
        int c;
        while ((c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          conns[c];
        }
        continue;
      }
      Conn& conn = conns[fd];
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) {
        close(fd);
        conns.erase(fd);
        continue;
      }
      if (conn.answered) continue;  // the LogPhase: discarded
      conn.in.append(buf, static_cast<size_t>(r));
      if (conn.in.size() >= 5) {
        uint32_t len = (uint32_t(uint8_t(conn.in[1])) << 24) |
                       (uint32_t(uint8_t(conn.in[2])) << 16) |
                       (uint32_t(uint8_t(conn.in[3])) << 8) | uint32_t(uint8_t(conn.in[4]));
        if (conn.in.size() >= 5 + size_t(len)) {
          (void)!write(fd, answer.data(), answer.size());
          conn.answered = true;
          conn.in.clear();
        }
      }
    }
  }
}
