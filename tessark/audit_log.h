#pragma once

// The audit record of one transaction, filled by the logging phase and read by formatters.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tessark/types.h"

namespace tessark {

namespace collection {
class Keyed;
}

struct AuditLogTransactionRequestFiles {
  std::string mime;
  std::string name;
  int64_t size = 0;
};

struct AuditLogTransactionRequest {
  // The ARGS collection; valid while the writer's Write runs.
  const collection::Keyed* args = nullptr;
  std::string body;
  std::vector<AuditLogTransactionRequestFiles> files;
  std::string http_version;
  // Lower-case names to values in order.
  std::map<std::string, std::vector<std::string>> headers;
  int32_t length = 0;
  std::string method;
  std::string protocol;
  std::string uri;
};

struct AuditLogTransactionResponse {
  std::string body;
  std::map<std::string, std::vector<std::string>> headers;
  std::string protocol;
  int status = 0;
};

struct AuditLogTransactionProducer {
  std::string connector;
  std::string rule_engine;
  std::vector<std::string> rulesets;
  std::string server;
  std::string stopwatch;
  std::string version;
};

struct AuditLogTransaction {
  std::string client_ip;
  int client_port = 0;
  bool has_request = false;
  bool has_response = false;
  std::string highest_severity;
  std::string host_ip;
  int host_port = 0;
  std::string id;
  bool is_interrupted = false;
  bool has_producer = false;
  AuditLogTransactionProducer producer;
  AuditLogTransactionRequest request;
  AuditLogTransactionResponse response;
  std::string server_id;
  // Local "2006/01/02 15:04:05".
  std::string timestamp;
  int64_t unix_timestamp = 0;
};

struct AuditLogMessageData {
  int accuracy = 0;
  std::string data;
  std::string file;
  int id = 0;
  int line = 0;
  int maturity = 0;
  std::string msg;
  std::string raw;
  std::string rev;
  RuleSeverity severity = RuleSeverity::kEmergency;
  std::vector<std::string> tags;
  std::string ver;
};

struct AuditLogMessage {
  std::string actionset;
  AuditLogMessageData data;
  std::string message;
  // The matched rule's error-log line; empty unless part H came before K (or no K).
  std::string error_message;
};

struct AuditLog {
  std::vector<AuditLogMessage> messages;
  AuditLogParts parts;
  AuditLogTransaction transaction;
};

}  // namespace tessark
