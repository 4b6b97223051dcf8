#pragma once

// The public rule set's regression cases: one YAML file per rule with a list of tests, each a
// list of stages (a request and what the logs must or must not show).

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace vigil::crs {

struct Request {
  std::string dest_addr = "127.0.0.1";
  int port = 80;
  std::string method = "GET";
  std::string uri = "/";
  std::string version = "HTTP/1.1";
  std::vector<std::pair<std::string, std::string>> headers;  // in file order
  std::string body;
  bool autocomplete_headers = true;
  std::string raw;  // the request's bytes as a client sends them, when the case gives them whole
};

struct Expectations {
  std::vector<int> expect_ids;
  std::vector<int> no_expect_ids;
  std::optional<std::string> match_regex;
  std::optional<std::string> no_match_regex;
  std::optional<int> status;
};

struct Stage {
  Request request;
  Expectations expect;
};

struct Case {
  std::string name;  // "<rule id>-<test id>"
  std::string file;
  std::vector<Stage> stages;
};

// What one stage produced: the ids of the rules that matched and logged, their log lines, and
// the response status.
struct StageOutcome {
  std::set<int> ids;
  std::vector<std::string> log_lines;
  int status = 200;
  bool judged = true;  // false when the web server answered without asking the engine
};

// The suite's test backend: a request to /reflect carries a JSON body whose "status", "headers"
// and "body" make the response (a body without a type is labelled text/plain, as the backend
// does).
struct Reflection {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
Reflection Reflect(const std::string& json_body);

// Reads every "*.yaml" and "*.yml" below `dir` (sorted by path).
Result<std::vector<Case>> LoadCases(const std::string& dir);
// Reads one test file.
Result<std::vector<Case>> LoadCaseFile(const std::string& path);

// The request's headers as the suite's HTTP client sends them: in file order, completed with a
// Content-Length when the request may carry a body and the case lets the client complete it.
std::vector<std::pair<std::string, std::string>> WireHeaders(const Request& r);
// The request's bytes on the wire: the case's raw bytes when it gives them whole, else the
// request line, WireHeaders and the body.
std::string WireBytes(const Request& r);

// A whole raw HTTP/1 request: request line, headers, body (de-chunked when chunked).
Result<Request> ParseRawRequest(std::string_view raw);

// The known-failures list: "<case name> <reason>" per line, "#" comments and blank lines skipped.
Result<std::map<std::string, std::string>> LoadKnownFailures(const std::string& path);

}  // namespace vigil::crs
