#pragma once

// One HTTP body of a transaction: in memory up to a memory limit, then wholly in a temporary file
// ("body" plus random digits, mode 0600, unlinked on Reset), never past an overall limit. Readers
// are independent and read from the start.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "tessark/plugin.h"

namespace tessark {

struct BodyBufferOptions {
  std::string tmp_path;
  int64_t memory_limit = 0;
  int64_t limit = 0;
};

class BodyBuffer {
 public:
  explicit BodyBuffer(BodyBufferOptions options) : options_(std::move(options)) {}
  ~BodyBuffer();
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  // Appends the bytes; "limit reached while writing" (nothing stored) past the limit.
  vigil::Result<size_t> Write(std::string_view data);
  // A new reader at the first byte, valid until Reset.
  std::unique_ptr<BodyReader> Reader();
  int64_t Size() const { return length_; }
  bool InFile() const { return fd_ >= 0; }
  // Empties the buffer, detaches readers and removes the temporary file.
  vigil::Status Reset();

 private:
  class BufferReader;
  friend class BufferReader;

  BodyBufferOptions options_;
  std::string buffer_;
  int fd_ = -1;
  std::string file_path_;
  int64_t length_ = 0;
  // Bumped by Reset so that older readers see nothing more.
  uint64_t generation_ = 0;
};

}  // namespace tessark
