#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

// The URL handling that browsers' return targets, check requests and API queries need, with the
// parsing and printing rules of Go's net/url: what parses here and how it prints back are part of
// the daemon's observable behaviour (redirect targets, cookie domains, API answers).
namespace vigil::url {

struct Userinfo {
  std::string username;
  std::optional<std::string> password;
};

struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;
  std::optional<Userinfo> user;
  std::string host;      // host or host:port, decoded
  std::string path;      // decoded
  std::string raw_path;  // the original escaping when it differs from the default one
  bool omit_host = false;
  bool force_query = false;  // a final "?" with nothing after it
  std::string raw_query;     // still encoded, without "?"
  std::string fragment;      // decoded
  std::string raw_fragment;

  // The URL text; an unmodified parse result prints back as it was given (up to the escaping of
  // characters that always need it).
  std::string String() const;
  // The path as it goes on the wire: the original escaping when it is a valid one.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Escaped path (or "/") plus "?" and the raw query when there is one.
  std::string RequestURI() const;
  // The request target as the rule engine records it: scheme, "://" and host for an absolute
  // URI (user information left out), the escaped path, then "?" and the raw query when the
  // target had a "?".
  std::string TargetString() const;
  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  std::string Port() const;
};

// Go's url.Parse: a URL, or the failure "parse \"<text>\": <reason>".
Result<URL> Parse(std::string_view raw);
// An HTTP request target, as Go's url.ParseRequestURI reads it (no fragment; an absolute path, or
// an absolute URI whose host and port are checked), except that a rootless URI ("http:x") is
// refused as "invalid URI for request" too.
Result<URL> ParseRequestTarget(std::string_view raw);

// Query parameters: names sorted, the values of one name in text order.
using Values = std::map<std::string, std::vector<std::string>>;

// Splits a raw query at "&"; pairs with ";" or an undecodable name or value are dropped.
Values ParseQuery(std::string_view query);
// The first value of a name, or empty text.
std::string_view First(const Values& v, std::string_view name);
// The rule engine's query reading, which never fails: split at "&", empty pieces skipped, name
// and value at the first "=", both decoded by LenientQueryUnescape; names in order of first
// appearance, each with its values in text order.
using Pairs = std::vector<std::pair<std::string, std::vector<std::string>>>;
Pairs ParseQueryInOrder(std::string_view query);
// The same reading one pair at a time, in text order, for callers that take each pair as it
// comes; text that needs no decoding is not copied.
class QueryPairReader {
 public:
  explicit QueryPairReader(std::string_view query) : rest_(query) {}
  // The next pair, false at the end; the views stay valid until the next call.
  bool Next(std::string_view& name, std::string_view& value);

 private:
  std::string_view rest_;
  std::string name_, value_;
};
// "+" is a blank and "%XX" its byte; a "%" without two hex digits is kept as it is.
std::string LenientQueryUnescape(std::string_view s);
// Form encoding: names sorted, "name=value" pairs joined by "&", each part query-escaped.
std::string Encode(const Values& v);

// Query-component escaping: letters, digits and "-_.~" stay, a blank becomes "+", every other
// byte "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view s);
void AppendQueryEscaped(std::string& out, std::string_view s);
// The reverse: "+" is a blank; a bad "%" escape fails with "invalid URL escape \"%zz\"".
Result<std::string> QueryUnescape(std::string_view s);
// Path-segment escaping ("/" escaped too).
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace vigil::url
