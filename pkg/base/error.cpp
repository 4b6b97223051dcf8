/*
 * Builds error values and searches their chains of causes. Path and Op take text, kind and number
 * from FromErrno and then put their own prefix before the text, while wrapping puts a new link in
 * front of an existing error. Is and Errno walk from the newest link to the oldest, so a wrapper
 * needs no copy of the kinds or number its cause carries.
 */
#include "pkg/base/error.h"

#include <cctype>
#include <cstring>

namespace vigil {

bool Error::Is(ErrorKind k) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (HasKind(e->kinds_, k)) return true;
  }
  return false;
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->sys_errno_ != 0) return e->sys_errno_;
  }
  return 0;
}

Error Error::Wrap(std::string_view context, Error cause, ErrorKind kinds) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text_.size());
  // The cause's text is copied here, before WrapText takes the cause itself by move.
  text.append(context).append(": ").append(cause.text_);
  return WrapText(std::move(text), std::move(cause), kinds);
}

Error Error::WrapText(std::string text, Error cause, ErrorKind kinds) {
  Error e(std::move(text), kinds);
  // Shared and const: copies of an error point at the same chain instead of duplicating it.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::FromErrno(int err) {
  ErrorKind kinds = ErrorKind::kNone;
  if (err == ENOENT) kinds = ErrorKind::kNotExist;
  return Error(ErrnoText(err), kinds, err);
}

Error Error::Path(std::string_view op, std::string_view path, int err) {
  Error e = FromErrno(err);
  e.text_ = fmt::format("{} {}: {}", op, path, e.text_);
  return e;
}

Error Error::Op(std::string_view op, int err) {
  Error e = FromErrno(err);
  e.text_ = fmt::format("{}: {}", op, e.text_);
  return e;
}

std::string ErrnoText(int err) {
  // Go prints the C library's description with a lower-case first letter ("no such file or
  // directory"); a few of Go's own texts differ and are listed here.
  switch (err) {
    case 0:
      return "errno 0";
    case EAGAIN:
      return "resource temporarily unavailable";
    default:
      break;
  }
  const char* d = strerrordesc_np(err);
  if (d == nullptr) return fmt::format("errno {}", err);
  std::string s(d);
  // tolower is undefined for negative values, which a plain char can hold, hence the cast.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace vigil
