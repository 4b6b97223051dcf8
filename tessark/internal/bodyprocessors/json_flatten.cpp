#include "tessark/internal/bodyprocessors/json_flatten.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <string>
#include <vector>

namespace tessark::bodyprocessors {
namespace {

using Emit = std::function<void(std::string_view, std::string_view)>;

// SAX handler that keeps the current key path in one buffer and a heap-allocated frame stack.
class Flattener : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Flattener> {
 public:
  explicit Flattener(const Emit& emit) : emit_(emit) { key_ = "json"; }

  bool Null() { return Scalar({}); }
  bool Bool(bool b) { return Scalar(b ? "true" : "false"); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Scalar({s, n}); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Scalar({s, n}); }
  bool Int(int) { return true; }  // numbers arrive as RawNumber
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    Frame& f = frames_.back();
    key_.resize(f.prefix_len);
    key_.push_back('.');
    key_.append(s, n);
    return true;
  }
  bool StartObject() { return Open(false); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(true); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool too_deep() const { return too_deep_; }

 private:
  struct Frame {
    size_t prefix_len;
    bool is_array;
    size_t count;
  };

  // Points key_ at the key of the value about to start in the current container.
  void PrepareValueKey() {
    if (frames_.empty()) return;
    Frame& f = frames_.back();
    if (f.is_array) {
      key_.resize(f.prefix_len);
      key_.push_back('.');
      key_.append(std::to_string(f.count));
      ++f.count;
    }
  }

  bool Scalar(std::string_view v) {
    if (frames_.empty()) {
      // A bare value at the top: a one-element array.
      emit_("json.0", v);
      emit_("json", "1");
      return true;
    }
    PrepareValueKey();
    emit_(key_, v);
    return true;
  }

  bool Open(bool is_array) {
    if (static_cast<int>(frames_.size()) >= kMaxJSONDepth) {
      too_deep_ = true;
      return false;
    }
    PrepareValueKey();
    frames_.push_back(Frame{key_.size(), is_array, 0});
    return true;
  }

  bool Close() {
    Frame f = frames_.back();
    frames_.pop_back();
    key_.resize(f.prefix_len);
    if (f.is_array && f.count > 0) emit_(key_, std::to_string(f.count));
    return true;
  }

  const Emit& emit_;
  std::string key_;
  std::vector<Frame> frames_;
  bool too_deep_ = false;
};

}  // namespace

vigil::Status FlattenJSON(std::string_view doc, const Emit& emit) {
  Flattener handler(emit);
  rapidjson::Reader reader;
  rapidjson::MemoryStream ms(doc.data(), doc.size());
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseCommentsFlag |
                              rapidjson::kParseTrailingCommasFlag;
  reader.Parse<kFlags>(ms, handler);
  if (handler.too_deep()) {
    return vigil::Failf("json: nesting deeper than {} levels", kMaxJSONDepth);
  }
  return {};
}

}  // namespace tessark::bodyprocessors
