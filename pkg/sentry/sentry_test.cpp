#include "pkg/sentry/sentry.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

namespace vigil::sentry {
namespace {

TEST(SentryDsn, Parse) {
  auto ep = ParseDsn("https://0123456789abcdef0123456789abcdef@errors.example.com/33");
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(ep->store_url, "https://errors.example.com/api/33/store/");
  EXPECT_EQ(ep->public_key, "0123456789abcdef0123456789abcdef");
  auto prefixed = ParseDsn("http://k:secret@127.0.0.1:9000/sub/9");
  ASSERT_TRUE(prefixed.has_value());
  EXPECT_EQ(prefixed->store_url, "http://127.0.0.1:9000/sub/api/9/store/");
  EXPECT_EQ(prefixed->public_key, "k");
  EXPECT_FALSE(ParseDsn("not a dsn").has_value());
  EXPECT_FALSE(ParseDsn("https://errors.example.com/33").has_value());
  EXPECT_FALSE(ParseDsn("ftp://k@errors.example.com/33").has_value());
}

TEST(SentryTransport, PostsQueuedEventsAndFlushes) {
  httplib::Server server;
  std::mutex mu;
  std::vector<std::string> bodies;
  std::string auth;
  server.Post(R"(/api/(\d+)/store/)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    bodies.push_back(req.body);
    auth = req.get_header_value("X-Sentry-Auth");
    res.set_content("{}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });

  {
    auto ep = ParseDsn(fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/9", port));
    ASSERT_TRUE(ep.has_value());
    Transport t(*ep, "test-client/1");
    t.Send(R"({"n":1})");
    t.Send(R"({"n":2})");
    EXPECT_TRUE(t.Flush(std::chrono::seconds(20)));
  }
  server.stop();
  listener.join();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"({"n":1})");
  EXPECT_NE(auth.find("sentry_key=0123456789abcdef0123456789abcdef"), std::string::npos);
  EXPECT_NE(auth.find("sentry_client=test-client/1"), std::string::npos);
}

TEST(SentryEvent, IdsAndFrames) {
  std::string id = NewEventId();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, NewEventId());
  auto frames = StackFrames();
  ASSERT_TRUE(frames.is_array());
  EXPECT_FALSE(frames.empty());
}

}  // namespace
}  // namespace vigil::sentry
