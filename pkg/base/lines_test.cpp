/*
 * Checks how lines are split, where the length limit falls and how lines survive the border
 * between two reads. The first two tests scan text in memory; the last one uses real descriptors,
 * for a file larger than one read and for a read that fails.
 */
#include "pkg/base/lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vigil::base {
namespace {

std::vector<std::string> Collect(std::string_view text, Status* st) {
  std::vector<std::string> out;
  *st = ScanLines(text, [&](std::string_view l) {
    out.emplace_back(l);
    return true;
  });
  return out;
}

TEST(ScanLines, GoScannerRules) {
  Status st;
  // The empty line between two LFs is delivered, and the CR goes only where it ends a line.
  EXPECT_EQ(Collect("a\r\nb\n\nc", &st), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(Collect("", &st), std::vector<std::string>{});
  EXPECT_EQ(Collect("x\r", &st), std::vector<std::string>{"x"});

  // One byte below the default limit of 65536, so both this line and "z" arrive.
  std::string longest(65535, 'a');
  EXPECT_EQ(Collect(longest + "\nz", &st).size(), 2u);
  EXPECT_TRUE(st.has_value());
  auto got = Collect("first\n" + std::string(65536, 'b') + "\nnever", &st);
  EXPECT_EQ(got, std::vector<std::string>{"first"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "bufio.Scanner: token too long");
  Collect(std::string(65536, 'b'), &st);  // a last line without LF counts too
  EXPECT_FALSE(st.has_value());
}

TEST(ScanLines, OwnLineLimit) {
  // The limit counts a CR before the LF, as Go's buffer does; a last line without LF too.
  struct Case {
    std::string text;
    size_t max_line;
    // Lines delivered before the scan ends, also when it ends in a failure: "ok" still counts
    // although the line after it is too long.
    size_t lines;
    bool ok;
  } cases[] = {
      {"1234567\n1234567", 8, 2, true},
      {"1234567\n12345678\nnever", 8, 1, false},
      {"1234567\r\n", 8, 0, false},
      {"ok\n12345678", 8, 1, false},
      {std::string(70000, 'x') + "\n", 70001, 1, true},
  };
  for (const auto& c : cases) {
    size_t lines = 0;
    Status st = ScanLines(
        c.text,
        [&](std::string_view) {
          ++lines;
          return true;
        },
        c.max_line);
    EXPECT_EQ(lines, c.lines) << c.text.substr(0, 20);
    EXPECT_EQ(st.has_value(), c.ok) << c.text.substr(0, 20);
  }
}

TEST(ScanLines, FromDescriptorAcrossReads) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  // The LF at index 40000 leaves 40000 bytes before it and 29999 after it. A first read of 65536
  // bytes would end inside the second line, which must then be joined from two reads.
  std::string text = std::string(70000, 'x').replace(40000, 1, "\n") + "\r\nend";
  ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
  // ScanLinesFd reads the descriptor directly, so stdio's buffer has to be written out and the
  // offset set back to the start.
  fflush(f);
  ASSERT_EQ(lseek(fileno(f), 0, SEEK_SET), 0);
  std::vector<size_t> sizes;
  Status st = ScanLinesFd(fileno(f), "tmp", [&](std::string_view l) {
    sizes.push_back(l.size());
    return true;
  });
  fclose(f);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(sizes, (std::vector<size_t>{40000, 29999, 3}));

  // A failing read names the file, as Go's file reads do.
  const int dir = ::open("/", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // A directory can be opened for reading, but read() on it fails.
  st = ScanLinesFd(dir, "/", [](std::string_view) { return true; });
  ::close(dir);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "read /: is a directory");
}

}  // namespace
}  // namespace vigil::base
