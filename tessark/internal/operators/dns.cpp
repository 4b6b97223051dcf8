/*
 * Looks a name up in two steps through c-ares: an address query first, then, if it finds an
 * address, a TXT query for the accompanying text. Each query reports through a callback that fills
 * a LookupState, while RunUntil polls the channel's sockets until the matching done flag is set.
 * Both steps share one deadline, and destroying the channel ends the lookup before its state goes
 * out of scope.
 */
#include "tessark/internal/operators/dns.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

namespace tessark::operators {
namespace {

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct LookupState {
  bool addr_done = false;
  bool addr_ok = false;
  bool txt_done = false;
  bool txt_ok = false;
  bool has_txt = false;
  std::string txt;
  // An exception met in a callback: the library is C, so it is thrown once the lookup is over.
  std::exception_ptr failure;
};

// The done flag is set on failure too, otherwise the loop would wait for the deadline. Success
// without any address node does not count as found.
void OnAddrInfo(void* arg, int status, int, struct ares_addrinfo* res) noexcept {
  auto* st = static_cast<LookupState*>(arg);
  st->addr_done = true;
  st->addr_ok = status == ARES_SUCCESS && res != nullptr && res->nodes != nullptr;
  if (res != nullptr) ares_freeaddrinfo(res);
}

void OnTxt(void* arg, int status, int, unsigned char* abuf, int alen) noexcept {
  auto* st = static_cast<LookupState*>(arg);
  st->txt_done = true;
  if (status != ARES_SUCCESS) return;
  struct ares_txt_reply* reply = nullptr;
  if (ares_parse_txt_reply(abuf, alen, &reply) != ARES_SUCCESS) return;
  st->txt_ok = true;
  if (reply != nullptr) {
    st->has_txt = true;
    try {
      // Copies only the first entry of the reply list, by explicit length, so embedded NUL bytes
      // survive.
      st->txt.assign(reinterpret_cast<const char*>(reply->txt), reply->length);
    } catch (...) {
      st->failure = std::current_exception();
    }
    ares_free_data(reply);
  }
}

// Runs the channel's event loop until `done` holds or the deadline passes.
bool RunUntil(ares_channel channel, const bool& done,
              std::chrono::steady_clock::time_point deadline) {
  // The flag is a reference because callbacks change it from inside the library calls, possibly
  // before the loop is first entered.
  while (!done) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    int n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev == 0) continue;
      fds[n++] = pollfd{socks[i], ev, 0};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    timeval max_tv{static_cast<time_t>(left.count() / 1000),
                   static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    timeval tv{};
    // Picks the sooner of the remaining time and the next query timeout; the result may point to
    // either timeval, so both must outlive its use.
    timeval* t = ares_timeout(channel, &max_tv, &tv);
    // The division rounds down, so 0.4 ms would become a zero wait and spin; adding one gives 1
    // ms, at the price of possibly waking just after the deadline.
    int wait_ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000) + 1;
    int ready = poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (int i = 0; i < n; ++i) {
      // Errors and hang-ups are passed on as readable, so that the library reads the socket and
      // notices the failure.
      ares_socket_t r =
          (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
  }
  return true;
}

class CaresResolver final : public Resolver {
 public:
  explicit CaresResolver(std::string servers) : servers_(std::move(servers)) { InitLibrary(); }

  RblAnswer Lookup(std::string_view name,
                   std::chrono::steady_clock::time_point deadline) const override {
    // One channel per lookup: c-ares channels serve one thread, and lookups are rare enough
    // that reading the resolver configuration each time costs nothing that matters.
    ares_options opts{};
    int mask = 0;
    char lookups[] = "b";
    // With explicit servers, only DNS is consulted, not the hosts file, and the name is queried
    // without appending search domains. Otherwise the system configuration applies.
    if (!servers_.empty()) {
      opts.lookups = lookups;
      opts.flags = ARES_FLAG_NOSEARCH;
      mask |= ARES_OPT_LOOKUPS | ARES_OPT_FLAGS;
    }
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &opts, mask) != ARES_SUCCESS) return {};
    if (!servers_.empty() &&
        ares_set_servers_ports_csv(channel, servers_.c_str()) != ARES_SUCCESS) {
      ares_destroy(channel);
      return {};
    }
    // The C calls need a NUL-terminated name, which a string_view does not guarantee.
    std::string host(name);
    LookupState st;
    RblAnswer answer;
    ares_addrinfo_hints hints{};
    // Either an IPv4 or an IPv6 address is enough.
    hints.ai_family = AF_UNSPEC;
    ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, OnAddrInfo, &st);
    if (!RunUntil(channel, st.addr_done, deadline)) {
      answer.kind = RblAnswer::Kind::kTimedOut;
    } else if (st.addr_ok) {
      ares_query(channel, host.c_str(), ns_c_in, ns_t_txt, OnTxt, &st);
      if (!RunUntil(channel, st.txt_done, deadline)) {
        answer.kind = RblAnswer::Kind::kTimedOut;
      } else if (st.txt_ok) {
        // Reached only when an address was found and the TXT reply parsed; a failed query leaves
        // the answer as default-constructed.
        answer.kind = RblAnswer::Kind::kListed;
        answer.has_txt = st.has_txt;
        answer.txt = std::move(st.txt);
      }
    }
    // Cancels whatever is still pending; the callbacks run now, while `st` is alive.
    ares_destroy(channel);
    // Rethrown only after the channel is destroyed, so the exception neither crosses C frames nor
    // leaks the channel.
    if (st.failure) std::rethrow_exception(st.failure);
    return answer;
  }

 private:
  std::string servers_;
};

}  // namespace

std::shared_ptr<const Resolver> NewCaresResolver(std::string servers) {
  return std::make_shared<CaresResolver>(std::move(servers));
}

}  // namespace tessark::operators
