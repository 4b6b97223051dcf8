#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/uam/uam.h"
#include "pkg/base/error.h"

// The client of the attack-mode HTTP API used by the daemon's own `uam` control commands: it
// calls over the service's Unix socket like any other client, as the caller it was built with,
// and always states that it owns the domain.
namespace vigil::uamclient {

class Client {
 public:
  // `timeout` bounds each whole exchange: connection, request and reply.
  explicit Client(std::string socket_path, std::string caller = "admin",
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

  Result<std::vector<uam::Rule>> ListRules(std::string_view owner, std::string_view domain,
                                           int64_t rule_id) const;
  Result<std::vector<uam::Counter>> Counters(std::string_view owner, std::string_view domain,
                                             int64_t rule_id, std::string_view since) const;
  // The id of the rule the URL would trigger, 0 for none.
  Result<int64_t> Test(std::string_view url) const;
  // The payloads are JSON objects composed by the caller and sent unchanged.
  Result<uam::Rule> CreateRule(std::string_view payload) const;
  Result<uam::Rule> UpdateRule(int64_t id, std::string_view payload) const;
  Status DeleteRule(int64_t id) const;
  // The replies' flags are absent when the service left them out.
  Result<uam::Settings> Settings() const;
  Result<uam::Settings> SetSettings(bool enabled) const;
  Result<uam::Visibility> Visibility() const;
  Result<uam::Visibility> SetVisibility(bool allowed) const;

 private:
  Result<std::string> Do(std::string_view method, std::string_view path,
                         const std::vector<std::pair<std::string, std::string>>& query,
                         const std::string* body) const;
  // GET (or with `set`, PUT) of one of the two service flags.
  Result<std::optional<bool>> Flag(std::string_view path, std::string_view key,
                                   std::optional<bool> set) const;

  std::string socket_path_;
  std::string caller_;
  std::chrono::milliseconds timeout_;
};

}  // namespace vigil::uamclient
