#include "tessark/body_buffer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/file.h"

namespace tessark {

class BodyBuffer::BufferReader : public BodyReader {
 public:
  explicit BufferReader(BodyBuffer* b) : b_(b), generation_(b->generation_) {}
  vigil::Result<size_t> Read(std::span<char> dst) override {
    if (b_ == nullptr || b_->generation_ != generation_ || dst.empty()) return size_t{0};
    if (b_->fd_ >= 0) {
      for (;;) {
        ssize_t n = ::pread(b_->fd_, dst.data(), dst.size(), pos_);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(vigil::Error::Path("read", b_->file_path_, errno));
        }
        pos_ += n;
        return static_cast<size_t>(n);
      }
    }
    int64_t avail = static_cast<int64_t>(b_->buffer_.size()) - pos_;
    if (avail <= 0) return size_t{0};
    size_t n = std::min(dst.size(), static_cast<size_t>(avail));
    std::memcpy(dst.data(), b_->buffer_.data() + pos_, n);
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  std::optional<int64_t> Remaining() const override {
    if (b_ == nullptr || b_->generation_ != generation_) return 0;
    return std::max<int64_t>(0, b_->length_ - pos_);
  }

 private:
  BodyBuffer* b_;
  uint64_t generation_;
  int64_t pos_ = 0;
};

BodyBuffer::~BodyBuffer() { (void)Reset(); }

namespace {

// "body" and random digits in dir, created exclusively with mode 0600.
vigil::Result<std::pair<int, std::string>> CreateBodyFile(const std::string& dir_in) {
  std::string dir = dir_in;
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    dir = (t && *t) ? t : "/tmp";
  }
  int last_errno = EEXIST;
  std::string path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint32_t r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
      r = static_cast<uint32_t>(attempt * 7919u);
    path = dir + "/body" + std::to_string(r);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, path);
    last_errno = errno;
    if (errno != EEXIST) break;
  }
  return std::unexpected(vigil::Error::Path("open", path, last_errno));
}

}  // namespace

vigil::Result<size_t> BodyBuffer::Write(std::string_view data) {
  if (data.empty()) return size_t{0};
  int64_t n = static_cast<int64_t>(data.size());
  if (length_ + n > options_.limit) return vigil::Fail("limit reached while writing");
  if (fd_ < 0 && length_ + n <= options_.memory_limit) {
    buffer_.append(data);
    length_ += n;
    return data.size();
  }
  if (fd_ < 0) {
    auto f = CreateBodyFile(options_.tmp_path);
    if (!f) return std::unexpected(f.error());
    auto [fd, path] = *f;
    if (const int err = vigil::base::WriteAll(fd, buffer_); err != 0) {
      // Stay in memory: a half-moved body would lose bytes.
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(vigil::Error::Path("write", path, err));
    }
    fd_ = fd;
    file_path_ = std::move(path);
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  if (const int err = vigil::base::WriteAll(fd_, data); err != 0) {
    return std::unexpected(vigil::Error::Path("write", file_path_, err));
  }
  length_ += n;
  return data.size();
}

std::unique_ptr<BodyReader> BodyBuffer::Reader() { return std::make_unique<BufferReader>(this); }

vigil::Status BodyBuffer::Reset() {
  // The storage of a small body is kept for the next one, not that of a large one.
  constexpr size_t kKeptCapacity = 64 << 10;
  if (buffer_.capacity() > kKeptCapacity) {
    std::string().swap(buffer_);
  } else {
    buffer_.clear();
  }
  length_ = 0;
  ++generation_;
  if (fd_ < 0) return {};
  int fd = fd_;
  std::string path = std::move(file_path_);
  fd_ = -1;
  file_path_.clear();
  if (::close(fd) != 0) return std::unexpected(vigil::Error::Path("close", path, errno));
  if (::unlink(path.c_str()) != 0)
    return std::unexpected(vigil::Error::Path("remove", path, errno));
  return {};
}

}  // namespace tessark
