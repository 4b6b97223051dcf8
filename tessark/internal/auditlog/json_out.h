#pragma once

// A compact JSON builder for the audit formats: members in the order they are written, strings
// through the shared Go-compatible escaper.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fmt/format.h"
#include "pkg/base/json.h"

namespace tessark::auditlog::internal {

class JsonOut {
 public:
  explicit JsonOut(std::string& out) : out_(out) {}

  void BeginObject() {
    Value();
    out_ += '{';
    first_ = true;
  }
  void EndObject() {
    out_ += '}';
    first_ = false;
  }
  void BeginArray() {
    Value();
    out_ += '[';
    first_ = true;
  }
  void EndArray() {
    out_ += ']';
    first_ = false;
  }

  JsonOut& Key(std::string_view k) {
    if (!first_) out_ += ',';
    vigil::base::AppendJsonString(out_, k);
    out_ += ':';
    after_key_ = true;
    return *this;
  }
  void String(std::string_view s) {
    Value();
    vigil::base::AppendJsonString(out_, s);
  }
  void Int(int64_t n) {
    Value();
    fmt::format_to(std::back_inserter(out_), "{}", n);
  }
  void Bool(bool b) {
    Value();
    out_ += b ? "true" : "false";
  }
  void Null() {
    Value();
    out_ += "null";
  }
  // Pre-encoded JSON.
  void Raw(std::string_view json) {
    Value();
    out_ += json;
  }

  // A list of texts, null when empty.
  void Strings(const std::vector<std::string>& v) {
    if (v.empty()) return Null();
    BeginArray();
    for (const auto& s : v) String(s);
    EndArray();
  }
  // Header names (sorted by the map) to their lists of values.
  void Headers(const std::map<std::string, std::vector<std::string>>& h) {
    BeginObject();
    for (const auto& [name, values] : h) {
      Key(name);
      BeginArray();
      for (const auto& v : values) String(v);
      EndArray();
    }
    EndObject();
  }

 private:
  // Separates array elements; a value right after its key needs nothing.
  void Value() {
    if (after_key_) {
      after_key_ = false;
    } else if (!first_) {
      out_ += ',';
    }
    first_ = false;
  }
  std::string& out_;
  bool first_ = true;
  bool after_key_ = false;
};

}  // namespace tessark::auditlog::internal
