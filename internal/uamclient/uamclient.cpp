/*
 * Turns each call into an HTTP request over the Unix socket and the JSON reply into typed records.
 * The public methods build a path, a query or a body for Do, which yields the text of a 2xx reply
 * or an error; DecodeReply then parses that text and runs a decoding lambda over it. A Decoder
 * carries the first error through the whole pass, so a reply decodes as a whole or fails. Settings
 * and visibility go through Flag, as each is one boolean under one key. The calls are const and do
 * not depend on each other.
 */
#include "internal/uamclient/uamclient.h"

#include "internal/uam/codec.h"
#include "pkg/base/text.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/url/url.h"

namespace vigil::uamclient {

namespace {

using uam::Json;
using uam::MemberFold;

// Go's decoding of a reply into the records: member names without regard to letter case,
// unknown members ignored, null leaving a field unchanged, a mistyped member failing the whole
// reply.
struct Decoder {
  // Holds the first failure; later ones are dropped. Decoding carries on after it, so whoever uses
  // a Decoder must look here before trusting a record.
  std::string error;

  // A missing, null or mistyped member leaves `out` as it was, so the record's default remains; of
  // these only the mistyped one sets the error.
  void Text(const Json& obj, std::string_view name, std::string& out) {
    const Json* v = MemberFold(obj, name);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) return Fail(name, "string");
    out = v->get<std::string>();
  }
  // Nothing is converted: 1 or "true" is an error.
  void Bool(const Json& obj, std::string_view name, bool& out) {
    const Json* v = MemberFold(obj, name);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_boolean()) return Fail(name, "bool");
    out = v->get<bool>();
  }
  // Differs from Bool in its target, which can stay empty, so that an absent or null flag remains
  // distinct from false.
  void OptBool(const Json& obj, std::string_view name, std::optional<bool>& out) {
    const Json* v = MemberFold(obj, name);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_boolean()) return Fail(name, "bool");
    out = v->get<bool>();
  }
  // The parser holds non-negative integers as unsigned and negative ones as signed, so both forms
  // are handled: -5 takes the first branch, 5 the second, while 1.5 and 9223372036854775808 fail.
  void Int(const Json& obj, std::string_view name, int64_t& out) {
    const Json* v = MemberFold(obj, name);
    if (v == nullptr || v->is_null()) return;
    // is_number_integer also holds for unsigned values. Without the second test one above
    // INT64_MAX would come out as a negative number.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() && v->get<uint64_t>() <= INT64_MAX) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      Fail(name, "int64");
    }
  }
  void Uint(const Json& obj, std::string_view name, uint64_t& out) {
    const Json* v = MemberFold(obj, name);
    if (v == nullptr || v->is_null()) return;
    // Refuses -1 here, where a conversion would make it a huge count.
    if (!v->is_number_unsigned()) return Fail(name, "uint64");
    out = v->get<uint64_t>();
  }
  // The message kept names the member that failed first in the order the decoder asks for them,
  // which need not be their order in the reply.
  void Fail(std::string_view name, std::string_view type) {
    if (error.empty()) error = fmt::format("json: cannot decode member {} as {}", name, type);
  }
  // Null passes without an error and decodes to a default record, so callers still have to test
  // is_object before they read members.
  void Object(const Json& v, std::string_view what) {
    if (!v.is_object() && !v.is_null() && error.empty()) {
      error = fmt::format("json: cannot decode {} from a non-object", what);
    }
  }

  uam::Rule Rule(const Json& obj) {
    uam::Rule r;
    Object(obj, "rule");
    if (!obj.is_object()) return r;
    Int(obj, "id", r.ID);
    Text(obj, "owner", r.Owner);
    Bool(obj, "active", r.Active);
    Text(obj, "label", r.Label);
    Text(obj, "domain", r.Domain);
    Text(obj, "cookie_ttl", r.CookieTtl);
    if (const Json* p = MemberFold(obj, "paths"); p != nullptr && !p->is_null()) {
      // The matchers' decoder reports through its own result, so its error is carried over by
      // hand, again only if it is the first.
      auto paths = uam::DecodePathMatchers(*p);
      if (!paths) {
        if (error.empty()) error = "json: " + paths.error().text();
      } else {
        r.Paths = std::make_shared<const uam::PathMatchers>(std::move(*paths));
      }
    }
    return r;
  }

  // Works like Rule, except that hits is read as unsigned and may exceed INT64_MAX.
  uam::Counter Counter(const Json& obj) {
    uam::Counter c;
    Object(obj, "counter");
    if (!obj.is_object()) return c;
    Int(obj, "id", c.ID);
    Bool(obj, "active", c.Active);
    Text(obj, "domain", c.Domain);
    Uint(obj, "hits", c.Hits);
    Text(obj, "label", c.Label);
    return c;
  }

  // A bad element does not end the loop: its partly filled record is appended, and DecodeReply
  // then discards the whole list because of the error.
  template <class T, class F>
  std::vector<T> List(const Json& v, F one) {
    std::vector<T> out;
    // Go encodes a nil slice as null, so null counts as an empty list.
    if (v.is_null()) return out;
    if (!v.is_array()) {
      if (error.empty()) error = "json: cannot decode a list from a non-array";
      return out;
    }
    for (const Json& e : v) out.push_back(one(e));
    return out;
  }
};

// Decodes a non-empty reply body; an empty one (204) leaves the result as it is.
template <class T, class F>
Result<T> DecodeReply(const std::string& body, F decode) {
  if (body.empty()) return T{};
  auto doc = uam::ParseJson(body);
  if (!doc) return std::unexpected(Error::Wrap("uam: decode response", doc.error()));
  Decoder d;
  // May be half filled after a failure, which is why the error is tested before it is returned.
  T out = decode(d, *doc);
  if (!d.error.empty()) return std::unexpected(Error::Wrap("uam: decode response", Error(d.error)));
  return out;
}

// Rule and counter lists of a busy server stay far below this; a longer reply is a fault.
constexpr size_t kMaxReply = size_t{16} << 20;

// Gives "code: message" if the body is an object with a non-empty code, as in "internal: boom".
// Plain text, a mistyped member or an empty code falls back to the status number, so the caller
// gets a readable text either way.
std::string RefusalText(long status, const std::string& body) {
  auto doc = uam::ParseJson(body);
  if (doc && doc->is_object()) {
    Decoder d;
    std::string code, message;
    d.Text(*doc, "code", code);
    d.Text(*doc, "message", message);
    if (d.error.empty() && !code.empty()) return fmt::format("{}: {}", code, message);
  }
  return fmt::format("uam: request failed with status {}", status);
}

}  // namespace

// Connects to nothing yet, so a wrong socket path shows only as the error of a later call.
Client::Client(std::string socket_path, std::string caller, std::chrono::milliseconds timeout)
    : socket_path_(std::move(socket_path)), caller_(std::move(caller)), timeout_(timeout) {}

// A null `body` sends neither body nor Content-Type, whereas a pointer to an empty string still
// sends the type. On success the text returned may be empty.
Result<std::string> Client::Do(std::string_view method, std::string_view path,
                               const std::vector<std::pair<std::string, std::string>>& query,
                               const std::string* body) const {
  url::Values values;
  for (const auto& [k, v] : query) values[k].push_back(v);
  // The transport ignores the host; the service does not look at it.
  std::string target = "http://uam" + std::string(path);
  // Encoding keeps a value in one piece: an owner of "o&x=1" travels as o%26x%3D1. Without filters
  // the target gets no bare question mark.
  if (!values.empty()) target += "?" + url::Encode(values);

  httpclient::Request req;
  req.method = std::string(method);
  req.url = std::move(target);
  req.unix_socket = socket_path_;
  req.no_proxy = true;
  req.timeout = timeout_;
  req.max_reply = kMaxReply;
  if (body != nullptr) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.headers.emplace_back("X-Kelvar-Caller", caller_);
  req.headers.emplace_back("X-Kelvar-Domain-Owned", "yes");
  auto out = httpclient::Do(req);
  if (!out) {
    // Separates a reply that broke off or passed the size bound from a request that got no reply.
    // Neither wording proves that a write had no effect, as a time-out can strike after the
    // service has acted.
    const bool reading = out.error().stage == httpclient::Stage::kReply;
    return std::unexpected(Error::Wrap(reading ? "uam: read response" : "uam request failed",
                                       std::move(out.error().error)));
  }
  const long status = out->status;
  std::string reply = std::move(out->body);
  if (status < 200 || status > 299) return Fail(RefusalText(status, reply));
  return reply;
}

// Empty texts and a rule_id of 0 or less mean "no filter" and are not sent.
Result<std::vector<uam::Rule>> Client::ListRules(std::string_view owner, std::string_view domain,
                                                 int64_t rule_id) const {
  std::vector<std::pair<std::string, std::string>> q;
  if (!owner.empty()) q.emplace_back("owner", owner);
  if (!domain.empty()) q.emplace_back("domain", domain);
  if (rule_id > 0) q.emplace_back("rule_id", std::to_string(rule_id));
  auto body = Do("GET", "/uam/v1/rules", q, nullptr);
  if (!body) return std::unexpected(body.error());
  return DecodeReply<std::vector<uam::Rule>>(*body, [](Decoder& d, const Json& v) {
    // `d` is captured by reference, so a failure in one rule lands in the Decoder that DecodeReply
    // checks.
    return d.List<uam::Rule>(v, [&d](const Json& e) { return d.Rule(e); });
  });
}

Result<std::vector<uam::Counter>> Client::Counters(std::string_view owner, std::string_view domain,
                                                   int64_t rule_id, std::string_view since) const {
  std::vector<std::pair<std::string, std::string>> q;
  if (!owner.empty()) q.emplace_back("owner", owner);
  if (!domain.empty()) q.emplace_back("domain", domain);
  if (rule_id > 0) q.emplace_back("rule_id", std::to_string(rule_id));
  if (!since.empty()) q.emplace_back("since", since);
  auto body = Do("GET", "/uam/v1/counters", q, nullptr);
  if (!body) return std::unexpected(body.error());
  return DecodeReply<std::vector<uam::Counter>>(*body, [](Decoder& d, const Json& v) {
    return d.List<uam::Counter>(v, [&d](const Json& e) { return d.Counter(e); });
  });
}

Result<int64_t> Client::Test(std::string_view url) const {
  auto body = Do("GET", "/uam/v1/test", {{"url", std::string(url)}}, nullptr);
  if (!body) return std::unexpected(body.error());
  return DecodeReply<int64_t>(*body, [](Decoder& d, const Json& v) {
    // Remains 0 when rule_id is missing or null, which a caller cannot tell from a URL that
    // triggers no rule.
    int64_t id = 0;
    d.Object(v, "test result");
    if (v.is_object()) d.Int(v, "rule_id", id);
    return id;
  });
}

Result<uam::Rule> Client::CreateRule(std::string_view payload) const {
  // Do takes a pointer to a string, so the view is copied into a local that outlives the call.
  const std::string body(payload);
  auto reply = Do("POST", "/uam/v1/rules", {}, &body);
  if (!reply) return std::unexpected(reply.error());
  return DecodeReply<uam::Rule>(*reply, [](Decoder& d, const Json& v) { return d.Rule(v); });
}

Result<uam::Rule> Client::UpdateRule(int64_t id, std::string_view payload) const {
  const std::string body(payload);
  auto reply = Do("PATCH", "/uam/v1/rules/" + std::to_string(id), {}, &body);
  if (!reply) return std::unexpected(reply.error());
  return DecodeReply<uam::Rule>(*reply, [](Decoder& d, const Json& v) { return d.Rule(v); });
}

// Whatever text comes with a 2xx status is ignored.
Status Client::DeleteRule(int64_t id) const {
  auto reply = Do("DELETE", "/uam/v1/rules/" + std::to_string(id), {}, nullptr);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// Both verbs decode the reply alike, so after a PUT the result is the flag as the service reports
// it, not the value that was sent.
Result<std::optional<bool>> Client::Flag(std::string_view path, std::string_view key,
                                         std::optional<bool> set) const {
  std::string body;
  // Doubled braces are fmt's escape for single ones, so "enabled" and true give {"enabled":true}.
  // The key is not escaped, which suits the fixed names passed below.
  if (set) body = fmt::format("{{\"{}\":{}}}", key, *set);
  auto reply = Do(set ? "PUT" : "GET", path, {}, set ? &body : nullptr);
  if (!reply) return std::unexpected(reply.error());
  return DecodeReply<std::optional<bool>>(*reply, [key](Decoder& d, const Json& v) {
    std::optional<bool> flag;
    d.Object(v, key);
    if (v.is_object()) d.OptBool(v, key, flag);
    return flag;
  });
}

Result<uam::Settings> Client::Settings() const {
  auto v = Flag("/uam/v1/service/settings", "enabled", std::nullopt);
  if (!v) return std::unexpected(v.error());
  // `v` has two layers: the outer one held the error tested above, the inner one may still be
  // empty and is passed on like that.
  return uam::Settings{*v};
}

Result<uam::Settings> Client::SetSettings(bool enabled) const {
  auto v = Flag("/uam/v1/service/settings", "enabled", enabled);
  if (!v) return std::unexpected(v.error());
  return uam::Settings{*v};
}

Result<uam::Visibility> Client::Visibility() const {
  auto v = Flag("/uam/v1/service/visibility", "allowed_for_users", std::nullopt);
  if (!v) return std::unexpected(v.error());
  return uam::Visibility{*v};
}

Result<uam::Visibility> Client::SetVisibility(bool allowed) const {
  auto v = Flag("/uam/v1/service/visibility", "allowed_for_users", allowed);
  if (!v) return std::unexpected(v.error());
  return uam::Visibility{*v};
}

}  // namespace vigil::uamclient
