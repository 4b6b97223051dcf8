/*
 * Collects captcha events in a bounded process-wide queue and posts them as one JSON message, on
 * the ticks of a sender thread or a last time from Stop. Init stores the settings, without which
 * Start does nothing; Start runs Loop on a new thread. A tick empties the queue with TakeAll and
 * hands the batch to SendBatch, which reads the identity record and the token from disk and calls
 * Post. A batch the loop fails to send returns through PushBack. No mutex is held while a send
 * runs.
 */
#include "internal/cnotifier/cnotifier.h"

#include <uuid/uuid.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/logging/logging.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/text.h"
#include "pkg/gojson/gojson.h"
#include "pkg/httpclient/httpclient.h"

namespace vigil::cnotifier {

namespace {

constexpr size_t kMaxQueue = 10000;
constexpr size_t kMaxAnswer = 1 << 20;
constexpr std::string_view kUserId = "0000000000000000000000000000000000000000";

struct Queue {
  std::mutex mu;
  std::deque<CaptchaEvent> events;
};
Queue& TheQueue() {
  static auto* q = new Queue();  // process-wide, never destroyed
  return *q;
}

// mu guards the other three fields. config points to a const object, so a reader copies the
// pointer under mu and uses the settings without it; Init swaps the pointer and leaves a running
// send its older settings.
struct Globals {
  std::mutex mu;
  std::shared_ptr<const CaptchaNotifierConfig> config;
  std::string ca_bundle;
  std::function<int64_t()> now;
};
Globals& G() {
  static auto* g = new Globals();
  return *g;
}

int64_t NowUnix() {
  // The clock is copied and then called after mu is released, so a clock that itself needs this
  // lock does not deadlock.
  std::function<int64_t()> now;
  {
    std::lock_guard l(G().mu);
    now = G().now;
  }
  if (now) return now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<CaptchaEvent> TakeAll() {
  auto& q = TheQueue();
  std::lock_guard l(q.mu);
  std::vector<CaptchaEvent> out(std::make_move_iterator(q.events.begin()),
                                std::make_move_iterator(q.events.end()));
  q.events.clear();
  return out;
}

void PushBack(std::vector<CaptchaEvent> batch) {
  if (batch.empty()) return;
  auto& q = TheQueue();
  std::lock_guard l(q.mu);
  // A batch above the bound fills the queue alone: of 10005 events the first 5 are skipped, and
  // what was queued is dropped. It also keeps the erase below in range, since a batch of at most
  // 10000 cannot ask for more erasures than there are queued events.
  if (batch.size() > kMaxQueue) {
    q.events.clear();
    q.events.insert(q.events.end(), std::make_move_iterator(batch.end() - kMaxQueue),
                    std::make_move_iterator(batch.end()));
    return;
  }
  const size_t total = q.events.size() + batch.size();
  // Room is made at the front, so queued events give way to the returned batch: 9900 queued and
  // 300 returned make 10200, and the first 200 queued ones go.
  if (total > kMaxQueue) {
    q.events.erase(q.events.begin(), q.events.begin() + static_cast<ptrdiff_t>(total - kMaxQueue));
  }
  q.events.insert(q.events.end(), std::make_move_iterator(batch.begin()),
                  std::make_move_iterator(batch.end()));
}

std::string NewUuid() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

std::string EventsText(const std::vector<CaptchaEvent>& batch) {
  std::string out = "[";
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{{CAPTCHA {} {} {} {} captcha}}", batch[i].timestamp, batch[i].ip,
                       batch[i].event, kUserId);
  }
  out += ']';
  return out;
}

// The token file's content without surrounding white space; it becomes a header value, so a
// control character inside refuses the send.
Result<std::string> ReadToken(const std::string& path) {
  auto raw = base::ReadFile(path);
  if (!raw) return raw;
  const std::string_view t = base::TrimSpace(*raw);
  // Read as unsigned char because a signed char would make bytes from 0x80 up negative, and UTF-8
  // text would fail the test against 0x20.
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f) return Fail(Error("the token holds a control character"));
  }
  return std::string(t);
}

Status Post(const CaptchaNotifierConfig& cfg, const std::string& token, const std::string& body) {
  httpclient::Request req;
  {
    std::lock_guard l(G().mu);
    req.ca_file = G().ca_bundle;
  }
  req.url = cfg.KvzApiHostEndpoint;
  req.headers = {{"Content-Type", "application/json"}, {"X-Auth", token}};
  req.body = body;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.ShutdownTimeout);
  // A runaway answer is a failed send.
  req.max_reply = kMaxAnswer;
  auto out = httpclient::Do(req);
  if (!out) return Fail(httpclient::UrlError(req, out.error()));
  const long status = out->status;
  const std::string& answer = out->body;
  if (status != 200) return Failf("unexpected status code: {}", status);
  std::string reply_status;
  const auto doc = gojson::ParseWhole(answer);
  if (!doc) return Failf("malformed response: {}", doc.error());
  if (!doc->is_object()) {
    return Failf("malformed response: json: cannot unmarshal {} into a response", doc->type_name());
  }
  // A reply without a status member leaves reply_status empty, which then fails the comparison
  // with "ok".
  if (const auto it = doc->find("status"); it != doc->end()) {
    if (!it->is_string()) return Fail("malformed response: json: status is not a string");
    reply_status = it->get<std::string>();
  }
  if (reply_status != "ok") return Failf("unexpected response status: {}", reply_status);
  return {};
}

// An empty batch succeeds before the settings or files are looked at, so idle ticks cost no
// request. Both files are read again for each batch, so a replaced token or identity record counts
// from the next send. The batch is left unchanged, which lets Loop put it back on failure.
Status SendBatch(const std::vector<CaptchaEvent>& batch,
                 const std::shared_ptr<const CaptchaNotifierConfig>& cfg) {
  if (batch.empty()) return {};
  if (!cfg) return Fail("captcha notifier is not configured");
  auto identity = base::ReadFile(cfg->LicensePath);
  if (!identity) {
    return Fail(Error::Wrap(fmt::format("failed to read identity record {}", cfg->LicensePath),
                            identity.error()));
  }
  const auto license = gojson::ParseWhole(*identity);
  if (!license) {
    return Failf("failed to decode identity record {}: {}", cfg->LicensePath, license.error());
  }
  if (!license->is_object()) {
    return Failf("failed to decode identity record {}: not a JSON object", cfg->LicensePath);
  }
  std::string server_id;
  // An id that is absent or not a string is no error: server_id is then sent as an empty string.
  if (const auto it = license->find("id"); it != license->end() && it->is_string()) {
    server_id = it->get<std::string>();
  }
  // Drawn on each call, so a batch that is sent again carries a new id.
  const std::string message_id = NewUuid();
  // Forwarded as Go writes the decoded map: members sorted at every level.
  std::string body = "{\"license\":" + gojson::EncodeSorted(*license);
  body += ",\"ver\":2,\"server_id\":";
  base::AppendJsonString(body, server_id);
  body += ",\"message_id\":";
  base::AppendJsonString(body, message_id);
  body += ",\"method\":\"CAPTCHA_LIST\",\"payload\":{\"items\":[";
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) body += ',';
    body += fmt::format("{{\"method\":\"CAPTCHA\",\"timestamp\":{},\"attackers_ip\":",
                        batch[i].timestamp);
    base::AppendJsonString(body, batch[i].ip);
    body += ",\"event\":";
    base::AppendJsonString(body, batch[i].event);
    body += fmt::format(",\"user_id\":\"{}\",\"plugin_id\":\"captcha\"}}", kUserId);
  }
  body += "]}}";

  auto token = ReadToken(cfg->TokenPath);
  if (!token) {
    return Fail(Error::Wrap(
        "failed to send message",
        Error::Wrap("dispatch cancelled because token retrieval failed", token.error())));
  }
  // The level is tested first because EventsText would otherwise build a text of up to 10000
  // events for each send.
  if (logging::LogGetLevel() >= logging::Level::kTrace) {
    logging::LogTrace("Performing request to {} with message_id={} and data: {}",
                      cfg->KvzApiHostEndpoint, message_id, EventsText(batch));
  }
  if (auto st = Post(*cfg, *token, body); !st) {
    return Fail(Error::Wrap("failed to send message", st.error()));
  }
  logging::LogDebug("{} Captcha events are sent", batch.size());
  return {};
}

std::shared_ptr<const CaptchaNotifierConfig> CurrentConfig() {
  std::lock_guard l(G().mu);
  return G().config;
}

// One sender per Start: its own stop signal, thread and running flag, so that an overrunning
// Stop of an earlier pass never touches the sender of the next one.
struct Sender {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::atomic<bool> running{true};
  std::thread thread;
};

std::mutex g_sender_mu;
std::shared_ptr<Sender>& Current() {
  static auto* s = new std::shared_ptr<Sender>();
  return *s;
}

// period stays fixed for the life of the thread, while the other settings are fetched again for
// each batch. It must be above zero, as Init ensures, or the inner loop that advances next would
// not end.
void Loop(Sender* s, std::chrono::nanoseconds period) {
  logging::LogDebug("Captcha events sender loop started");
  auto next = std::chrono::steady_clock::now() + period;
  std::unique_lock lock(s->mu);
  while (true) {
    // The predicate is also tested before waiting, so a stop set during a send is not missed. With
    // a period of 30 ms and a send lasting from 30 to 100, next is 60 and already past: the wait
    // ends at once, next moves on to 120 and one batch goes out.
    if (s->cv.wait_until(lock, next, [s] { return s->stop; })) return;
    // Ticks missed while a send ran are dropped.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += period;
    // Stop clears running before it sets stop, so a tick between the two ends here and takes no
    // further batch.
    if (!s->running.load()) return;
    lock.unlock();
    auto batch = TakeAll();
    if (auto st = SendBatch(batch, CurrentConfig()); !st) {
      logging::LogWarning("sender/Failed to send Captcha Events: {}", st.error());
      PushBack(std::move(batch));
    }
    lock.lock();
  }
}

}  // namespace

Status Init(const CaptchaNotifierConfig& c) {
  if (c.KvzApiHostEndpoint.empty() || c.TokenPath.empty() || c.LicensePath.empty() ||
      c.SendPeriod.count() <= 0) {
    return Failf("invalid CaptchaNotifierConfig: {{{} {} {} {} {}}}", c.KvzApiHostEndpoint,
                 c.TokenPath, base::FormatDuration(c.SendPeriod),
                 base::FormatDuration(c.ShutdownTimeout), c.LicensePath);
  }
  auto next = std::make_shared<const CaptchaNotifierConfig>(c);
  std::lock_guard lock(G().mu);
  G().config = std::move(next);
  return {};
}

void Start() {
  std::lock_guard lock(g_sender_mu);
  auto& cur = Current();
  if (cur && cur->running.load()) return;
  const auto cfg = CurrentConfig();
  if (!cfg) return;
  auto s = std::make_shared<Sender>();
  // The thread gets a bare pointer, which stays valid because Stop keeps its shared_ptr until the
  // thread is joined.
  s->thread = std::thread(Loop, s.get(), cfg->SendPeriod);
  cur = std::move(s);
}

void Stop() {
  std::shared_ptr<Sender> s;
  {
    std::lock_guard lock(g_sender_mu);
    // Taking the sender out under the lock makes this call its owner: a second Stop finds nothing
    // and returns at once, and Start can make a new sender while this one is still sending.
    s = std::move(Current());
    Current().reset();
  }
  if (!s) return;
  auto batch = TakeAll();
  if (auto st = SendBatch(batch, CurrentConfig()); !st) {
    logging::LogWarning("queue/Failed to send Captcha Events: {}", st.error());
  }
  s->running.store(false);
  {
    // Set under mu so that the change cannot fall between the loop's test of the predicate and its
    // wait, where the notification would be lost and join would last until the next tick.
    std::lock_guard l(s->mu);
    s->stop = true;
  }
  s->cv.notify_all();
  if (s->thread.joinable()) s->thread.join();
}

void AddCaptchaEvent(const std::string& ip, const std::string& event) {
  CaptchaEvent e{static_cast<int32_t>(NowUnix()), ip, event};
  auto& q = TheQueue();
  std::lock_guard l(q.mu);
  if (q.events.size() >= kMaxQueue) q.events.pop_front();
  q.events.push_back(std::move(e));
}

namespace testing {
void SetCaBundle(std::string path) {
  std::lock_guard l(G().mu);
  G().ca_bundle = std::move(path);
}
void SetClock(std::function<int64_t()> now_unix) {
  std::lock_guard l(G().mu);
  G().now = std::move(now_unix);
}
std::vector<CaptchaEvent> Queued() {
  auto& q = TheQueue();
  std::lock_guard l(q.mu);
  return {q.events.begin(), q.events.end()};
}
void ClearQueue() { (void)TakeAll(); }
void PushEvents(std::vector<CaptchaEvent> batch) { PushBack(std::move(batch)); }
}  // namespace testing

}  // namespace vigil::cnotifier
