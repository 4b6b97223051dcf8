#include "tessark/internal/bodyprocessors/bodyprocessors.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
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
  return vigil::Error(fmt::format("body too large to inspect: its values take more than {} bytes",
                                  options.memory_budget));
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
    vigil::url::QueryPairReader pairs(*body);
    std::string_view name, value;
    while (pairs.Next(name, value)) {
      vars.ArgsPost().Add(name, value);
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
};

class JSON final : public BodyProcessor {
 public:
  vigil::Status ProcessRequest(BodyReader& reader, TransactionVariables& vars,
                               const BodyProcessorOptions& options) override {
    return Process(reader, vars, vars.ArgsPost(), options);
  }
  vigil::Status ProcessResponse(BodyReader& reader, TransactionVariables& vars,
                                const BodyProcessorOptions& options) override {
    return Process(reader, vars, vars.ResponseArgs(), options);
  }

 private:
  // Every value is kept: keys fold to lower case in the collection, and a back end that tells
  // "ID" from "id", or keeps the first of two equal names, reads a value a replace would drop.
  static vigil::Status Process(BodyReader& reader, TransactionVariables& vars,
                               collection::Map& into, const BodyProcessorOptions& options) {
    auto body = ReadAll(reader);
    if (!body) return vigil::Fail(body.error());
    return FlattenJSON(*body, [&](std::string_view k, std::string_view v) -> vigil::Status {
      into.Add(k, v);
      if (OverBudget(vars, options)) return vigil::Fail(BudgetError(options));
      return {};
    });
  }
};

// What the texts and attributes of an XML body may take: this many bytes per byte of the body,
// and a little more for small bodies. Records, SOAP envelopes and markup of usual depth stay far
// below it.
constexpr size_t kXMLTextsPerBodyByte = 16;
constexpr size_t kXMLTextsSlack = 64 * 1024;

class XML final : public BodyProcessor {
 public:
  vigil::Status ProcessRequest(BodyReader& reader, TransactionVariables& vars,
                               const BodyProcessorOptions& options) override {
    auto body = ReadAll(reader);
    if (!body) return vigil::Fail(body.error());
    // The texts are gathered outside the variables before they are set: they may take what
    // the variables have left of the budget. Nested mixed content repeats each element's text
    // in every ancestor's, so they are also held to a multiple of the body: a document built to
    // multiply its text would otherwise keep the rules scanning long past the web server's wait.
    const size_t cap = kXMLTextsPerBodyByte * body->size() + kXMLTextsSlack;
    const int64_t left = options.memory_budget - vars.StoredBytes();
    const bool budget_binds =
        options.memory_budget > 0 && (left <= 0 || static_cast<size_t>(left) < cap);
    auto content =
        ReadXML(*body, budget_binds ? static_cast<size_t>(std::max<int64_t>(left, 0)) : cap);
    if (!content) {
      if (content.error().Is(vigil::ErrorKind::kResourceLimit)) {
        if (budget_binds) return vigil::Fail(BudgetError(options));
        return vigil::Failf("xml: the document's texts take more than {} bytes", cap);
      }
      return vigil::Fail(content.error());
    }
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
    static const std::string kFlag(1, '1');
    auto strict_fail = [&](vigil::Error e) -> vigil::Status {
      vars.MultipartStrictError().Set(kFlag);
      return vigil::Fail(std::move(e));
    };
    auto mt = ParseMediaType(options.mime);
    if (!mt) return strict_fail(mt.error());
    if (!mt->type.starts_with("multipart/")) return vigil::Fail("not a multipart body");
    auto boundary = FormDataBoundary(options.mime, *mt);
    if (!boundary) return strict_fail(boundary.error());
    MultipartReader mr([&reader](std::span<char> buf) { return reader.Read(buf); }, *boundary);
    int64_t total = 0;
    int64_t files = 0;
    // What the no-files limit holds a multipart body to: its part headers and the contents of
    // its fields, counted as the parts are read; boundary lines and file contents do not count.
    // Every part that is read has a Content-Disposition header, so none is free.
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

      auto disposition = part.fault.empty()
                             ? ReadFormDataDisposition(part)
                             : vigil::Result<FormDataDisposition>(vigil::Fail(part.fault));
      // The headers of a refused part are still there for rules to see.
      const std::string_view part_name = disposition ? std::string_view(disposition->name) : "";
      for (const auto& [k, v] : part.headers) {
        vars.MultipartPartHeaders().Add(part_name, fmt::format("{}: {}", k, v));
      }
      if (!disposition) return strict_fail(disposition.error());
      if (OverBudget(vars, options)) return strict_fail(BudgetError(options));

      const std::string_view file_name =
          disposition->filename ? std::string_view(*disposition->filename) : "";
      if (!file_name.empty()) {
        if (options.upload_file_limit > 0 && files >= options.upload_file_limit) {
          vars.MultipartFileLimitExceeded().Set(kFlag);
          return strict_fail(vigil::Error(fmt::format("multipart: more files than the limit of {}",
                                                      options.upload_file_limit)));
        }
        ++files;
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
        vars.FilesSizes().Add(file_name, std::to_string(size));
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
        // A field that ends in a malformed line or with the body is still judged: PHP reads it
        // up to there.
        total += static_cast<int64_t>(value.size());
        vars.ArgsPost().Add(part_name, value);
        if (cut || !read) {
          vars.FilesCombinedSize().Set(std::to_string(total));
          return cut ? limit_reached() : strict_fail(read.error());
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
