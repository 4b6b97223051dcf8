#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/uam/uam.h"

// The attack-mode HTTP API, independent of the HTTP server that carries it: a request in, a
// reply out. Routes are matched by method and path ("{id}" stands for one path segment).
namespace vigil::uam {

struct ApiRequest {
  std::string method;
  std::string target;  // the request target as received: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;          // at most kMaxBodyBytes
  bool body_failed = false;  // the body could not be read

  // The first header of that name, compared without regard to letter case; empty when absent.
  std::string_view Header(std::string_view name) const;
};

struct ApiResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Query parameters of a target as Go's url.ParseQuery reads them: "+" is a blank, pairs with a
// bad escape or a ";" are dropped. Returns the first value of `key`, empty when absent.
std::string QueryValue(std::string_view raw_query, std::string_view key);

class Api {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // `now` defaults to the system clock; it decides the window since local midnight.
  Api(Store& store, Matcher& matcher, Clock now = nullptr);

  ApiResponse Handle(const ApiRequest& request) const;

 private:
  struct Route;
  struct Call;
  using Handler = ApiResponse (Api::*)(const Call&) const;

  ApiResponse CreateRule(const Call& c) const;
  ApiResponse ListRules(const Call& c) const;
  ApiResponse UpdateRule(const Call& c) const;
  ApiResponse DeleteRule(const Call& c) const;
  ApiResponse Counters(const Call& c) const;
  ApiResponse Test(const Call& c) const;
  ApiResponse Health(const Call& c) const;
  ApiResponse GetSettings(const Call& c) const;
  ApiResponse PutSettings(const Call& c) const;
  ApiResponse GetVisibility(const Call& c) const;
  ApiResponse PutVisibility(const Call& c) const;

  Store& store_;
  Matcher& matcher_;
  Clock now_;
};

}  // namespace vigil::uam
