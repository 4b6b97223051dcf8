#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/error.h"

// A small client for the Sentry error-reporting protocol, shared by the daemon and the
// certificate cache builder: DSN parsing, event identifiers and stack frames, and a transport
// that posts queued events from one sender thread so that no caller waits on the network.
namespace vigil::sentry {

// Where events go: the store URL and the public key for the auth header, derived from a DSN
// ("https://<key>@host[:port]/<project>").
struct Endpoint {
  std::string store_url;
  std::string public_key;
};
Result<Endpoint> ParseDsn(std::string_view dsn);

// 32 random lower-case hex digits.
std::string NewEventId();
// Seconds since the epoch with a fraction, as events carry them.
double Timestamp(std::chrono::system_clock::time_point t);
// The calling thread's stack as event frames, outermost first, leaving out `skip` innermost
// frames (this function itself is always left out).
nlohmann::json StackFrames(int skip = 0);

// Posts event bodies to one endpoint. A full queue drops its oldest event.
class Transport {
 public:
  // `client` names the sender in the auth header ("kelvara-vigild/1").
  Transport(Endpoint endpoint, std::string client);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  void SetEndpoint(Endpoint endpoint);
  void Send(std::string body);
  // Waits until every queued event has been posted or `limit` passed; true when all went out.
  bool Flush(std::chrono::milliseconds limit);

 private:
  void Loop(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_;
  int in_flight_ = 0;
  Endpoint endpoint_;
  std::string client_;
  std::jthread sender_;
};

}  // namespace vigil::sentry
