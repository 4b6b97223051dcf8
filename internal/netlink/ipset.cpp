/*
 * Asks the kernel over netlink whether an address is in an ipset and what a set contains. Test
 * borrows a pooled socket, sends one request and returns the socket, or hands its slot to a repair
 * thread when the exchange failed for a reason other than a timeout. NoPoolTest and List use a
 * socket of their own for one exchange, and List may answer from a cache. Replies pass through
 * SplitMessages and then a parser that turns kernel codes into errors. Stop cancels the shared
 * Scope, which wakes socket waits and retry sleeps, then joins repairs and drains the pool.
 */
#include "internal/netlink/ipset.h"

#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/logging/logging.h"
#include "pkg/base/bytes.h"
#include "pkg/base/text.h"
#include "pkg/ipaddr/ipaddr.h"

namespace vigil::netlink {

namespace {

constexpr uint16_t kTypeTest = 0x060B;
constexpr uint16_t kTypeList = 0x0607;
constexpr uint16_t kFlagsTest = 0x0005;
constexpr uint16_t kFlagsList = 0x0305;
constexpr uint16_t kFlagDumpIntr = 0x10;
constexpr size_t kReplyBuf = 1024;
constexpr size_t kDumpBuf = 64 * 1024;
constexpr size_t kDumpLimit = 64 * 1024 * 1024;  // refuse absurd listings instead of growing
// Bounds the recursion of WalkAttrs, whose depth is set by the received data.
constexpr int kMaxNesting = 16;

Error DataError(std::string msg) { return Error(std::move(msg), ErrorKind::kData); }
Error ConnectionError(std::string msg) { return Error(std::move(msg), ErrorKind::kConnection); }
Error ConnectionError(std::string msg, Error cause) {
  return Error::WrapText(std::move(msg), std::move(cause), ErrorKind::kConnection);
}

// Writes the part both requests share: header, a one-byte attribute and the NUL-terminated set
// name. The buffer gets its full size up front because libmnl writes through raw pointers without
// a bounds check. nlh points into the vector's storage, which stays put when the vector is
// returned, so callers can go on appending within extra bytes.
std::vector<uint8_t> BuildBase(uint16_t type, uint16_t flags, std::string_view set_name,
                               size_t extra, std::string& name_z, nlmsghdr*& nlh) {
  // The 4 is the nfgenmsg, the 8 is the padded one-byte attribute, and the 5 is an attribute
  // header plus the name's NUL.
  std::vector<uint8_t> buf(MNL_ALIGN(sizeof(nlmsghdr)) + 4 + 8 + MNL_ALIGN(set_name.size() + 5) +
                           extra);
  nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = AF_NETLINK;
  nfg->version = 0;
  nfg->res_id = 0;
  mnl_attr_put_u8(nlh, 1, 6);
  name_z.assign(set_name);
  name_z.push_back('\0');
  mnl_attr_put(nlh, 2, name_z.size(), name_z.data());
  return buf;
}

// Carries the family from one message of a listing to the next while members pile up.
struct SetRecord {
  uint8_t family = 0;
  std::vector<std::string> members;
};

// Walks ipset attributes; every length is checked against the bytes at hand and a malformed
// attribute ends the walk of its level.
void WalkAttrs(SetRecord& rec, const uint8_t* data, size_t size, bool nested, int depth) {
  if (depth > kMaxNesting) return;
  size_t off = 0;
  while (off < size) {
    if (size - off < 4) return;
    const uint16_t len_field = base::GetNative16(data + off);
    uint16_t type = base::GetNative16(data + off + 2);
    // A zero length ends the walk; lengths 1 to 3 count as a bare header, so each round moves
    // ahead by at least four bytes.
    if (len_field == 0) return;
    const size_t len = std::max<size_t>(len_field, 4);
    if (len > size - off) return;
    const uint8_t* payload = data + off + 4;
    const size_t plen = len - 4;
    // The type of a container is not looked at, just its contents, which are read as nested.
    if (type & 0x8000) {
      WalkAttrs(rec, payload, plen, true, depth + 1);
    } else {
      // Drops the flag along with the rest of the high byte, so 0x4001 is handled as type 1.
      if (type & 0x4000) type &= 0xff;
      // The family has to come before the members, since it decides how they are read. Family 2
      // takes four-byte addresses, family 10 takes sixteen-byte ones, and 0, the starting value,
      // takes names.
      if (type == 5 && !nested) {
        if (plen >= 1) rec.family = payload[0];
      } else if (type == 1 && nested && rec.family == 2) {
        if (plen >= 4) rec.members.push_back(ipaddr::FormatIpBytes(std::span(payload, 4)));
      } else if (type == 2 && nested && rec.family == 10) {
        if (plen >= 16) rec.members.push_back(ipaddr::FormatIpBytes(std::span(payload, 16)));
      } else if (type == 3 && nested && rec.family != 0 && !rec.members.empty()) {
        if (plen >= 1) rec.members.back() += fmt::format("/{}", payload[0]);
      } else if (type == 18 && nested && rec.family == 0) {
        size_t n = plen;
        while (n > 0 && payload[n - 1] == 0) --n;
        rec.members.emplace_back(reinterpret_cast<const char*>(payload), n);
      }
    }
    // Padding may carry off past size at the end of a level; the loop condition then stops before
    // size - off is computed.
    off += MNL_ALIGN(len);
  }
}

// Reads the status code that opens the payload of an error or done message, in host byte order.
Result<int32_t> ReadCode(const Message& m) {
  if (m.payload.size() < 4) return Fail(DataError("partial response from netlink"));
  return static_cast<int32_t>(base::GetNative32(m.payload.data()));
}

// One netlink socket. Requests are matched to replies by sequence number and port id, so it serves
// one request at a time; the pool hands it to a single holder.
class NetlinkRequester final : public Requester {
 public:
  NetlinkRequester(int fd, uint32_t pid, int id) : fd_(fd), pid_(pid), id_(id) {}
  ~NetlinkRequester() override { Close(); }

  void Close() override {
    // The exchange lets one caller win the descriptor, so repeated calls, the destructor's
    // included, don't close it twice.
    const int fd = fd_.exchange(-1);
    if (fd < 0) return;
    if (::close(fd) != 0) {
      logging::LogError("netlink: failed to close socket {}: {}", id_, Error::FromErrno(errno));
    }
  }

  Result<std::vector<Message>> Request(std::vector<uint8_t>& msg, bool dump, Deadline deadline,
                                       const Scope& scope) override {
    const int fd = fd_.load();
    if (fd < 0) return Fail(Error::Op("netlink: sendto", EBADF));
    const uint32_t seq = seq_.fetch_add(1) + 1;
    // Bytes 8 to 11 of the header hold the sequence number; it is written here so that the
    // builders needn't know it.
    if (msg.size() >= 16) std::memcpy(msg.data() + 8, &seq, 4);
    sockaddr_nl dst{};
    dst.nl_family = AF_NETLINK;
    // The socket is non-blocking: a full queue leads to Wait and another attempt, while a signal
    // just repeats the call.
    for (;;) {
      const ssize_t n =
          ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof(dst));
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail(Error::Wrap("netlink: sendto", Error::FromErrno(errno)));
      if (auto w = Wait(fd, POLLOUT, deadline, scope); !w) {
        return Fail(Error::Wrap("netlink: sendto", w.error()));
      }
    }
    std::vector<Message> out;
    std::vector<uint8_t> buf(dump ? kDumpBuf : kReplyBuf);
    size_t total = 0;
    for (;;) {
      sockaddr_nl src{};
      socklen_t slen = sizeof(src);
      // With MSG_TRUNC the call returns the datagram's real length even if it didn't fit, which is
      // how the size check below notices a cut-off dump.
      const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), dump ? MSG_TRUNC : 0,
                                   reinterpret_cast<sockaddr*>(&src), &slen);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return Fail(Error::Wrap("netlink: recvfrom", Error::FromErrno(errno)));
        if (auto w = Wait(fd, POLLIN, deadline, scope); !w) {
          return Fail(Error::Wrap("netlink: recvfrom", w.error()));
        }
        continue;
      }
      if (n < 16) return Fail(DataError("partial response from netlink"));
      if (src.nl_family != AF_NETLINK) return Fail(DataError("data not convertible to netlink"));
      // Port id 0 is the kernel; messages sent by other processes are refused.
      if (src.nl_pid != 0) return Fail(DataError("response data have incorrect PID"));
      if (static_cast<size_t>(n) > buf.size()) {
        return Fail(Error::Wrap("netlink: parse response", Error("message truncated")));
      }
      std::vector<Message> msgs;
      if (!SplitMessages(std::span(buf.data(), static_cast<size_t>(n)), msgs)) {
        return Fail(
            Error::Wrap("netlink: parse response", Error("invalid netlink message header")));
      }
      if (msgs.empty()) return Fail(DataError("partial response from netlink"));
      if (!dump) {
        if (msgs[0].seq != seq || msgs[0].pid != pid_) {
          return Fail(DataError("data has wrong sequence or PID"));
        }
        // A plain request is answered by its first message. The result therefore holds exactly one
        // element, and callers can use front() without a check.
        msgs.resize(1);
        return msgs;
      }
      total += static_cast<size_t>(n);
      if (total > kDumpLimit) {
        return Fail(Error::Wrap("netlink: parse response", Error("listing too large")));
      }
      for (auto& m : msgs) {
        if (m.seq != seq || m.pid != pid_) return Fail(DataError("data has wrong sequence or PID"));
        // The done marker ends the dump and isn't stored, so an empty result is possible. An error
        // message is stored and also ends it, as does a message without the multi-part flag, since
        // no more will follow.
        if (m.type == NLMSG_DONE) return out;
        const bool last = m.type == NLMSG_ERROR || (m.flags & NLM_F_MULTI) == 0;
        out.push_back(std::move(m));
        if (last) return out;
      }
    }
  }

 private:
  // Blocks until the socket has an event, the scope is canceled or the deadline passes.
  // Cancellation is tested first, so it wins over an expired deadline.
  static Status Wait(int fd, short events, Deadline deadline, const Scope& scope) {
    for (;;) {
      if (scope.Canceled()) return Fail(Error("context canceled", ErrorKind::kCanceled));
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        return Fail(Error("i/o timeout", ErrorKind::kDeadline));
      }
      // Rounded up, because 0.4 ms left would otherwise become a zero timeout and spin until the
      // deadline. The cap keeps the value within an int.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd p[2] = {{fd, events, 0}, {scope.fd(), POLLIN, 0}};
      const int r = ::poll(p, 2, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
      if (r < 0 && errno != EINTR) return Fail(Error::FromErrno(errno));
      // Error and hang-up events count too; the caller's next socket call reports the cause. If
      // the scope's descriptor alone woke the poll, the loop goes round and sees the cancellation.
      if (r > 0 && (p[0].revents != 0)) return {};
    }
  }

  std::atomic<int> fd_;
  uint32_t pid_;
  int id_;
  std::atomic<uint32_t> seq_{0};
};

}  // namespace

// If eventfd fails, fd_ is -1: poll ignores a negative descriptor, and Cancel and the destructor
// skip it.
Scope::Scope() { fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
Scope::~Scope() {
  if (fd_ >= 0) ::close(fd_);
}
void Scope::Cancel() {
  {
    // Setting the flag under the mutex keeps SleepUntil from missing the wakeup between its check
    // and its wait. The eventfd is written after the flag is set, so a poll it wakes finds the
    // scope canceled.
    std::lock_guard lk(mu_);
    canceled_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  if (fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof(one));
  }
}
// Returns true when the time was reached and false when the scope was canceled.
bool Scope::SleepUntil(Clock::time_point t) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, t, [&] { return canceled_.load(); });
  return !canceled_.load();
}

std::vector<uint8_t> BuildTestRequest(std::string_view set_name, std::span<const uint8_t> addr) {
  std::string name_z;
  nlmsghdr* nlh = nullptr;
  // The 64 spare bytes cover the largest case: two container headers, one attribute header and 16
  // address bytes, 28 in total.
  auto buf = BuildBase(kTypeTest, kFlagsTest, set_name, 64, name_z, nlh);
  nlattr* data = mnl_attr_nest_start(nlh, 7);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (addr.size() == 4 || (addr.size() == 16 && std::memcmp(addr.data(), kMapped, 12) == 0)) {
    nlattr* ip = mnl_attr_nest_start(nlh, 1);
    // IPv4 goes out as four bytes even when given in mapped form: size - 4 is offset 0 for a
    // four-byte address and 12 for a mapped one.
    mnl_attr_put(nlh, 0x4001, 4, addr.data() + (addr.size() - 4));
    mnl_attr_nest_end(nlh, ip);
  } else if (addr.size() == 16) {
    nlattr* ip = mnl_attr_nest_start(nlh, 1);
    mnl_attr_put(nlh, 0x4002, 16, addr.data());
    mnl_attr_nest_end(nlh, ip);
  }
  // Closing a container writes its length from the current end of the message, so the inner one
  // has to be closed before the outer.
  mnl_attr_nest_end(nlh, data);
  // Cuts the unused reserve, so the vector's size is the length to send.
  buf.resize(nlh->nlmsg_len);
  return buf;
}

std::vector<uint8_t> BuildListRequest(std::string_view set_name) {
  std::string name_z;
  nlmsghdr* nlh = nullptr;
  auto buf = BuildBase(kTypeList, kFlagsList, set_name, 0, name_z, nlh);
  buf.resize(nlh->nlmsg_len);
  return buf;
}

// Appends to out and copies payloads, so the receive buffer can be reused. A tail shorter than a
// header is ignored. On false, out may already hold the messages before the bad one.
bool SplitMessages(std::span<const uint8_t> data, std::vector<Message>& out) {
  size_t off = 0;
  while (data.size() - off >= 16) {
    const uint32_t len = base::GetNative32(data.data() + off);
    if (len < 16 || len > data.size() - off) return false;
    Message m;
    m.type = base::GetNative16(data.data() + off + 4);
    m.flags = base::GetNative16(data.data() + off + 6);
    m.seq = base::GetNative32(data.data() + off + 8);
    m.pid = base::GetNative32(data.data() + off + 12);
    m.payload.assign(data.data() + off + 16, data.data() + off + len);
    out.push_back(std::move(m));
    const size_t step = MNL_ALIGN(len);
    // The last message may come without its padding: length 18 in an 18-byte buffer has step 20.
    // Stopping here keeps the unsigned subtraction in the loop condition from wrapping.
    if (step > data.size() - off) break;
    off += step;
  }
  return true;
}

std::string IpSetErrorText(int32_t code) {
  static constexpr const char* kTexts[] = {
      "ipset private error",
      "ipset protocol error",
      "ipset set type not supported",
      "ipset maximum number has been reached",
      "ipset is in use by a kernel component",
      "ipset name cannot be used",
      "ipset type does not match",
      "ipset entity in set error",
      "ipset invalid CIDR",
      "ipset invalid netmask",
      "ipset invalid ipaddresss family",
      "ipset has no timeout support",
      "ipset reference is already used",
      "ipset IPv4 expected but not received",
      "ipset IPv6 expected but not received",
      "ipset has no counter support",
      "ipset has no comment support",
      "ipset invalid mark mask",
      "ipset has no skbinfo support",
  };
  // The table starts at 4096 and has 19 entries, so 4103 picks index 7, "ipset entity in set
  // error".
  if (code >= 4096 && code <= 4114) return kTexts[code - 4096];
  return fmt::format("errno {}", code);
}

Error KernelCodeError(int32_t code) {
  // Kernel codes arrive negated: -2 becomes errno 2, and -4103 becomes ipset code 4103. The wider
  // type is needed because negating the lowest 32-bit value would overflow.
  const int64_t neg = -static_cast<int64_t>(code);
  if (neg < 4096) return Error::FromErrno(static_cast<int>(neg));
  const auto c = static_cast<int32_t>(neg);
  return Error(IpSetErrorText(c), ErrorKind::kIpSet, c);
}

// Gives 0 for other kinds of error, so a plain errno isn't taken for an ipset code.
int32_t IpSetCode(const Error& e) {
  return HasKind(e.kinds(), ErrorKind::kIpSet) ? e.sys_errno() : 0;
}

// Code zero means the address matched. A non-zero code comes back as an error rather than as
// false, and IpSetCode lets the caller tell the ipset codes apart.
Result<bool> ParseTestResult(const Message& m) {
  if (m.type != NLMSG_ERROR && m.type != NLMSG_DONE) return false;
  auto code = ReadCode(m);
  if (!code) return Fail(code.error());
  if (*code == 0) return true;
  return Fail(KernelCodeError(*code));
}

Result<std::vector<std::string>> ParseListResult(const std::vector<Message>& msgs) {
  if (msgs.empty()) return std::vector<std::string>{};
  for (const auto& m : msgs) {
    // The set changed while it was being dumped, so the members may be inconsistent; an empty list
    // is returned instead of a partial one.
    if (m.flags & kFlagDumpIntr) return std::vector<std::string>{};
  }
  const Message& first = msgs.front();
  // Types below NLMSG_MIN_TYPE are netlink control messages, which carry a status code instead of
  // set data.
  if (first.type < NLMSG_MIN_TYPE) {
    auto code = ReadCode(first);
    if (!code) return Fail(code.error());
    if (*code == 0) return std::vector<std::string>{};
    return Fail(KernelCodeError(*code));
  }
  // Compares the type with bits 0x0600 masked out: 0x0607 leaves 7.
  if ((first.type & ~0x0600) != 7) return std::vector<std::string>{};
  // Continuation messages of a long listing carry no family: it is taken from the first one.
  SetRecord rec;
  for (const auto& m : msgs) {
    if (m.type < NLMSG_MIN_TYPE) {
      auto code = ReadCode(m);
      if (!code) return Fail(code.error());
      if (*code != 0) return Fail(KernelCodeError(*code));
      continue;
    }
    if ((m.type & ~0x0600) != 7 || m.payload.size() < 4) continue;
    // The first four bytes are the nfgenmsg header; attributes start after it.
    WalkAttrs(rec, m.payload.data() + 4, m.payload.size() - 4, false, 0);
  }
  return std::move(rec.members);
}

Result<std::unique_ptr<Requester>> NewNetlinkRequester(int slot) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) {
    return Fail(
        Error::Wrap(fmt::format("netlink: create socket {}", slot), Error::FromErrno(errno)));
  }
  // Binding with port id 0 lets the kernel choose one. It is read back with getsockname because
  // replies are checked against it.
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first, as close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return Fail(Error::Wrap(fmt::format("netlink: bind socket {}", slot), Error::FromErrno(e)));
  }
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(
        Error::Wrap(fmt::format("netlink: getsockname socket {}", slot), Error::FromErrno(e)));
  }
  return std::make_unique<NetlinkRequester>(fd, addr.nl_pid, slot);
}

// Doubles up to five seconds: 2000 ms gives 4000, and 3000 ms gives 5000.
std::chrono::milliseconds NextRetryDelay(std::chrono::milliseconds d) {
  return std::min(d * 2, std::chrono::milliseconds(5000));
}

Client::Client(Config cfg, RequesterFactory factory) : cfg_(cfg), factory_(std::move(factory)) {
  shutdown_timeout_ =
      std::max<std::chrono::nanoseconds>(std::chrono::seconds(1), 2 * cfg_.BatchTimeout);
}

Client::~Client() {
  // Stop does nothing if the client isn't running and may give up at its time limit, so what is
  // left in the pool is closed here.
  Stop();
  std::lock_guard lk(pool_mu_);
  for (auto& c : pool_) c.req->Close();
}

Result<std::unique_ptr<Client>> NewClientWithFactory(Config cfg, RequesterFactory factory) {
  if (cfg.Workers < 1) {
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; one is assumed then.
    cfg.Workers = 2 * static_cast<int>(n == 0 ? 1 : n);
  }
  if (cfg.TimesToLive == 0) cfg.TimesToLive = 100;
  std::unique_ptr<Client> c(new Client(cfg, std::move(factory)));
  // Opens the whole pool up front. One failure closes the connections made so far and fails the
  // construction; running_ is still false then, so the destructor's Stop returns at once.
  for (int i = 0; i < cfg.Workers; ++i) {
    auto r = c->factory_(i);
    if (!r) {
      c->scope_.Cancel();
      for (auto& p : c->pool_) p.req->Close();
      c->pool_.clear();
      return Fail(ConnectionError(fmt::format("failed to create #{} pool connection", i),
                                  std::move(r.error())));
    }
    c->pool_.push_back(Client::PooledConn{std::move(*r), i, cfg.TimesToLive});
  }
  c->running_.store(true);
  return c;
}

void Client::PutBack(PooledConn c) {
  {
    std::lock_guard lk(pool_mu_);
    pool_.push_back(std::move(c));
  }
  pool_cv_.notify_one();
}

// Takes the connection that has waited longest. One whose request allowance is used up is replaced
// on the spot, outside the pool lock, so a slow reconnect doesn't block others.
Result<Client::PooledConn> Client::GetConnection(Deadline deadline) {
  if (!running_.load()) return Fail(ConnectionError("connection pool has been closed"));
  PooledConn c;
  {
    std::unique_lock lk(pool_mu_);
    const bool got =
        pool_cv_.wait_until(lk, deadline, [&] { return !pool_.empty() || scope_.Canceled(); });
    if (scope_.Canceled()) return Fail(ConnectionError("connection pool has been closed"));
    if (!got) return Fail(ConnectionError("no free connection"));
    c = std::move(pool_.front());
    pool_.pop_front();
  }
  if (c.left > 0) return c;
  c.req->Close();
  auto r = factory_(c.id);
  if (!r) {
    auto err = ConnectionError(fmt::format("failed to re-create test connection {}", c.id),
                               std::move(r.error()));
    // The slot moves to a repair thread, so this failure doesn't shrink the pool for good.
    SpawnRecycle(std::move(c));
    return Fail(std::move(err));
  }
  c.req = std::move(*r);
  c.left = cfg_.TimesToLive;
  return c;
}

void Client::SpawnRecycle(PooledConn c) {
  // The socket is closed once here; the repair task only gets the slot id.
  if (c.req) c.req->Close();
  // Stop clears running_ before it takes this lock. A repair is thus either in the list that Stop
  // joins or isn't started at all.
  std::lock_guard lk(spawn_mu_);
  // Counted before the running check: a slot dropped during shutdown stays counted, and Stop
  // doesn't wait for it.
  recycles_in_flight_.fetch_add(1);
  if (!running_.load()) return;
  repairs_.emplace_back([this, id = c.id] { Recycle(id); });
}

void Client::Recycle(int id) {
  auto r = factory_(id);
  if (!r) {
    logging::LogError("netlink: failed to replace poisoned connection {}: {}", id, r.error());
    r = RetryNewPooledConn(id);
  }
  if (r) {
    logging::LogDebug("netlink: recycled poisoned connection {}", id);
    PutBack(PooledConn{std::move(*r), id, cfg_.TimesToLive});
    // Lowered after the connection is back in the pool. On the failure path the count stays
    // raised, because that slot won't return.
    recycles_in_flight_.fetch_sub(1);
  } else {
    logging::LogInfo("netlink: stopped recycle poisoned connection {}", id);
  }
}

// Sleeps before the first attempt, as Recycle has just failed one. Ends on success or when the
// scope is canceled.
Result<std::unique_ptr<Requester>> Client::RetryNewPooledConn(int id) {
  auto delay = retry_base_;
  for (;;) {
    if (!scope_.SleepUntil(Clock::now() + delay)) {
      logging::LogInfo("netlink: stop retry new pooled conn {}", id);
      return Fail(Error("context canceled", ErrorKind::kCanceled));
    }
    auto r = factory_(id);
    if (r) return r;
    delay = NextRetryDelay(delay);
    logging::LogError("netlink: retry new pooled conn {} failed: {} (retry in {})", id, r.error(),
                      base::FormatDuration(delay));
  }
}

Result<bool> Client::Test(const std::string& set_name, std::span<const uint8_t> addr,
                          Deadline deadline) {
  auto c = GetConnection(deadline);
  if (!c) return Fail(std::move(c.error()));
  auto msg = BuildTestRequest(set_name, addr);
  auto r = c->req->Request(msg, false, deadline, scope_);
  if (!r) {
    if (r.error().Is(ErrorKind::kDeadline)) {
      // A timeout costs one use but keeps the socket. Should the late reply reach the next
      // request, its sequence number won't match, and that failure sends the connection to repair.
      --c->left;
      PutBack(std::move(*c));
    } else {
      SpawnRecycle(std::move(*c));
    }
    return Fail(std::move(r.error()));
  }
  --c->left;
  // Returned before the answer is parsed: an error code from the kernel concerns the set, not the
  // socket.
  PutBack(std::move(*c));
  return ParseTestResult(r->front());
}

Result<std::vector<Message>> Client::RunOnce(std::vector<uint8_t>& msg, bool dump,
                                             Deadline deadline) {
  if (!running_.load()) return Fail(ConnectionError("client has been stopped"));
  // Slot -1 is outside the pool's numbering from 0. A private socket means an aborted dump leaves
  // no unread messages for pooled requests.
  auto req = factory_(-1);
  if (!req) {
    return Fail(
        ConnectionError("runOnce: failed to create dump connection", std::move(req.error())));
  }
  auto r = (*req)->Request(msg, dump, deadline, scope_);
  (*req)->Close();
  return r;
}

Result<bool> Client::NoPoolTest(const std::string& set_name, std::span<const uint8_t> addr,
                                Deadline deadline) {
  auto msg = BuildTestRequest(set_name, addr);
  auto r = RunOnce(msg, false, deadline);
  if (!r) return Fail(std::move(r.error()));
  return ParseTestResult(r->front());
}

Result<std::vector<std::string>> Client::List(const std::string& set_name, Deadline deadline,
                                              bool use_cache) {
  if (use_cache) {
    if (auto hit = CacheGet(set_name)) return std::move(*hit);
  }
  auto msg = BuildListRequest(set_name);
  auto r = RunOnce(msg, true, deadline);
  if (!r) return Fail(std::move(r.error()));
  auto members = ParseListResult(*r);
  // Stores a result just when the first message was a real listing. The empty lists that stand for
  // an acknowledgement, another message type or an interrupted dump would otherwise be served
  // until they expire.
  if (members && use_cache && !r->empty() && r->front().type >= NLMSG_MIN_TYPE &&
      (r->front().type & ~0x0600) == 7) {
    bool interrupted = false;
    for (const auto& m : *r) interrupted |= (m.flags & kFlagDumpIntr) != 0;
    if (!interrupted) CachePut(set_name, *members);
  }
  return members;
}

// Copies the members under a shared lock, so lookups can run in parallel. An expired entry counts
// as a miss but stays in the map until CachePut overwrites or sweeps it.
std::optional<std::vector<std::string>> Client::CacheGet(const std::string& name) {
  std::shared_lock lk(cache_mu_);
  auto it = cache_.find(name);
  if (it == cache_.end() || now_() > it->second.timestamp + cfg_.CacheTTL) return std::nullopt;
  return it->second.data;
}

void Client::CachePut(const std::string& name, const std::vector<std::string>& members) {
  std::lock_guard lk(cache_mu_);
  const auto now = now_();
  // Sweeps expired entries once per 3000 stores, which spreads the cost of walking the map.
  // Overwriting a name counts as a store too.
  if (rebuild_counter_ >= 3000) {
    std::erase_if(cache_,
                  [&](const auto& kv) { return now > kv.second.timestamp + cfg_.CacheTTL; });
    rebuild_counter_ = 0;
  }
  cache_[name] = CacheItem{members, now};
  ++rebuild_counter_;
}

void Client::Stop() {
  bool expected = true;
  // The first caller does the shutdown; a later or concurrent one returns at once, possibly before
  // it has finished.
  if (!running_.compare_exchange_strong(expected, false)) return;
  scope_.Cancel();
  pool_cv_.notify_all();
  std::list<std::thread> repairs;
  {
    std::lock_guard lk(spawn_mu_);
    // Moved out so that the joins run without the lock, which SpawnRecycle may need meanwhile.
    repairs.swap(repairs_);
  }
  for (auto& t : repairs) t.join();
  const auto until = Clock::now() + shutdown_timeout_;
  // Read after the joins, when finished repairs have settled the count. With 8 workers and 1 slot
  // lost, 7 connections are awaited.
  const int want = cfg_.Workers - recycles_in_flight_.load();
  for (int i = 0; i < want; ++i) {
    PooledConn c;
    {
      std::unique_lock lk(pool_mu_);
      // One time limit covers the whole loop. Connections still in use when it passes go back to
      // the pool later, where the destructor closes them.
      if (!pool_cv_.wait_until(lk, until, [&] { return !pool_.empty(); })) return;
      c = std::move(pool_.front());
      pool_.pop_front();
    }
    c.req->Close();
  }
}

}  // namespace vigil::netlink
