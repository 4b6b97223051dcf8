/*
 * Gives operator tests the two things they need from outside: a transaction to run against and a
 * name server with fixed answers. A test passes a FakeState to the operator and reads `captures`
 * afterwards. FakeDns binds a free loopback port, answers from its own thread for as long as it
 * lives, and hands out its address through Server(). The two classes share nothing, so a test may
 * use either one alone.
 */
#pragma once

// Test doubles shared by the operator tests: a transaction state and a DNS server on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "tessark/collection.h"
#include "tessark/plugin.h"
#include "tessark/transaction_variables.h"

namespace tessark::operators::testing {

using namespace std::chrono_literals;

// Just enough of a transaction for operators: the variables, and captures recorded while the
// rule captures.
class FakeState final : public TransactionState {
 public:
  explicit FakeState(bool capturing = false) : vars_(nullptr), capturing_(capturing) {}

  void CaptureField(int index, std::string_view value) override {
    // The view is copied, since it may not outlive the call; a second value for the same index
    // replaces the first.
    if (capturing_) captures[index] = std::string(value);
  }
  bool Capturing() const override { return capturing_; }
  collection::Collection* Collection(RuleVariable v) override { return vars_.Lookup(v); }
  const debuglog::Logger& DebugLogger() const override { return logger_; }
  std::string_view ID() const override { return "test"; }
  void Interrupt(const Interruption&) override {}
  RulePhase LastPhase() const override { return RulePhase{}; }
  TransactionVariables& Variables() override { return vars_; }
  // There is no control object to refer to, so a call ends the test process.
  TransactionControl& Control() override { std::abort(); }

  std::map<int, std::string> captures;

 private:
  TransactionVariables vars_;
  debuglog::Logger logger_;
  bool capturing_;
};

// A UDP DNS server on 127.0.0.1 that answers by the query's first label:
//   "listed"  -> A 127.0.0.2 and TXT "spam source";
//   "notxt"   -> A 127.0.0.2, TXT lookups fail (NXDOMAIN);
//   "slow"    -> as "listed", but only after `delay`;
//   "longtxt" -> A 127.0.0.2 and TXT kLongTxt;
//   anything else -> NXDOMAIN.
class FakeDns {
 public:
  static constexpr std::string_view kLongTxt =
      "listed for sending spam through open relays; see the list's site for the removal form";

  explicit FakeDns(std::chrono::milliseconds delay = 0ms) : delay_(delay) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which lets the kernel pick a free one; getsockname() then tells
    // which.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The 50 ms timeout makes Serve() look at stop_ again when no query comes; without it the join
    // in the destructor could block for good.
    timeval tv{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDns() {
    stop_ = true;
    // The socket is closed after the join, because Serve() may still be using it until then.
    thread_.join();
    close(fd_);
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_; }

 private:
  void Serve() {
    unsigned char q[512];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // A DNS header has 12 bytes. The test also skips the -1 of a timeout, so queries_ counts
      // only datagrams of at least that size.
      if (n < 12) continue;
      ++queries_;
      // Question: labels, then type and class.
      size_t p = 12;
      std::string first;
      while (p < static_cast<size_t>(n) && q[p] != 0) {
        if (first.empty()) first.assign(reinterpret_cast<char*>(q + p + 1), q[p]);
        p += q[p] + 1;
      }
      // p stands on the zero byte that ends the name; 5 bytes cover it, the type and the class.
      // For "listed.x" p is 12 + 7 + 2 = 21 and qend is 26.
      size_t qend = p + 5;
      if (qend > static_cast<size_t>(n)) continue;
      int qtype = q[p + 1] << 8 | q[p + 2];
      // Copying header and question keeps the query's ID. Whatever followed the question is left
      // out, so the record counts are zeroed below.
      std::string r(reinterpret_cast<char*>(q), qend);
      r[2] = static_cast<char>(0x81);
      r[3] = static_cast<char>(0x80);
      r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
      bool known = first == "listed" || first == "slow" || first == "notxt" || first == "longtxt";
      // Appends one record: a pointer to offset 12, where the question's name begins, then type,
      // class IN, a TTL of 60 seconds, the data length and the data.
      auto answer = [&](int type, std::string rdata) {
        r[7] = 1;
        r += std::string("\xc0\x0c", 2);
        r += static_cast<char>(0);
        r += static_cast<char>(type);
        r += std::string("\x00\x01\x00\x00\x00\x3c", 6);
        r += static_cast<char>(rdata.size() >> 8);
        r += static_cast<char>(rdata.size() & 0xff);
        r += rdata;
      };
      if (!known || (first == "notxt" && qtype == 16)) {
        r[3] = static_cast<char>(0x83);  // NXDOMAIN
      } else if (qtype == 1) {
        answer(1, std::string("\x7f\x00\x00\x02", 4));
      } else if (qtype == 16 && first == "longtxt") {
        // TXT data is a length byte followed by the text.
        answer(16, static_cast<char>(kLongTxt.size()) + std::string(kLongTxt));
      } else if (qtype == 16) {
        answer(16, std::string("\x0bspam source"));
      }  // AAAA: no data
      // The sleep holds up later queries too, as one thread answers them in turn.
      if (first == "slow") std::this_thread::sleep_for(delay_);
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace tessark::operators::testing
