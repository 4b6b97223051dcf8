#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"

// Asks the kernel about ipsets over netfilter netlink: membership tests on a pool of sockets that
// repairs itself, one-shot tests, and listings of a set's members with a short-lived cache.
namespace vigil::netlink {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Settings of one client; the verdict service derives them from its configuration.
struct Config {
  int Workers = 0;                          // pooled sockets; below 1 means twice the processors
  std::chrono::nanoseconds CacheTTL{};      // lifetime of a cached listing
  std::chrono::nanoseconds BatchTimeout{};  // only bounds Stop
  uint32_t TimesToLive = 0;                 // uses per pooled socket; 0 means 100
};

// One netlink message of a reply.
struct Message {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  uint32_t pid = 0;
  std::vector<uint8_t> payload;  // everything after the 16-byte header
};

// The cancellation scope of a client: Stop() ends every wait derived from it.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  void Cancel();
  bool Canceled() const { return canceled_.load(std::memory_order_acquire); }
  // An eventfd that becomes readable once Cancel() ran; for poll().
  int fd() const { return fd_; }
  // Waits until the time or cancellation; false when cancelled.
  bool SleepUntil(Clock::time_point t);

 private:
  std::atomic<bool> canceled_{false};
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
};

// One socket that exchanges requests with the kernel.
class Requester {
 public:
  virtual ~Requester() = default;
  // Sends the message (its sequence field is filled in here) and reads the answer: the first
  // message of one datagram, or with `dump` every message until the dump ends.
  virtual Result<std::vector<Message>> Request(std::vector<uint8_t>& msg, bool dump,
                                               Deadline deadline, const Scope& scope) = 0;
  // Closes the socket; a second call does nothing.
  virtual void Close() = 0;
};

// Makes the socket for a pool slot (-1 for one-shot sockets).
using RequesterFactory = std::function<Result<std::unique_ptr<Requester>>(int slot)>;

// The production socket maker: netfilter netlink, non-blocking, close-on-exec.
Result<std::unique_ptr<Requester>> NewNetlinkRequester(int slot);

// Message builders, exposed for tests and fuzzing.
std::vector<uint8_t> BuildTestRequest(std::string_view set_name, std::span<const uint8_t> addr);
std::vector<uint8_t> BuildListRequest(std::string_view set_name);
// Reads the answer to a test: member, not a member (IpSetError) or a system error.
Result<bool> ParseTestResult(const Message& m);
// Reads the members out of the messages of a listing.
Result<std::vector<std::string>> ParseListResult(const std::vector<Message>& msgs);
// Splits a datagram into netlink messages; false when a header is malformed.
bool SplitMessages(std::span<const uint8_t> data, std::vector<Message>& out);

// The text of an ipset error code.
std::string IpSetErrorText(int32_t code);
// The error for a negated kernel code: a system error below 4096, else an IpSetError.
Error KernelCodeError(int32_t code);
// The ipset code of an IpSetError (0 when the error is not one).
int32_t IpSetCode(const Error& e);

// The operations the IP-set query agent uses; fakes replace the client in tests.
class IClient {
 public:
  virtual ~IClient() = default;
  virtual Result<std::vector<std::string>> List(const std::string& set_name, Deadline deadline,
                                                bool use_cache) = 0;
  virtual Result<bool> NoPoolTest(const std::string& set_name, std::span<const uint8_t> addr,
                                  Deadline deadline) = 0;
  virtual void Stop() = 0;
  virtual Result<bool> Test(const std::string& set_name, std::span<const uint8_t> addr,
                            Deadline deadline) = 0;
};

// Delay sequence of the repair task: 200 ms, doubling, at most 5 s.
std::chrono::milliseconds NextRetryDelay(std::chrono::milliseconds d);

class Client final : public IClient {
 public:
  ~Client() override;
  Result<std::vector<std::string>> List(const std::string& set_name, Deadline deadline,
                                        bool use_cache) override;
  Result<bool> NoPoolTest(const std::string& set_name, std::span<const uint8_t> addr,
                          Deadline deadline) override;
  void Stop() override;
  Result<bool> Test(const std::string& set_name, std::span<const uint8_t> addr,
                    Deadline deadline) override;

  // Test hooks: the repair task's first delay and the cache's clock.
  void SetRetryBaseForTest(std::chrono::milliseconds d) { retry_base_ = d; }
  void SetClockForTest(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  friend Result<std::unique_ptr<Client>> NewClientWithFactory(Config cfg, RequesterFactory factory);
  struct PooledConn {
    std::unique_ptr<Requester> req;
    int id = 0;
    uint32_t left = 0;
  };
  struct CacheItem {
    std::vector<std::string> data;
    Clock::time_point timestamp;
  };

  Client(Config cfg, RequesterFactory factory);
  Result<PooledConn> GetConnection(Deadline deadline);
  void PutBack(PooledConn c);
  void SpawnRecycle(PooledConn c);
  void Recycle(int id);
  Result<std::unique_ptr<Requester>> RetryNewPooledConn(int id);
  Result<std::vector<Message>> RunOnce(std::vector<uint8_t>& msg, bool dump, Deadline deadline);
  std::optional<std::vector<std::string>> CacheGet(const std::string& name);
  void CachePut(const std::string& name, const std::vector<std::string>& members);

  Config cfg_;
  RequesterFactory factory_;
  Scope scope_;
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::deque<PooledConn> pool_;
  std::atomic<bool> running_{false};
  std::mutex spawn_mu_;
  std::list<std::thread> repairs_;
  std::atomic<int32_t> recycles_in_flight_{0};
  std::chrono::nanoseconds shutdown_timeout_{};
  std::chrono::milliseconds retry_base_{200};
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  std::shared_mutex cache_mu_;
  std::unordered_map<std::string, CacheItem> cache_;
  uint32_t rebuild_counter_ = 0;
};

// Builds a client and fills its pool from the factory.
Result<std::unique_ptr<Client>> NewClientWithFactory(Config cfg, RequesterFactory factory);

}  // namespace vigil::netlink
