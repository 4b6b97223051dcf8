/*
 * Checks the text the audit log formatters produce, mostly by comparing whole records byte for
 * byte, so a changed key order or escape shows up as a failure. The tests start from one shared
 * record and one message builder, then add just the response, producer or messages that a case
 * needs. Random boundaries, the clock and the time zone are replaced by fixed functions where
 * exact output is expected. The json form is also read back and formatted again, and the last test
 * looks up formatters and writers by name.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessark/internal/auditlog/auditlog.h"

namespace tessark::auditlog {
namespace {

using nlohmann::json;

AuditLog SampleRecord(std::string parts) {
  AuditLog log;
  log.parts = std::move(parts);
  auto& t = log.transaction;
  t.timestamp = "2024/03/05 07:08:09";
  t.unix_timestamp = 1709622489123456789;
  t.id = "abc";
  t.client_ip = "10.0.0.1";
  t.client_port = 5555;
  t.host_ip = "10.0.0.2";
  t.host_port = 80;
  t.server_id = "example.com";
  t.has_request = true;
  t.request.method = "GET";
  t.request.protocol = "HTTP/1.1";
  t.request.uri = "/a?x=<1>";
  t.request.length = 42;
  return log;
}

// The id goes into the message text, data.id and the raw rule, so two messages in one record can
// be told apart. The error_message stays empty, which matters for the native H section.
AuditLogMessage SampleMessage(int id) {
  AuditLogMessage m;
  m.actionset = "comp/1";
  m.message = "attack " + std::to_string(id);
  m.data.file = "rules.conf";
  m.data.line = 7;
  m.data.id = id;
  m.data.msg = m.message;
  m.data.data = "x=1";
  m.data.severity = RuleSeverity::kCritical;
  m.data.tags = {"t1"};
  m.data.raw = "SecRule ARGS \"@rx x\" \"id:" + std::to_string(id) + "\"";
  return m;
}

TEST(NativeFormat, Sections) {
  // A fixed boundary of ten characters, as long as the default one, makes the separator lines
  // predictable.
  NativeFormatter f([] { return std::string("kQzUaiTbLm"); });
  const std::string summary = "[2024/03/05 07:08:09] abc 10.0.0.1 5555 10.0.0.2 80";
  struct Case {
    std::string parts;
    std::string want;
  } cases[] = {
      {"", ""},
      {"BH", "--kQzUaiTbLm-B--\n" + summary + "\nGET /a?x=<1> HTTP/1.1\n" + "--kQzUaiTbLm-H--\n" +
                 summary + "\nStopwatch: \nResponse-Body-Transformed: \nProducer: \nServer: \n"},
      {"AZ", "--kQzUaiTbLm-A--\n" + summary + "\n--kQzUaiTbLm-Z--\n" + summary + "\n"},
  };
  // The table covers empty parts giving empty output, the fixed labels of H, and letters without
  // content of their own, where only separator and summary appear.
  for (const auto& c : cases) {
    auto out = f.Format(SampleRecord(c.parts));
    ASSERT_TRUE(out) << c.parts;
    EXPECT_EQ(*out, c.want) << c.parts;
  }

  // Fills the sections the table leaves bare. The checks search for fragments that include the
  // neighbouring newlines, so a missing or doubled line break also fails them.
  AuditLog log = SampleRecord("BCEFHK");
  log.transaction.request.headers = {{"host", {"a"}}, {"x", {"1", "2"}}};
  log.transaction.request.body = "q=1";
  log.transaction.response.body = "<html>";
  log.transaction.response.headers = {{"server", {"s"}}};
  log.messages = {SampleMessage(1), SampleMessage(2)};
  // Only the first message gets an error text. The H check below wants "Stopwatch: " directly
  // after that line, which proves that the second message adds no blank line.
  log.messages[0].error_message = "[id \"1\"] line";
  auto out = f.Format(log);
  ASSERT_TRUE(out);
  // The fragment runs into the C separator, so it also shows that the two values of x get a line
  // each and that nothing follows the headers.
  EXPECT_NE(out->find("HTTP/1.1\nhost: a\nx: 1\nx: 2\n--kQzUaiTbLm-C--\n" + summary + "\nq=1\n"),
            std::string::npos)
      << *out;
  EXPECT_NE(out->find("-E--\n" + summary + "\n<html>\n"), std::string::npos);
  EXPECT_NE(out->find("-F--\n" + summary + "\nserver: s\n"), std::string::npos);
  EXPECT_NE(out->find("-H--\n" + summary + "\n[id \"1\"] line\nStopwatch: "), std::string::npos);
  EXPECT_NE(out->find("-K--\n" + summary + "\n" + log.messages[0].data.raw + "\n" +
                      log.messages[1].data.raw + "\n"),
            std::string::npos);
}

TEST(NativeFormat, DefaultBoundaryIsRandomPerRecord) {
  NativeFormatter f;
  auto a = f.Format(SampleRecord("B"));
  auto b = f.Format(SampleRecord("B"));
  ASSERT_TRUE(a && b);
  // The first separator line takes 17 characters: "--", ten random ones, then "-B--\n". The check
  // is an ASSERT because substr throws if its start lies past the end.
  ASSERT_GE(a->size(), 17u);
  EXPECT_EQ(a->substr(0, 2), "--");
  EXPECT_EQ(a->substr(12, 5), "-B--\n");
  // The first 12 characters are "--" and the random part, so this compares just the boundaries of
  // two otherwise equal records.
  EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
}

// Pins the exact bytes for a record without messages, including which empty values become null, {}
// or an empty string, and that no "messages" key appears.
TEST(JsonFormat, GoldenWithoutMessages) {
  AuditLog log = SampleRecord("BCFH");
  auto& t = log.transaction;
  t.request.headers = {{"x", {"1", "2"}}, {"a", {"\xff"}}};
  // U+2028 is legal inside a JSON string, but the expected text has it as an escape.
  t.request.body = "b\u2028";
  // No response headers are set, so with part F selected the output must show {} and not null.
  t.has_response = true;
  t.response.status = 200;
  t.has_producer = true;
  t.producer.rule_engine = "On";
  auto out = JsonFormatter().Format(log);
  ASSERT_TRUE(out);
  EXPECT_EQ(
      *out,
      R"({"transaction":{"timestamp":"2024/03/05 07:08:09","unix_timestamp":1709622489123456789,)"
      R"("id":"abc","client_ip":"10.0.0.1","client_port":5555,"host_ip":"10.0.0.2","host_port":80,)"
      R"("server_id":"example.com","request":{"method":"GET","protocol":"HTTP/1.1",)"
      R"("uri":"/a?x=\u003c1\u003e","http_version":"","headers":{"a":["\ufffd"],"x":["1","2"]},)"
      R"("body":"b\u2028","files":null,"args":{},"length":42},"response":{"protocol":"",)"
      R"("status":200,"headers":{},"body":""},"producer":{"connector":"","version":"",)"
      R"("server":"","rule_engine":"On","stopwatch":"","rulesets":null},)"
      R"("highest_severity":"","is_interrupted":false}})");
}

// Goes from record to JSON and back to a record, then to JSON once more. The first output is also
// parsed with the JSON library directly, so a mistake shared by formatter and reader would not go
// unnoticed.
TEST(JsonFormat, MessagesAndRoundTrip) {
  // Part B has to be among the letters, otherwise the headers would be written as null and could
  // not be compared after reading back.
  AuditLog log = SampleRecord("ABK");
  log.transaction.request.headers = {{"host", {"h"}}};
  log.transaction.request.files = {{"image/png", "a.png", 13}};
  log.messages = {SampleMessage(1), SampleMessage(2)};
  auto out = JsonFormatter().Format(log);
  ASSERT_TRUE(out);
  json doc = json::parse(*out);
  ASSERT_EQ(doc["messages"].size(), 2u);
  EXPECT_EQ(doc["messages"][1]["data"]["severity"], 2);
  EXPECT_EQ(doc["messages"][1]["data"]["id"], 2);
  EXPECT_TRUE(doc["transaction"]["request"]["args"].is_object());
  // An absent response or producer must leave no key, since the reader takes an object there as a
  // sign that one exists.
  EXPECT_FALSE(doc["transaction"].contains("response"));
  EXPECT_FALSE(doc["transaction"].contains("producer"));

  // Without part B the request headers are null.
  auto no_b = JsonFormatter().Format(SampleRecord("C"));
  ASSERT_TRUE(no_b);
  EXPECT_TRUE(json::parse(*no_b)["transaction"]["request"]["headers"].is_null());
  EXPECT_FALSE(json::parse(*no_b).contains("messages"));

  auto back = ParseJsonLog(*out);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(back->parts.empty());
  EXPECT_EQ(back->transaction.id, "abc");
  // The value is above 2^53, so this would fail if the number passed through a double on its way.
  EXPECT_EQ(back->transaction.unix_timestamp, log.transaction.unix_timestamp);
  EXPECT_EQ(back->transaction.request.uri, "/a?x=<1>");
  EXPECT_EQ(back->transaction.request.headers, log.transaction.request.headers);
  ASSERT_EQ(back->transaction.request.files.size(), 1u);
  EXPECT_EQ(back->transaction.request.files[0].size, 13);
  ASSERT_EQ(back->messages.size(), 2u);
  EXPECT_EQ(back->messages[1].data.raw, log.messages[1].data.raw);
  EXPECT_EQ(back->messages[1].data.severity, RuleSeverity::kCritical);
  // Formatting the read-back record again gives the same bytes (the parts decide only null
  // headers, which this record has).
  back->parts = log.parts;
  EXPECT_EQ(*JsonFormatter().Format(*back), *out);

  // Input cut off in the middle must come back as a failed result; the library's parse exception
  // may not escape.
  EXPECT_FALSE(ParseJsonLog("{\"transaction\":"));
}

TEST(JsonLegacyFormat, Layout) {
  AuditLog log = SampleRecord("BCFH");
  auto& t = log.transaction;
  // The legacy request line ends with http_version, which the shared record leaves empty.
  t.request.http_version = "HTTP/1.1";
  t.request.headers = {{"accept", {"a", "b"}}};
  t.has_response = true;
  t.response.status = 403;
  t.has_producer = true;
  t.producer.rule_engine = "On";
  t.producer.rulesets = {"crs/4"};
  auto out = JsonLegacyFormatter().Format(log);
  ASSERT_TRUE(out);
  EXPECT_EQ(
      *out,
      R"({"transaction":{"time":"2024/03/05 07:08:09","transaction_id":"abc",)"
      R"("remote_address":"10.0.0.1","remote_port":5555,"local_address":"10.0.0.2",)"
      R"("local_port":80},"request":{"request_line":"GET /a?x=\u003c1\u003e HTTP/1.1",)"
      R"("headers":{"accept":"a, b"}},"response":{"status":403,"protocol":"","headers":{}},)"
      R"("audit_data":{"messages":null,"error_messages":null,"handler":"","stopwatch":)"
      R"({"Combined":0,"P1":0,"P2":0,"P3":0,"P4":0,"P5":0,"Sr":0,"Sw":0,"L":0,"Gc":0},)"
      R"("response_body_dechunked":false,"producer":["crs/4"],"server":"","engine_mode":"On"}})");

  // With neither producer nor messages the audit_data block must vanish, and empty request headers
  // must leave out their key.
  auto only_b = JsonLegacyFormatter().Format(SampleRecord("B"));
  ASSERT_TRUE(only_b);
  json doc = json::parse(*only_b);
  EXPECT_TRUE(doc.contains("request"));
  EXPECT_FALSE(doc["request"].contains("headers"));
  EXPECT_FALSE(doc.contains("response"));
  EXPECT_FALSE(doc.contains("audit_data"));

  // One message without a producer is enough to bring audit_data back; its producer list is then
  // null and engine_mode an empty string.
  AuditLog with_msg = SampleRecord("K");
  with_msg.messages = {SampleMessage(9)};
  json m = json::parse(*JsonLegacyFormatter().Format(with_msg));
  EXPECT_EQ(m["audit_data"]["messages"], json::array({"attack 9"}));
  EXPECT_TRUE(m["audit_data"]["producer"].is_null());
  EXPECT_EQ(m["audit_data"]["engine_mode"], "");
}

// Replaces the clock and the zone offset. The first function supplies logged_time in milliseconds;
// the second returns seconds, which the output shows in minutes, so 3600 becomes 60.
OcsfFormatter FixedOcsf(int64_t offset_seconds) {
  return OcsfFormatter(
      {[] { return int64_t{1700000000000}; }, [offset_seconds] { return offset_seconds; }});
}

// Pins the full OCSF record. The nanosecond timestamp 1709622489123456789 appears as 1709622489123
// milliseconds, and the rule data is a JSON object stored as a string, hence the doubled escapes.
TEST(OcsfFormat, Golden) {
  AuditLog log = SampleRecord("BCFHK");
  auto& t = log.transaction;
  // An interrupted transaction is expected as action "Denied" with action_id 2; the next test
  // covers "Allowed" with 1.
  t.is_interrupted = true;
  // The repeated header is expected twice: as the x_forwarded_for array, and as two separate name
  // and value pairs in http_headers.
  t.request.headers = {{"user-agent", {"ua"}}, {"x-forwarded-for", {"1.1.1.1", "2.2.2.2"}}};
  // One uploaded file accounts for three observables: its name, its size as the text "13", and its
  // type.
  t.request.files = {{"image/png", "a.png", 13}};
  t.has_response = true;
  t.response.status = 403;
  t.has_producer = true;
  t.producer.connector = "conn";
  t.producer.version = "1.0";
  t.highest_severity = "2";
  log.messages = {SampleMessage(5)};
  auto out = FixedOcsf(3600).Format(log);
  ASSERT_TRUE(out);
  EXPECT_EQ(
      *out,
      R"({"class_name":"Web Resources Activity","activity_id":2,"time":1709622489123,)"
      R"("metadata":{"logged_time":1700000000000,"log_version":"1.0","version":"1.2.0",)"
      R"("log_provider":"conn","product":{"vendor_name":"Lumora Tessark Web Application Firewall"}},)"
      R"("timezone_offset":60,"message":"attack 5","enrichments":[{"data":"{\"file\":\"rules.conf\",)"
      R"(\"line\":7,\"id\":5,\"rev\":\"\",\"msg\":\"attack 5\",\"data\":\"x=1\",\"severity\":2,)"
      R"(\"ver\":\"\",\"maturity\":0,\"accuracy\":0,\"tags\":[\"t1\"],\"raw\":\"SecRule ARGS \\\"@rx x\\\" \\\"id:5\\\"\"}",)"
      R"("name":"attack 5","value":"x=1"}],"http_response":{"code":403},"action_id":2,)"
      R"("class_uid":6001,"severity_id":99,"type_name":"Read","http_request":{"user_agent":"ua",)"
      R"("version":"HTTP/1.1","http_method":"GET","uid":"abc","url":{"url_string":"/a?x=\u003c1\u003e"},)"
      R"("x_forwarded_for":["1.1.1.1","2.2.2.2"],"http_headers":[{"name":"user-agent","value":"ua"},)"
      R"({"name":"x-forwarded-for","value":"1.1.1.1"},{"name":"x-forwarded-for","value":"2.2.2.2"}],)"
      R"("length":42},"action":"Denied","src_endpoint":{"ip":"10.0.0.1","port":5555},)"
      R"("category_uid":6,"category_name":"Application Activity","observables":[{"name":"ServerID",)"
      R"("type":"ServerID","type_id":99,"value":"example.com"},{"name":"a.png","type":"File Name",)"
      R"("type_id":7,"value":"a.png"},{"name":"a.png","type":"Size","type_id":99,"value":"13"},)"
      R"({"name":"a.png","type":"Mime","type_id":99,"value":"image/png"}],"web_resources":)"
      R"([{"url_string":"/a?x=\u003c1\u003e"}],"dst_endpoint":{"ip":"10.0.0.2","port":80},)"
      R"("activity_name":"Read","type_uid":600102,"severity":"critical","start_time":1709622489123})");
}

TEST(OcsfFormat, OmissionsAndSeverity) {
  AuditLog log;
  // The request is marked present but left blank, so http_request must be omitted for lack of
  // content, not because the flag is off.
  log.transaction.has_request = true;
  auto out = FixedOcsf(0).Format(log);
  ASSERT_TRUE(out);
  json doc = json::parse(*out);
  for (const char* k :
       {"time", "timezone_offset", "message", "enrichments", "http_response", "http_request",
        "src_endpoint", "observables", "web_resources", "dst_endpoint", "start_time"}) {
    EXPECT_FALSE(doc.contains(k)) << k;
  }
  EXPECT_EQ(doc["action"], "Allowed");
  EXPECT_EQ(doc["action_id"], 1);
  EXPECT_FALSE(doc["metadata"].contains("log_version"));

  // Severity text may be a digit or a name in capitals. Empty text, a number outside the range and
  // an unknown word all have to give "unknown".
  struct {
    const char* text;
    const char* want;
  } sev[] = {{"", "unknown"}, {"0", "emergency"}, {"WARNING", "warning"},
             {"7", "debug"},  {"9", "unknown"},   {"loud", "unknown"}};
  for (const auto& c : sev) {
    log.transaction.highest_severity = c.text;
    EXPECT_EQ(json::parse(*FixedOcsf(0).Format(log))["severity"], c.want) << c.text;
  }
  // Minus five and a half hours is -19800 seconds, or -330 minutes, which checks both the sign and
  // a zone that is not a whole hour.
  EXPECT_EQ(json::parse(*FixedOcsf(-5 * 3600 - 1800).Format(log))["timezone_offset"], -330);
}

// "JSON" and "Serial" show that lookup ignores case. For unknown names the exact error text is
// checked, with the name quoted as it was given.
TEST(Registry, LookupByName) {
  Registry r;
  Register(r);
  auto json_f = r.GetFormatter("JSON");
  ASSERT_TRUE(json_f);
  EXPECT_EQ((*json_f)->MIME(), "application/json; charset=utf-8");
  EXPECT_EQ((*r.GetFormatter("native"))->MIME(), "application/x-tessark-auditlog-native");
  EXPECT_EQ((*r.GetFormatter("ocsf"))->MIME(), "application/json");
  ASSERT_TRUE(r.GetFormatter("jsonlegacy"));
  auto xml = r.GetFormatter("xml");
  ASSERT_FALSE(xml);
  EXPECT_EQ(xml.error().text(), "invalid formatter \"xml\"");

  auto serial = r.GetWriter("Serial");
  ASSERT_TRUE(serial);
  // The lookup returns a base pointer, so the cast is what shows that the right kind of writer was
  // created.
  EXPECT_NE(dynamic_cast<SerialWriter*>(serial->get()), nullptr);
  EXPECT_TRUE(r.GetWriter("concurrent"));
  EXPECT_TRUE(r.GetWriter("https"));
  auto syslog = r.GetWriter("syslog");
  ASSERT_FALSE(syslog);
  EXPECT_EQ(syslog.error().text(), "invalid logger \"syslog\"");
}

}  // namespace
}  // namespace tessark::auditlog
