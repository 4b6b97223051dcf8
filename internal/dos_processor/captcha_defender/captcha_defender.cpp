/*
 * Counts captcha requests per client address in a sliding time window and sends a JSON alert over
 * a unix socket when an address exceeds MaxCount. IsAttack records the request with AddAndProcess,
 * builds the alert with ComposeJsonAlert, passes it to the send function and at intervals calls
 * CleanupExpired. EventStorage locks itself in each public method, so these must not call one
 * another. IsAttack holds no lock of its own, so the send function and the clock must allow
 * concurrent calls.
 */
#include "internal/dos_processor/captcha_defender/captcha_defender.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

#include "internal/logging/logging.h"
#include "pkg/base/json.h"
#include "pkg/base/text.h"
#include "pkg/unixsock/unixsock.h"

namespace vigil::captcha_defender {

namespace {

constexpr auto kAlertTimeout = std::chrono::seconds(5);
constexpr int64_t kCleanupEvery = 256;
constexpr size_t kShrinkCapacity = 64;

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Defender final : public ICaptchaDefender {
 public:
  Defender(const Config& c, std::shared_ptr<EventStorage> storage, SendAlertFn send,
           std::function<int64_t()> now)
      : cfg_(c), storage_(std::move(storage)), send_(std::move(send)), now_(std::move(now)) {
    if (cfg_.MaxCount <= 0) {
      // A missing CAPTCHA_DOS section gives 0: alerting on every captcha would have the agent
      // block every challenged client.
      logging::LogInfo("captcha flood detection is off (max_count {})", cfg_.MaxCount);
    }
  }

  // True means that the request was counted, even below the limit; passing the limit shows in the
  // alert alone. False means that detection is off, the request is an XMLHttpRequest, or the count
  // is 0, which takes a negative TimeFrame.
  Result<bool> IsAttack(const wraps::WrappedRequest& r) override {
    if (cfg_.MaxCount <= 0) return false;
    const int64_t now = now_();
    if (base::AsciiEqualFold(r.GetHeaderValue("x_requested_with"), "xmlhttprequest")) {
      return false;
    }
    // The window includes its edge: at 1000 with a TimeFrame of 60 the threshold is 940, so a
    // request at 940 still counts and one at 939 does not.
    const int64_t threshold = now - cfg_.TimeFrame;
    const std::string ip(r.GetRealIp());
    const auto [count, exceeded] = storage_->AddAndProcess(ip, now, threshold, cfg_.MaxCount);
    if (count == 0) return false;
    if (exceeded) {
      const std::string alert = ComposeJsonAlert(ip, count, cfg_.TTL, now);
      if (auto st = send_(cfg_.AgentSockPath, alert); !st) {
        return Fail(Error::Wrap("captchaDefender.IsAttack().sendAlert()", st.error()));
      }
    }
    // AddAndProcess prunes only the address it is given, so quiet addresses need this sweep.
    // fetch_add returns the old value; with the 1 added, calls 256, 512 and so on sweep, each on
    // one thread.
    if ((cleanup_counter_.fetch_add(1) + 1) % kCleanupEvery == 0) {
      storage_->CleanupExpired(threshold);
    }
    return true;
  }

 private:
  Config cfg_;
  std::shared_ptr<EventStorage> storage_;
  SendAlertFn send_;
  std::function<int64_t()> now_;
  std::atomic<int64_t> cleanup_counter_{0};
};

}  // namespace

// The seed is drawn once per storage, so bucket order differs between storages. XOR with a fixed
// value keeps different hashes different.
size_t EventStorage::Hash::operator()(const std::string& s) const {
  return std::hash<std::string_view>{}(s) ^ (seed + 0x9e3779b97f4a7c15ULL);
}

EventStorage::EventStorage() : events_(16, Hash{std::random_device{}()}) {}

void EventStorage::Add(const std::string& ip, int64_t t) {
  std::unique_lock l(mu_);
  events_[ip].push_back(t);
}

std::pair<int64_t, bool> EventStorage::AddAndProcess(const std::string& ip, int64_t now,
                                                     int64_t threshold, int64_t max) {
  std::unique_lock l(mu_);
  auto it = events_.try_emplace(ip).first;
  auto& times = it->second;
  times.push_back(now);
  // The whole list is searched, not just its front, because callers read the clock before taking
  // the lock and may store times out of order.
  times.erase(std::remove_if(times.begin(), times.end(), [&](int64_t t) { return t < threshold; }),
              times.end());
  const auto count = static_cast<int64_t>(times.size());
  // With a max of 3 the fourth request in the window gives {4, true}. The entry is then erased, so
  // the next request counts as 1 and one burst does not alert on each request.
  if (count > max) {
    events_.erase(it);
    return {count, true};
  }
  // Gives memory back after a burst: a capacity of 128 shrinks at 31 times (124 < 128) but not at
  // 32.
  if (times.capacity() >= kShrinkCapacity && 4 * times.size() < times.capacity()) {
    times.shrink_to_fit();
  }
  return {count, false};
}

void EventStorage::CleanupExpired(int64_t threshold) {
  std::unique_lock l(mu_);
  size_t removed = 0;
  for (auto it = events_.begin(); it != events_.end();) {
    // The last stored time decides. An address that stays keeps its older times until its next
    // AddAndProcess.
    if (it->second.empty() || it->second.back() < threshold) {
      it = events_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  // Mostly emptied: rebuild the table so that its buckets are given back.
  if (removed > 0 && removed >= events_.size()) {
    // The hash object is passed on to keep the seed. Removing 50 of 100 addresses leads here,
    // removing 40 does not.
    Map fresh(events_.size(), events_.hash_function());
    for (auto& [k, v] : events_) fresh.emplace(k, std::move(v));
    events_.swap(fresh);
  }
}

void EventStorage::Delete(const std::string& ip) {
  std::unique_lock l(mu_);
  events_.erase(ip);
}

// Returns a copy that stays valid after the lock is released; the flag tells an unknown address
// from an empty list.
std::pair<std::vector<int64_t>, bool> EventStorage::TimeEventList(const std::string& ip) const {
  std::shared_lock l(mu_);
  const auto it = events_.find(ip);
  if (it == events_.end()) return {{}, false};
  return {it->second, true};
}

void EventStorage::Update(const std::string& ip, std::vector<int64_t> times) {
  std::unique_lock l(mu_);
  events_[ip] = std::move(times);
}

size_t EventStorage::Size() const {
  std::shared_lock l(mu_);
  return events_.size();
}

std::string ComposeJsonAlert(std::string_view ip, int64_t count, int64_t ttl, int64_t now) {
  std::string out = "{\"method\":\"CAPTCHA_DOS_ALERT\",\"attackers_ip\":";
  base::AppendJsonString(out, ip);
  out += fmt::format(
      ",\"message\":\"Blacklisted for CAPTCHA_DOS_ALERT after {} captcha requests\",\"retries\":{}"
      ",\"ttl\":{},\"expiration\":{},\"timestamp\":{}}}\n",
      count, count, ttl, now + ttl, now);
  return out;
}

Status SendAlert(const std::string& path, std::string_view bytes) {
  // Taken before dialing, so both steps share the 5 seconds: a dial of 2 leaves 3 for the write.
  const auto deadline = unixsock::Clock::now() + kAlertTimeout;
  auto conn = unixsock::Conn::Dial(path, kAlertTimeout);
  if (!conn) {
    return Fail(Error::Wrap("CaptchaDefender.sendAlert() = dialer.Dial() terminated with an error",
                            conn.error()));
  }
  if (auto st = conn->SetWriteDeadline(deadline); !st) {
    return Fail(Error::Wrap("CaptchaDefender.sendAlert() = SetDeadline() terminated with an error",
                            st.error()));
  }
  auto n = conn->WriteOnce(bytes);
  if (!n) return Fail(n.error());
  // There is no second write for the rest, so a partial one counts as a failure.
  if (*n != bytes.size()) {
    return Failf("CaptchaDefender.sendAlert() = Bytes send {}, but instance size is {}", *n,
                 bytes.size());
  }
  return {};
}

std::shared_ptr<ICaptchaDefender> NewCaptchaDefender(const Config& config,
                                                     std::shared_ptr<EventStorage> storage) {
  return NewCaptchaDefenderWith(config, std::move(storage), SendAlert, SystemNow);
}

std::shared_ptr<ICaptchaDefender> NewCaptchaDefenderWith(const Config& config,
                                                         std::shared_ptr<EventStorage> storage,
                                                         SendAlertFn send_alert,
                                                         std::function<int64_t()> now_unix) {
  // Empty arguments get defaults; defenders given the same storage share their counts.
  if (!storage) storage = std::make_shared<EventStorage>();
  if (!send_alert) send_alert = SendAlert;
  if (!now_unix) now_unix = SystemNow;
  return std::make_shared<Defender>(config, std::move(storage), std::move(send_alert),
                                    std::move(now_unix));
}

}  // namespace vigil::captcha_defender
