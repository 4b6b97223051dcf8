// The OCSF 1.2.0 Web Resources Activity event. Every field holding its empty value is left out.

#include <time.h>

#include <chrono>

#include "tessark/collection.h"
#include "tessark/internal/auditlog/auditlog.h"
#include "tessark/internal/auditlog/json_out.h"

namespace tessark::auditlog {

using internal::JsonOut;

namespace {

// Wall-clock time that the default constructor puts into the clock; Format reads it once per event
// for logged_time.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Offset of the local zone at the moment of the call, daylight saving included, not at the time of
// the transaction. One hour east of UTC gives 3600, which Format turns into 60 minutes.
int64_t LocalOffsetSeconds() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  return tm.tm_gmtoff;
}

// Writers of optional members.
void OptStr(JsonOut& j, std::string_view key, std::string_view v) {
  if (!v.empty()) j.Key(key).String(v);
}
void OptInt(JsonOut& j, std::string_view key, int64_t v) {
  // Zero counts as absent, so a number that must show up even as 0 has to be written with Key and
  // Int directly.
  if (v != 0) j.Key(key).Int(v);
}

void Endpoint(JsonOut& j, std::string_view key, const std::string& ip, int port) {
  if (ip.empty() && port == 0) return;
  j.Key(key).BeginObject();
  OptStr(j, "ip", ip);
  OptInt(j, "port", port);
  j.EndObject();
}

// Flattens the map to one object per value: x-a with the values 1 and 2 gives two objects, both
// named x-a. A name with an empty list gives none, hence the scan first, which keeps an empty
// array out of the event.
void HttpHeaders(JsonOut& j, const std::map<std::string, std::vector<std::string>>& h) {
  bool any = false;
  for (const auto& [name, values] : h) any = any || !values.empty();
  if (!any) return;
  j.Key("http_headers").BeginArray();
  for (const auto& [name, values] : h) {
    for (const auto& v : values) {
      j.BeginObject();
      OptStr(j, "name", name);
      OptStr(j, "value", v);
      j.EndObject();
    }
  }
  j.EndArray();
}

// Finds the first value under exactly this spelling, so callers must use the map's own form, lower
// case in Format. The pointer refers into r.headers and is null both for an unknown name and for
// an empty list.
const std::string* FirstHeader(const AuditLogTransactionRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  if (it == r.headers.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// Joins the arguments with commas in the order FindAll returns them, so x=evil and y=2 become
// x=evil,y=2. A null collection gives an empty text, and Format then leaves args out.
std::string RequestArguments(const AuditLogTransactionRequest& r) {
  std::string out;
  if (r.args == nullptr) return out;
  std::vector<MatchData> all;
  r.args->FindAll(all);
  for (size_t i = 0; i < all.size(); ++i) {
    if (i) out += ',';
    out += all[i].key;
    out += '=';
    out += all[i].value;
  }
  return out;
}

std::string_view SeverityText(std::string_view highest) {
  static constexpr std::string_view kNames[] = {"emergency", "alert",  "critical", "error",
                                                "warning",   "notice", "info",     "debug"};
  auto s = ParseRuleSeverity(highest);
  if (!s) return "unknown";
  int n = static_cast<int>(*s);
  // The number is an index into the table, so it must lie in 0 to 7: 2 gives critical. Text that
  // does not parse has already returned unknown.
  return n >= 0 && n < 8 ? kNames[n] : "unknown";
}

void Observable(JsonOut& j, std::string_view name, std::string_view type, int type_id,
                std::string_view value) {
  j.BeginObject();
  OptStr(j, "name", name);
  OptStr(j, "type", type);
  OptInt(j, "type_id", type_id);
  OptStr(j, "value", value);
  j.EndObject();
}

}  // namespace

OcsfFormatter::OcsfFormatter() : clock_{NowMillis, LocalOffsetSeconds} {}
OcsfFormatter::OcsfFormatter(Clock clock) : clock_(std::move(clock)) {}

vigil::Result<std::string> OcsfFormatter::Format(const AuditLog& log) const {
  const auto& t = log.transaction;
  const auto& req = t.request;
  // Nanoseconds to milliseconds: 1709622489000000005 becomes 1709622489000. Both time and
  // start_time use it.
  const int64_t start_ms = t.unix_timestamp / 1000000;
  std::string out;
  out.reserve(2048);
  JsonOut j(out);
  j.BeginObject();
  j.Key("class_name").String("Web Resources Activity");
  j.Key("activity_id").Int(2);
  OptInt(j, "time", start_ms);

  j.Key("metadata").BeginObject();
  OptInt(j, "logged_time", clock_.now_millis());
  if (t.has_producer) OptStr(j, "log_version", t.producer.version);
  j.Key("version").String("1.2.0");
  if (t.has_producer) OptStr(j, "log_provider", t.producer.connector);
  j.Key("product").BeginObject();
  j.Key("vendor_name").String("Lumora Tessark Web Application Firewall");
  j.EndObject();
  j.EndObject();

  OptInt(j, "timezone_offset", clock_.utc_offset_seconds() / 60);
  if (!log.messages.empty()) OptStr(j, "message", log.messages.front().message);
  if (!log.messages.empty()) {
    j.Key("enrichments").BeginArray();
    for (const auto& m : log.messages) {
      std::string data;
      // The encoded data goes in through String, not Raw, so it is a JSON text inside a JSON
      // string and a reader has to parse it a second time.
      AppendMessageDataJson(data, m.data);
      j.BeginObject();
      j.Key("data").String(data);
      OptStr(j, "name", m.data.msg);
      OptStr(j, "value", m.data.data);
      j.EndObject();
    }
    j.EndArray();
  }

  if (t.has_response) {
    bool any_header = false;
    for (const auto& [n, v] : t.response.headers) any_header = any_header || !v.empty();
    // has_response alone is not enough, as a response with no status and no header values would
    // leave an empty object.
    if (any_header || t.response.status != 0) {
      j.Key("http_response").BeginObject();
      HttpHeaders(j, t.response.headers);
      OptInt(j, "code", t.response.status);
      j.EndObject();
    }
  }

  // Must stay in step with the action text written further down: 2 goes with Denied and 1 with
  // Allowed.
  j.Key("action_id").Int(t.is_interrupted ? 2 : 1);
  j.Key("class_uid").Int(6001);
  j.Key("severity_id").Int(99);
  j.Key("type_name").String("Read");

  // Always holds at least the transaction id or method in practice; written only when not empty.
  {
    std::string args = RequestArguments(req);
    const std::string* ua = FirstHeader(req, "user-agent");
    const std::string* referer = FirstHeader(req, "referer");
    auto xff = req.headers.find("x-forwarded-for");
    bool has_xff = xff != req.headers.end() && !xff->second.empty();
    bool any_header = false;
    for (const auto& [n, v] : req.headers) any_header = any_header || !v.empty();
    // JsonOut cannot take back an object once begun, so the test covers each member that could be
    // written inside. has_xff needs no mention, since it implies any_header.
    if (ua || !req.protocol.empty() || !args.empty() || !req.method.empty() || referer ||
        !t.id.empty() || !req.uri.empty() || any_header || req.length != 0) {
      j.Key("http_request").BeginObject();
      if (ua) OptStr(j, "user_agent", *ua);
      OptStr(j, "version", req.protocol);
      OptStr(j, "args", args);
      OptStr(j, "http_method", req.method);
      if (referer) OptStr(j, "referrer", *referer);
      OptStr(j, "uid", t.id);
      if (!req.uri.empty()) {
        j.Key("url").BeginObject();
        j.Key("url_string").String(req.uri);
        j.EndObject();
      }
      if (has_xff) {
        j.Key("x_forwarded_for").BeginArray();
        for (const auto& v : xff->second) j.String(v);
        j.EndArray();
      }
      HttpHeaders(j, req.headers);
      OptInt(j, "length", req.length);
      j.EndObject();
    }
  }

  j.Key("action").String(t.is_interrupted ? "Denied" : "Allowed");
  Endpoint(j, "src_endpoint", t.client_ip, t.client_port);
  j.Key("category_uid").Int(6);
  j.Key("category_name").String("Application Activity");

  if (!t.server_id.empty() || !req.files.empty()) {
    j.Key("observables").BeginArray();
    if (!t.server_id.empty()) Observable(j, "ServerID", "ServerID", 99, t.server_id);
    for (const auto& f : req.files) {
      Observable(j, f.name, "File Name", 7, f.name);
      // The size is passed as text, so an empty file still shows 0; OptStr drops only empty text.
      Observable(j, f.name, "Size", 99, std::to_string(f.size));
      Observable(j, f.name, "Mime", 99, f.mime);
    }
    j.EndArray();
  }
  if (!req.uri.empty()) {
    j.Key("web_resources").BeginArray();
    j.BeginObject();
    j.Key("url_string").String(req.uri);
    j.EndObject();
    j.EndArray();
  }
  Endpoint(j, "dst_endpoint", t.host_ip, t.host_port);
  j.Key("activity_name").String("Read");
  // Class and activity combined: 6001 * 100 + 2 = 600102, so a change of class_uid or activity_id
  // has to be carried over here.
  j.Key("type_uid").Int(600102);
  j.Key("severity").String(SeverityText(t.highest_severity));
  OptInt(j, "start_time", start_ms);
  j.EndObject();
  return out;
}

}  // namespace tessark::auditlog
