// The native, json and jsonlegacy audit formats, and reading the json form back.

#include <nlohmann/json.hpp>

#include "tessark/internal/auditlog/auditlog.h"
#include "tessark/internal/auditlog/json_out.h"
#include "tessark/waf.h"

namespace tessark::auditlog {

using internal::JsonOut;

namespace {

bool HasPart(const AuditLog& log, char letter) {
  return log.parts.find(letter) != std::string::npos;
}

// Each line starts with its newline, because the text before it was left open; the section loop in
// Format adds the closing one. A header {"x", {"1", "2"}} becomes "\nx: 1\nx: 2", and a name with
// no values writes nothing. The map yields names in sorted order, not in the order they arrived.
void AppendHeaderLines(std::string& out, const std::map<std::string, std::vector<std::string>>& h) {
  for (const auto& [name, values] : h) {
    for (const auto& v : values) {
      out += '\n';
      out += name;
      out += ": ";
      out += v;
    }
  }
}

}  // namespace

// native

NativeFormatter::NativeFormatter() : boundary_([] { return RandomString(10); }) {}
NativeFormatter::NativeFormatter(BoundaryFn boundary) : boundary_(std::move(boundary)) {}

// Writes one section per letter of log.parts, in the order the letters stand there and without
// removing repeats, so "HB" puts H first. An empty parts string gives empty text and never calls
// the boundary function.
vigil::Result<std::string> NativeFormatter::Format(const AuditLog& log) const {
  std::string out;
  if (log.parts.empty()) return out;
  const auto& t = log.transaction;
  // The boundary is drawn once per record so that all its sections can be matched to each other.
  // With "kQzUaiTbLm" and part B the separator line reads "--kQzUaiTbLm-B--".
  const std::string boundary = "--" + boundary_() + "-";
  const std::string summary = fmt::format("[{}] {} {} {} {} {}", t.timestamp, t.id, t.client_ip,
                                          t.client_port, t.host_ip, t.host_port);
  for (char part : log.parts) {
    out += boundary;
    out += part;
    out += "--\n";
    // The summary is left without a newline. Each case therefore has to begin what it adds with
    // '\n', and the one appended after the switch ends the section.
    out += summary;
    switch (part) {
      case 'B':
        fmt::format_to(std::back_inserter(out), "\n{} {} {}", t.request.method, t.request.uri,
                       t.request.protocol);
        AppendHeaderLines(out, t.request.headers);
        break;
      case 'C':
        // An empty body adds no line at all, so the section then holds just its separator and the
        // summary.
        if (!t.request.body.empty()) {
          out += '\n';
          out += t.request.body;
        }
        break;
      case 'E':
        if (!t.response.body.empty()) {
          out += '\n';
          out += t.response.body;
        }
        break;
      case 'F':
        AppendHeaderLines(out, t.response.headers);
        break;
      case 'H':
        for (const auto& m : log.messages) {
          // Messages without an error text are skipped to avoid blank lines. The fixed labels
          // below are written even when there are no messages.
          if (m.error_message.empty()) continue;
          out += '\n';
          out += m.error_message;
        }
        out += "\nStopwatch: \nResponse-Body-Transformed: \nProducer: \nServer: ";
        break;
      case 'K':
        for (const auto& m : log.messages) {
          out += '\n';
          out += m.data.raw;
        }
        break;
      // Letters with no case of their own, such as A and Z, still get a separator and the summary,
      // so the output shows that the part was asked for.
      default:
        break;
    }
    out += '\n';
  }
  return out;
}

// json

void AppendMessageDataJson(std::string& out, const AuditLogMessageData& d) {
  // Appends a single object to out through its own JsonOut, without touching what out already
  // holds. ParseJsonLog reads these keys by name, so renaming one here must be matched there.
  JsonOut j(out);
  j.BeginObject();
  j.Key("file").String(d.file);
  j.Key("line").Int(d.line);
  j.Key("id").Int(d.id);
  j.Key("rev").String(d.rev);
  j.Key("msg").String(d.msg);
  j.Key("data").String(d.data);
  // Severity is stored as the enum's number, kCritical as 2, and ParseJsonLog casts that number
  // back.
  j.Key("severity").Int(static_cast<int>(d.severity));
  j.Key("ver").String(d.ver);
  j.Key("maturity").Int(d.maturity);
  j.Key("accuracy").Int(d.accuracy);
  j.Key("tags").Strings(d.tags);
  j.Key("raw").String(d.raw);
  j.EndObject();
}

// The letters in log.parts decide just one thing here: whether request and response headers are
// written or replaced by null. Bodies, files and messages do not depend on them. Tests compare the
// output byte for byte, so the order of the keys is part of the format.
vigil::Result<std::string> JsonFormatter::Format(const AuditLog& log) const {
  std::string out;
  // Only a size hint: escaping, headers and messages can push the text past it, and the string
  // then grows as usual.
  out.reserve(1024 + log.transaction.request.body.size() + log.transaction.response.body.size());
  JsonOut j(out);
  const auto& t = log.transaction;
  j.BeginObject();
  j.Key("transaction").BeginObject();
  j.Key("timestamp").String(t.timestamp);
  j.Key("unix_timestamp").Int(t.unix_timestamp);
  j.Key("id").String(t.id);
  j.Key("client_ip").String(t.client_ip);
  j.Key("client_port").Int(t.client_port);
  j.Key("host_ip").String(t.host_ip);
  j.Key("host_port").Int(t.host_port);
  j.Key("server_id").String(t.server_id);
  // An absent request leaves out the whole key. The reader sets has_request when it finds an
  // object here, so writing an empty object instead would turn "no request" into an empty one.
  if (t.has_request) {
    const auto& r = t.request;
    j.Key("request").BeginObject();
    j.Key("method").String(r.method);
    j.Key("protocol").String(r.protocol);
    j.Key("uri").String(r.uri);
    j.Key("http_version").String(r.http_version);
    j.Key("headers");
    // The key stays in place either way. Without part B its value is null, which Hdrs reads back
    // as an empty map, so the headers are lost but the record still parses.
    if (HasPart(log, 'B')) {
      j.Headers(r.headers);
    } else {
      j.Null();
    }
    j.Key("body").String(r.body);
    j.Key("files");
    // No files is written as null, not as an empty array. The reader walks the value only if it is
    // an array, so both would read back the same.
    if (r.files.empty()) {
      j.Null();
    } else {
      j.BeginArray();
      for (const auto& f : r.files) {
        j.BeginObject();
        j.Key("name").String(f.name);
        j.Key("size").Int(f.size);
        j.Key("mime").String(f.mime);
        j.EndObject();
      }
      j.EndArray();
    }
    // The argument collection is not serialised.
    j.Key("args").Raw("{}");
    // Taken from the record's own field, not computed from the body: a record with an empty body
    // can still say 42.
    j.Key("length").Int(r.length);
    j.EndObject();
  }
  if (t.has_response) {
    const auto& r = t.response;
    j.Key("response").BeginObject();
    j.Key("protocol").String(r.protocol);
    j.Key("status").Int(r.status);
    j.Key("headers");
    // With part F and no headers this gives {}, without part F it gives null, so the two cases can
    // be told apart in the output.
    if (HasPart(log, 'F')) {
      j.Headers(r.headers);
    } else {
      j.Null();
    }
    j.Key("body").String(r.body);
    j.EndObject();
  }
  if (t.has_producer) {
    const auto& p = t.producer;
    j.Key("producer").BeginObject();
    j.Key("connector").String(p.connector);
    j.Key("version").String(p.version);
    j.Key("server").String(p.server);
    j.Key("rule_engine").String(p.rule_engine);
    j.Key("stopwatch").String(p.stopwatch);
    j.Key("rulesets").Strings(p.rulesets);
    j.EndObject();
  }
  j.Key("highest_severity").String(t.highest_severity);
  j.Key("is_interrupted").Bool(t.is_interrupted);
  j.EndObject();
  // With no messages the key is left out, unlike the null used for an empty file list.
  if (!log.messages.empty()) {
    j.Key("messages").BeginArray();
    for (const auto& m : log.messages) {
      j.BeginObject();
      j.Key("actionset").String(m.actionset);
      j.Key("message").String(m.message);
      j.Key("error_message").String(m.error_message);
      j.Key("data");
      // The data object is built in a string of its own and then inserted raw. Passing it to
      // String would quote it and make it text instead of a nested object.
      std::string data;
      AppendMessageDataJson(data, m.data);
      j.Raw(data);
      j.EndObject();
    }
    j.EndArray();
  }
  j.EndObject();
  return out;
}

// jsonlegacy

namespace {

// Joins the values of a header into one string, so {"accept", {"a", "b"}} becomes "accept":"a, b".
// Where one value ended and the next began cannot be recovered from this form.
void LegacyHeaders(JsonOut& j, const std::map<std::string, std::vector<std::string>>& h) {
  j.BeginObject();
  for (const auto& [name, values] : h) {
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) joined += ", ";
      joined += values[i];
    }
    j.Key(name).String(joined);
  }
  j.EndObject();
}

}  // namespace

// Uses its own key names and places request and response beside transaction, not inside it. It
// does not look at log.parts and writes no bodies. ParseJsonLog expects the layout of
// JsonFormatter, not this one.
vigil::Result<std::string> JsonLegacyFormatter::Format(const AuditLog& log) const {
  std::string out;
  JsonOut j(out);
  const auto& t = log.transaction;
  j.BeginObject();
  j.Key("transaction").BeginObject();
  j.Key("time").String(t.timestamp);
  j.Key("transaction_id").String(t.id);
  j.Key("remote_address").String(t.client_ip);
  j.Key("remote_port").Int(t.client_port);
  j.Key("local_address").String(t.host_ip);
  j.Key("local_port").Int(t.host_port);
  j.EndObject();
  if (t.has_request) {
    j.Key("request").BeginObject();
    // The last field is http_version, whereas the native B section prints protocol; the two are
    // separate fields and can differ.
    j.Key("request_line")
        .String(fmt::format("{} {} {}", t.request.method, t.request.uri, t.request.http_version));
    // Request headers are left out when empty, while the response below always gets the key, as {}
    // if it has none.
    if (!t.request.headers.empty()) {
      j.Key("headers");
      LegacyHeaders(j, t.request.headers);
    }
    j.EndObject();
  }
  if (t.has_response) {
    j.Key("response").BeginObject();
    j.Key("status").Int(t.response.status);
    j.Key("protocol").String(t.response.protocol);
    j.Key("headers");
    LegacyHeaders(j, t.response.headers);
    j.EndObject();
  }
  // Either a producer or one message is enough for this block, so the code inside has to cope with
  // the other being absent.
  if (t.has_producer || !log.messages.empty()) {
    j.Key("audit_data").BeginObject();
    j.Key("messages");
    if (log.messages.empty()) {
      j.Null();
    } else {
      j.BeginArray();
      for (const auto& m : log.messages) j.String(m.message);
      j.EndArray();
    }
    j.Key("error_messages").Null();
    j.Key("handler").String("");
    j.Key("stopwatch").BeginObject();
    // The counters are constant zeros, written so that the stopwatch object always has the same
    // keys.
    for (const char* k : {"Combined", "P1", "P2", "P3", "P4", "P5", "Sr", "Sw", "L", "Gc"}) {
      j.Key(k).Int(0);
    }
    j.EndObject();
    j.Key("response_body_dechunked").Bool(false);
    std::vector<std::string> producer;
    if (t.has_producer) {
      // The connector comes first and is skipped when empty, then the rulesets follow. An empty
      // connector with {"crs/4"} gives ["crs/4"]; if nothing was collected, Strings writes null.
      if (!t.producer.connector.empty()) producer.push_back(t.producer.connector);
      producer.insert(producer.end(), t.producer.rulesets.begin(), t.producer.rulesets.end());
    }
    j.Key("producer").Strings(producer);
    j.Key("server").String("");
    j.Key("engine_mode").String(t.has_producer ? t.producer.rule_engine : std::string());
    j.EndObject();
  }
  j.EndObject();
  return out;
}

// Reading the json form back.

namespace {

using nlohmann::json;

// A missing key or a value of another type gives the empty string instead of an error. Since find
// returns end() on anything but an object, this also holds when o itself is not an object.
std::string Str(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Only JSON integers count; a value such as 7.0 is a float and gives 0. Reading as int64_t keeps
// nanosecond timestamps exact, which a double could not.
int64_t Num(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
// A missing or null value gives an empty list, but an array holding a non-string makes get throw.
// ParseJsonLog catches that and rejects the whole record.
std::vector<std::string> Strs(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return {};
  return it->get<std::vector<std::string>>();
}
// Null, as written when the headers part was not selected, gives an empty map. Inside an object
// each value must be an array of strings, otherwise get throws and the parse fails.
std::map<std::string, std::vector<std::string>> Hdrs(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_object()) return {};
  return it->get<std::map<std::string, std::vector<std::string>>>();
}

}  // namespace

// Lenient about single fields, strict about structure: an absent or mistyped scalar keeps a
// default, while bad syntax or a non-object root fails. The text does not record the parts, so
// log.parts stays empty and a caller has to set it before formatting the record again.
vigil::Result<AuditLog> ParseJsonLog(std::string_view text) {
  AuditLog log;
  try {
    json doc = json::parse(text);
    // Texts such as [] or 7 are valid JSON and pass the parse, so they have to be turned away
    // here.
    if (!doc.is_object()) return vigil::Fail("audit record: not a JSON object");
    if (auto it = doc.find("transaction"); it != doc.end() && it->is_object()) {
      const json& o = *it;
      auto& t = log.transaction;
      t.timestamp = Str(o, "timestamp");
      t.unix_timestamp = Num(o, "unix_timestamp");
      t.id = Str(o, "id");
      t.client_ip = Str(o, "client_ip");
      t.client_port = static_cast<int>(Num(o, "client_port"));
      t.host_ip = Str(o, "host_ip");
      t.host_port = static_cast<int>(Num(o, "host_port"));
      t.server_id = Str(o, "server_id");
      t.highest_severity = Str(o, "highest_severity");
      if (auto b = o.find("is_interrupted"); b != o.end() && b->is_boolean()) {
        t.is_interrupted = b->get<bool>();
      }
      if (auto r = o.find("request"); r != o.end() && r->is_object()) {
        t.has_request = true;
        auto& q = t.request;
        q.method = Str(*r, "method");
        q.protocol = Str(*r, "protocol");
        q.uri = Str(*r, "uri");
        q.http_version = Str(*r, "http_version");
        q.headers = Hdrs(*r, "headers");
        q.body = Str(*r, "body");
        q.length = static_cast<int32_t>(Num(*r, "length"));
        if (auto f = r->find("files"); f != r->end() && f->is_array()) {
          for (const auto& e : *f) {
            // The initialiser is positional: mime, name, size, as the struct has them. The JSON
            // writes name first, so its order must not be copied here.
            q.files.push_back({Str(e, "mime"), Str(e, "name"), Num(e, "size")});
          }
        }
      }
      if (auto r = o.find("response"); r != o.end() && r->is_object()) {
        t.has_response = true;
        t.response.protocol = Str(*r, "protocol");
        t.response.status = static_cast<int>(Num(*r, "status"));
        t.response.headers = Hdrs(*r, "headers");
        t.response.body = Str(*r, "body");
      }
      if (auto p = o.find("producer"); p != o.end() && p->is_object()) {
        t.has_producer = true;
        t.producer.connector = Str(*p, "connector");
        t.producer.version = Str(*p, "version");
        t.producer.server = Str(*p, "server");
        t.producer.rule_engine = Str(*p, "rule_engine");
        t.producer.stopwatch = Str(*p, "stopwatch");
        t.producer.rulesets = Strs(*p, "rulesets");
      }
    }
    if (auto ms = doc.find("messages"); ms != doc.end() && ms->is_array()) {
      for (const auto& e : *ms) {
        AuditLogMessage m;
        m.actionset = Str(e, "actionset");
        m.message = Str(e, "message");
        m.error_message = Str(e, "error_message");
        if (auto d = e.find("data"); d != e.end() && d->is_object()) {
          m.data.file = Str(*d, "file");
          m.data.line = static_cast<int>(Num(*d, "line"));
          m.data.id = static_cast<int>(Num(*d, "id"));
          m.data.rev = Str(*d, "rev");
          m.data.msg = Str(*d, "msg");
          m.data.data = Str(*d, "data");
          m.data.severity = static_cast<RuleSeverity>(Num(*d, "severity"));
          m.data.ver = Str(*d, "ver");
          m.data.maturity = static_cast<int>(Num(*d, "maturity"));
          m.data.accuracy = static_cast<int>(Num(*d, "accuracy"));
          m.data.tags = Strs(*d, "tags");
          m.data.raw = Str(*d, "raw");
        }
        log.messages.push_back(std::move(m));
      }
    }
  } catch (const json::exception& e) {
    // Covers both syntax errors from parse and type errors from Strs and Hdrs. The partly filled
    // log is discarded, so callers get either a full record or an error.
    return vigil::Fail(e.what());
  }
  return log;
}

}  // namespace tessark::auditlog
