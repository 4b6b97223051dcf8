// A stand-in daemon for speed runs and demos without the real one: answers every RequestPhase
// on the given WAF socket with one fixed action (ENGINE_OFF by default) and reads the LogPhase
// that may follow. Runs until SIGINT or SIGTERM.
//   vigil_fake_wafd <socket-path> [action-number]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/nginx/harness.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <socket-path> [action-number]\n", argv[0]);
    return 2;
  }
  int action = argc > 2 ? std::atoi(argv[2]) : 4;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  nginxtest::FakeDaemon daemon(argv[1]);
  daemon.SetRecording(false);
  daemon.SetScript([action](const nginxtest::RequestRecord&) {
    nginxtest::Reply r;
    r.action = action;
    return r;
  });
  std::printf("fake daemon on %s answering action %d\n", argv[1], action);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
