/*
 * Reads host files and body streams whole into strings, looping over a stack buffer until a read
 * gives zero bytes; on an error the text gathered so far is dropped.
 */
#include "tessark/plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/base/glob.h"

namespace tessark {
namespace {

class HostFS : public FileSystem {
 public:
  vigil::Result<std::string> ReadFile(const std::string& path) const override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(vigil::Error::Path("open", path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may overwrite errno.
        int e = errno;
        ::close(fd);
        return std::unexpected(vigil::Error::Path("read", path, e));
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  vigil::Result<std::vector<std::string>> Glob(const std::string& pattern) const override {
    return vigil::base::GlobFiles(pattern, vigil::base::ListDirNames);
  }
};

}  // namespace

std::shared_ptr<const FileSystem> HostFileSystem() {
  // The heap-held pointer is never deleted, so it stays usable while other statics are destroyed
  // at exit.
  static auto* fs = new std::shared_ptr<const FileSystem>(std::make_shared<HostFS>());
  return *fs;
}

vigil::Result<std::string> ReadAll(BodyReader& reader) {
  std::string out;
  // Only a size hint: the loop still runs until Read gives 0, and a negative count never reaches
  // the cast to size_t.
  if (auto n = reader.Remaining(); n && *n > 0) out.reserve(static_cast<size_t>(*n));
  char buf[16384];
  for (;;) {
    auto n = reader.Read(std::span<char>(buf, sizeof buf));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace tessark
