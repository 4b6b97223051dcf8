#include "tessark/internal/bodyprocessors/bodyprocessors.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <span>
#include <string>

#include "pkg/base/file.h"
#include "pkg/url/url.h"
#include "tessark/internal/bodyprocessors/json_flatten.h"
#include "tessark/internal/bodyprocessors/media_type.h"
#include "tessark/internal/bodyprocessors/multipart_reader.h"
#include "tessark/internal/bodyprocessors/xml_reader.h"
#include "tessark/registry.h"
#include "tessark/transaction_variables.h"

namespace tessark::bodyprocessors {
namespace {

// Whether the variables a body filled hold more than the processor may make them hold: checked
// as values are added, so that a body of many small values stops early.
bool OverBudget(const TransactionVariables& vars, const BodyProcessorOptions& options) {
  return options.memory_budget > 0 && vars.StoredBytes() > options.memory_budget;
}

vigil::Error BudgetError(const BodyProcessorOptions& options) {
  return vigil::Error(fmt::format(
      "body too large to inspect: its values take more than {} bytes", options.memory_budget));
}

class Raw final : public BodyProcessor {
 public:
  vigil::Status ProcessRequest(BodyReader& reader, TransactionVariables& vars,
                               const BodyProcessorOptions&) override {
    auto body = ReadAll(reader);
    if (!body) return vigil::Fail(body.error());
    vars.RequestBodyLength().Set(std::to_string(body->size()));
    vars.RequestBody().Set(*body);
    return {};
  }
  vigil::Status ProcessResponse(BodyReader&, TransactionVariables&,
                                const BodyProcessorOptions&) override {
    return {};
  }
};

class URLEncoded final : public BodyProcessor {
 public:
  vigil::Status ProcessRequest(BodyReader& reader, TransactionVariables& vars,
                               const BodyProcessorOptions& options) override {
    auto body = ReadAll(reader);
    if (!body) return vigil::Fail(body.error());
    // Pair by pair, as the query parser splits and decodes, each pair added as it comes: every
    // spelling of a name keeps its values (a back end may read "ID" where the collection folds
    // it into "id"), and a body of very many small pairs stops at the budget before the rest of
    // it is held.
    std::string_view rest = *body;
    std::string name, value;
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      const size_t eq = pair.find('=');
      vars.ArgsPost().Add(
          Decode(pair.substr(0, eq), name),
          eq == std::string_view::npos ? std::string_view() : Decode(pair.substr(eq + 1), value));
      if (OverBudget(vars, options)) return vigil::Fail(BudgetError(options));
    }
    vars.RequestBody().Set(*body);
    vars.RequestBodyLength().Set(std::to_string(body->size()));
    return {};
  }
  vigil::Status ProcessResponse(BodyReader&, TransactionVariables&,
                                const BodyProcessorOptions&) override {
    return {};
  }

 private:
  // The text decoded, without a copy when there is nothing to decode.
  static std::string_view Decode(std::string_view s, std::string& buffer) {
    if (s.find_first_of("%+") == std::string_view::npos) return s;
    buffer = vigil::url::LenientQueryUnescape(s);
    return buffer;
  }
};

class JSON final : public BodyProcessor {
 public:
  vigil::Status ProcessRequest(BodyReader& reader, TransactionVariables& vars,
                               const BodyProcessorOptions&) override {
    return Process(reader, vars.ArgsPost());
  }
  vigil::Status ProcessResponse(BodyReader& reader, TransactionVariables& vars,
                                const BodyProcessorOptions&) override {
    return Process(reader, vars.ResponseArgs());
  }

 private:
  static vigil::Status Process(BodyReader& reader, collection::Map& into) {
    auto body = ReadAll(reader);
    if (!body) return vigil::Fail(body.error());
    return FlattenJSON(*body,
                       [&](std::string_view k, std::string_view v) { into.SetIndex(k, 0, v); });
  }
};

class XML final : public BodyProcessor {
 public:
  vigil::Status ProcessRequest(BodyReader& reader, TransactionVariables& vars,
                               const BodyProcessorOptions&) override {
    auto body = ReadAll(reader);
    if (!body) return vigil::Fail(body.error());
    auto content = ReadXML(*body);
    if (!content) return vigil::Fail(content.error());
    vars.RequestXML().Set("//@*", content->attributes);
    vars.RequestXML().Set("/*", content->texts);
    return {};
  }
  vigil::Status ProcessResponse(BodyReader&, TransactionVariables&,
                                const BodyProcessorOptions&) override {
    return {};
  }
};

// A new upload file "tkxmp<digits>" created exclusively, mode 0600, never through a link.
vigil::Result<std::pair<int, std::string>> CreateUploadFile(std::string dir) {
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string path;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = fmt::format("{}/tkxmp{}", dir, static_cast<uint32_t>(rng()));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, path);
    if (errno != EEXIST) return vigil::Fail(vigil::Error::Path("open", path, errno));
  }
  return vigil::Fail(vigil::Error::Path("open", path, EEXIST));
}

class Multipart final : public BodyProcessor {
 public:
  vigil::Status ProcessRequest(BodyReader& reader, TransactionVariables& vars,
                               const BodyProcessorOptions& options) override {
    auto strict_fail = [&](vigil::Error e) -> vigil::Status {
      static const std::string kFlag(1, '1');
      vars.MultipartStrictError().Set(kFlag);
      return vigil::Fail(std::move(e));
    };
    auto mt = ParseMediaType(options.mime);
    if (!mt) return strict_fail(mt.error());
    if (!mt->type.starts_with("multipart/")) return vigil::Fail("not a multipart body");
    const auto boundary_it = mt->params.find("boundary");
    MultipartReader mr([&reader](std::span<char> buf) { return reader.Read(buf); },
                       boundary_it == mt->params.end() ? "" : boundary_it->second);
    int64_t total = 0;
    // What the no-files limit holds a multipart body to: its part headers and the contents of
    // its fields, counted as the parts are read; boundary lines and file contents do not count.
    const int64_t limit = options.no_files_limit;
    int64_t non_file = 0;
    auto limit_reached = [&] {
      if (options.no_files_limit_reached != nullptr) *options.no_files_limit_reached = true;
      return vigil::Status{};
    };
    for (;;) {
      auto next = mr.Next();
      if (!next) return strict_fail(next.error());
      if (!next->has_value()) return {};
      const MultipartPart& part = **next;
      non_file += static_cast<int64_t>(part.header_bytes);
      if (limit > 0 && non_file >= limit) return limit_reached();

      std::string part_name;
      std::string file_name;
      if (auto cd = ParseMediaType(part.Header("Content-Disposition")); cd) {
        if (cd->type == "form-data") {
          if (auto it = cd->params.find("name"); it != cd->params.end()) part_name = it->second;
        }
        if (auto it = cd->params.find("filename"); it != cd->params.end()) {
          file_name = it->second;
        }
      }
      for (const auto& [k, v] : part.headers) {
        vars.MultipartPartHeaders().Add(part_name, fmt::format("{}: {}", k, v));
      }

      if (!file_name.empty()) {
        auto file = CreateUploadFile(options.storage_path);
        if (!file) return strict_fail(file.error());
        auto [fd, path] = *file;
        int64_t size = 0;
        // File parts go to disk piece by piece; only field parts are kept in memory.
        vigil::Status copied =
            mr.ReadContent([&, fd = fd, &path = path](std::string_view piece) -> vigil::Status {
              size += static_cast<int64_t>(piece.size());
              if (const int err = vigil::base::WriteAll(fd, piece); err != 0) {
                return vigil::Fail(vigil::Error::Path("write", path, err));
              }
              return {};
            });
        ::close(fd);
        if (!copied) {
          // A part cut short or a failed write leaves no stray file behind.
          ::unlink(path.c_str());
          return strict_fail(copied.error());
        }
        vars.FilesTmpNames().Add("", path);
        vars.Files().Add("", file_name);
        vars.FilesNames().Add("", part_name);
        vars.FilesSizes().Set(file_name, {std::to_string(size)});
        total += size;
      } else {
        std::string value;
        bool cut = false;
        vigil::Status read = mr.ReadContent([&](std::string_view piece) -> vigil::Status {
          if (limit > 0 && non_file + static_cast<int64_t>(piece.size()) >= limit) {
            piece = piece.substr(0, static_cast<size_t>(limit - non_file));
            cut = true;
          }
          value.append(piece);
          non_file += static_cast<int64_t>(piece.size());
          if (cut) return vigil::Fail("no files limit reached");
          return vigil::Status{};
        });
        if (!read && !cut) return strict_fail(read.error());
        total += static_cast<int64_t>(value.size());
        vars.ArgsPost().Add(part_name, value);
        if (cut) {
          vars.FilesCombinedSize().Set(std::to_string(total));
          return limit_reached();
        }
      }
      vars.FilesCombinedSize().Set(std::to_string(total));
      if (OverBudget(vars, options)) return strict_fail(BudgetError(options));
    }
  }
  vigil::Status ProcessResponse(BodyReader&, TransactionVariables&,
                                const BodyProcessorOptions&) override {
    return {};
  }
};

}  // namespace

std::unique_ptr<BodyProcessor> NewJSON() { return std::make_unique<JSON>(); }
std::unique_ptr<BodyProcessor> NewMultipart() { return std::make_unique<Multipart>(); }
std::unique_ptr<BodyProcessor> NewRaw() { return std::make_unique<Raw>(); }
std::unique_ptr<BodyProcessor> NewURLEncoded() { return std::make_unique<URLEncoded>(); }
std::unique_ptr<BodyProcessor> NewXML() { return std::make_unique<XML>(); }

void Register(Registry& registry) {
  registry.RegisterBodyProcessor("json", NewJSON);
  registry.RegisterBodyProcessor("multipart", NewMultipart);
  registry.RegisterBodyProcessor("raw", NewRaw);
  registry.RegisterBodyProcessor("urlencoded", NewURLEncoded);
  registry.RegisterBodyProcessor("xml", NewXML);
}

}  // namespace tessark::bodyprocessors
