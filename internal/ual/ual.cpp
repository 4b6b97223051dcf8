/*
 * Builds one syslog-style line for an address and a verdict and passes it to a writer. `Log` reads
 * the clock once and gives that time to `Format`, so the two timestamps in the line agree. The
 * host name, tag and clock are fixed at construction, and the writer is held as a plain pointer
 * that must outlive the object.
 */
#include "internal/ual/ual.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace vigil::ual {

namespace {
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}

std::string StripControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // With a signed `char`, bytes from 0x80 up would be negative and be dropped, which would break
    // UTF-8 text.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) out.push_back(c);
  }
  return out;
}

Result<std::unique_ptr<Ual>> Ual::New(std::string tag, conn_agent::Writer* writer) {
  char host[256] = {};
  // The last byte stays zero, so a cut-off name is still terminated.
  if (::gethostname(host, sizeof(host) - 1) != 0) return Fail(Error::FromErrno(errno));
  return NewWith(std::move(tag), writer, host, [] { return std::chrono::system_clock::now(); });
}

std::unique_ptr<Ual> Ual::NewWith(std::string tag, conn_agent::Writer* writer, std::string host,
                                  Now now) {
  return std::unique_ptr<Ual>(new Ual(std::move(tag), writer, std::move(host), std::move(now)));
}

std::string Ual::Format(std::string_view ip, std::string_view verdict,
                        std::chrono::system_clock::time_point t) const {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  tm lt{};
  localtime_r(&secs, &lt);
  std::string zone = "Z";
  if (lt.tm_gmtoff != 0) {
    // The sign is printed apart from the digits: -12600 gives 12600, then 3 hours and 30 minutes,
    // so "-03:30".
    const long off = lt.tm_gmtoff < 0 ? -lt.tm_gmtoff : lt.tm_gmtoff;
    zone = fmt::format("{}{:02}:{:02}", lt.tm_gmtoff < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return fmt::format(
      "<{}>{} {:>2} {:02}:{:02}:{:02} {} {}: {}|{}|{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", pr_,
      kMonths[lt.tm_mon], lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, host_, tag_,
      StripControl(ip), StripControl(verdict), lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
      lt.tm_hour, lt.tm_min, lt.tm_sec, zone);
}

Status Ual::Log(std::string_view ip, std::string_view verdict) {
  auto r = writer_->Write(Format(ip, verdict, now_()));
  if (!r) return Fail(std::move(r.error()));
  return {};
}

}  // namespace vigil::ual
