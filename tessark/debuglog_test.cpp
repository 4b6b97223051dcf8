/*
 * Checks level gating, field text, escaping, use from several threads, and the mode and layout of
 * a real log file. Most tests install a printer that stores its calls in a vector and compare the
 * stored fields; the file test goes through the default printer and OpenOutput instead.
 */
#include "tessark/debuglog.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "tessark/macro.h"

namespace tessark::debuglog {
namespace {

struct Line {
  Level level;
  std::string msg, fields;
};

class Recorder : public Printer {
 public:
  explicit Recorder(std::vector<Line>* lines) : lines_(lines) {}
  void Print(Level l, std::string_view msg, std::string_view fields) const override {
    std::lock_guard lock(mu_);
    // The views point into the event's buffer, which is gone after the logging statement, so they
    // are copied.
    lines_->push_back({l, std::string(msg), std::string(fields)});
  }

 private:
  std::vector<Line>* lines_;
  mutable std::mutex mu_;
};

// WithOutput(nullptr) is there to run the factory; the recorder ignores the output. The vector
// must outlive the loggers made here.
Logger Recording(std::vector<Line>* lines, Level level) {
  return Logger()
      .WithPrinterFactory(
          [lines](std::shared_ptr<Output>) { return std::make_shared<Recorder>(lines); })
      .WithOutput(nullptr)
      .WithLevel(level);
}

TEST(DebugLog, LevelGating) {
  std::vector<Line> lines;
  Logger l3 = Recording(&lines, static_cast<Level>(3));
  l3.Error().Msg("e");
  l3.Warn().Msg("w");
  l3.Info().Msg("i");
  l3.Debug().Msg("d");
  l3.Trace().Msg("t");
  EXPECT_EQ(lines.size(), 3u);
  lines.clear();
  // Level 6 admits Debug (4) but not Trace (9), hence one line.
  Logger l6 = l3.WithLevel(static_cast<Level>(6));
  l6.Debug().Msg("d");
  l6.Trace().Msg("t");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(LevelName(static_cast<Level>(7)), "DEBUG");
  EXPECT_FALSE(Logger().Error().IsEnabled());
}

TEST(DebugLog, FieldsAndEscaping) {
  std::vector<Line> lines;
  Logger l = Recording(&lines, Level::kDebug).WithStr("tx_id", "abc");
  l.Debug()
      .Str("v",
           "a\"b\nc\\\x01\xff"
           "é")
      .Int("n", -3)
      .Bool("b", true)
      .Msg("m");
  // The empty message must add no line, so the count below stays 1.
  l.Debug().Str("x", "y").Msg("");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields, "tx_id=\"abc\" v=\"a\\\"b\\nc\\\\\\x01\\xffé\" n=-3 b=true");
}

// Field values read as Go's %q without the quotes: non-ASCII kept when printable.
TEST(DebugLog, FieldValuesLikeGoQuoted) {
  // The rows cover ASCII controls, then valid but unprintable code points, then printable ones
  // kept as they are beside a cut-off sequence that is escaped byte by byte.
  struct Case {
    std::string value, want;
  } cases[] = {
      {"\a\b\f\r\t\v\x7f\x1f", R"(\a\b\f\r\t\v\x7f\x1f)"},
      {"\xc2\x85|\xee\x80\x80|\xf3\xa0\x80\x81", R"(\u0085|\ue000|\U000e0001)"},
      {"\xf0\x9f\x98\x80|\xef\xbf\xbd|\xe2\x82", "\xf0\x9f\x98\x80|\xef\xbf\xbd|\\xe2\\x82"},
  };
  for (const auto& c : cases) {
    std::vector<Line> lines;
    Recording(&lines, Level::kDebug).Debug().Str("v", c.value).Msg("m");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields, "v=\"" + c.want + "\"");
  }
}

TEST(DebugLog, ConcurrentEventsFromRelatedLoggersKeepTheirFields) {
  std::vector<Line> lines;
  Logger base = Recording(&lines, Level::kDebug);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Logger l = base.WithInt("t", t);
      for (int i = 0; i < 200; ++i) l.Debug().Int("i", i).Msg("x");
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines.size(), 800u);
  // Four threads with 200 events give 800 lines. Each holds one '=' from the context field and one
  // from the event, so a field leaking from another thread would raise the count.
  for (const auto& line : lines) {
    EXPECT_EQ(line.fields.find("t="), 0u);
    EXPECT_EQ(std::count(line.fields.begin(), line.fields.end(), '='), 2);
  }
}

TEST(DebugLog, FileOutputIsPrivate) {
  char tmpl[] = "/tmp/debuglogXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/debug.log";
  auto out = OpenOutput(path);
  ASSERT_TRUE(out.has_value());
  Logger l = Logger().WithOutput(*out).WithLevel(Level::kDebug);
  l.Debug().Int("phase", 1).Msg("Evaluating phase");
  l.Info().Msg("bare");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  FILE* f = fopen(path.c_str(), "r");
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  std::string text(buf, n);
  EXPECT_NE(text.find(" [DEBUG] Evaluating phase phase=1\n"), std::string::npos);
  // The printer puts a blank after the message even when there are no fields.
  EXPECT_NE(text.find(" [INFO] bare \n"), std::string::npos);
  // Index 4 follows the four-digit year.
  EXPECT_EQ(text[4], '/');
  unlink(path.c_str());
  rmdir(tmpl);
}

}  // namespace
}  // namespace tessark::debuglog
