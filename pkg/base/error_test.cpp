/*
 * Checks the exact composed texts and that kinds and errno stay reachable through a wrapped cause.
 */
#include "pkg/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vigil {
namespace {

TEST(Error, WrapKeepsCauseAndKinds) {
  Error inner = Error::Path("open", "/etc/x.conf", ENOENT);
  EXPECT_EQ(inner.text(), "open /etc/x.conf: no such file or directory");
  EXPECT_TRUE(inner.Is(ErrorKind::kNotExist));

  // inner is passed by copy, so it stays usable for the comparison with the unwrapped cause below.
  Error outer = Error::Wrap("failed to load config", inner, ErrorKind::kExitGracefully);
  EXPECT_EQ(outer.text(), "failed to load config: open /etc/x.conf: no such file or directory");
  EXPECT_TRUE(outer.Is(ErrorKind::kExitGracefully));
  EXPECT_TRUE(outer.Is(ErrorKind::kNotExist));
  EXPECT_FALSE(outer.Is(ErrorKind::kClientBreak));
  // The outer link's own number is 0, so ENOENT can only come from the cause.
  EXPECT_EQ(outer.Errno(), ENOENT);
  EXPECT_EQ(outer.Unwrap().text(), inner.text());

  // A flattened error (Go's %v) keeps the text but not the chain.
  Error flat(outer.text());
  EXPECT_FALSE(flat.Is(ErrorKind::kNotExist));
  // Without a cause Unwrap answers the very same object, which is why addresses are compared.
  EXPECT_EQ(&flat.Unwrap(), &flat);
}

TEST(Error, ErrnoTexts) {
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(EPIPE), "broken pipe");
  EXPECT_EQ(ErrnoText(ECONNRESET), "connection reset by peer");
  EXPECT_EQ(ErrnoText(EAGAIN), "resource temporarily unavailable");
  EXPECT_EQ(fmt::format("{}", Error::Op("read", ECONNRESET)), "read: connection reset by peer");
}

}  // namespace
}  // namespace vigil
