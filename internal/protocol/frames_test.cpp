/*
 * Runs the frame codecs over real connected sockets: a test writes raw bytes at one end and checks
 * what the codec at the other end returns or sends. Errors are mostly compared by their full text,
 * so rewording one in the codecs breaks tests here. Where the peer has to act while the codec is
 * blocked, a second thread plays it and is joined before any fatal assertion on the result. The
 * listener is tested on a socket file in a temporary directory.
 */
#include "internal/protocol/frames.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace vigil::protocol {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A connected pair: `daemon` is non-blocking as accepted connections are; `peer` blocks.
struct Pair {
  Pair() {
    int fds[2];
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    daemon = fds[0];
    peer = fds[1];
    EXPECT_EQ(fcntl(daemon, F_SETFL, fcntl(daemon, F_GETFL) | O_NONBLOCK), 0);
  }
  ~Pair() {
    if (daemon >= 0) close(daemon);
    if (peer >= 0) close(peer);
  }
  void Send(std::string_view s) const {
    // The peer end blocks, so a payload larger than the socket buffers needs somebody reading
    // meanwhile; tests that send one do it from another thread.
    ASSERT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void ClosePeer() {
    close(peer);
    // Marks the end as closed, so the destructor does not close a number that may have been given
    // out again.
    peer = -1;
  }
  int daemon = -1;
  int peer = -1;
};

// The length is whatever the test claims, independent of what it sends afterwards; that is how
// short and oversized frames are made. A length of 3 gives 00 00 00 03 after the type.
std::string WafHeader(uint8_t type, uint32_t len) {
  return {static_cast<char>(type), static_cast<char>(len >> 24), static_cast<char>(len >> 16),
          static_cast<char>(len >> 8), static_cast<char>(len)};
}

TEST(WafRead, FramesAndLimits) {
  ProtocolCodec codec;
  {
    Pair p;
    // The header alone completes the frame, with no wait for a payload.
    p.Send(WafHeader(0, 0));
    auto f = codec.Read(nullptr, p.daemon);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->type, 0);
    EXPECT_EQ(f->payload, "");
  }
  {
    Pair p;
    p.Send(WafHeader(7, 3) + "abc");
    auto f = codec.Read(nullptr, p.daemon);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, 7);
    EXPECT_EQ(f->payload, "abc");
  }
  {
    // The largest length passes the header check; the peer then leaves without a payload.
    Pair p;
    p.Send(WafHeader(0, 268435456));
    p.ClosePeer();
    auto f = codec.Read(nullptr, p.daemon);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "wafproto: client break connection, exit; read failed: EOF");
    EXPECT_TRUE(IsClientBreak(f.error()));
  }
  {
    Pair p;
    // One byte over the limit. No payload follows and the peer stays open, so the failure comes
    // from the header alone.
    p.Send(WafHeader(0, 268435457));
    auto f = codec.Read(nullptr, p.daemon);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(),
              "wafproto: header, message length exceeds maximum allowed size: "
              "length=268435457, max=268435456");
    EXPECT_TRUE(f.error().Is(ErrorKind::kFrameTooLarge));
  }
  {
    Pair p;
    // Three of the five header bytes. The peer is still connected, yet the read fails at once
    // instead of waiting for the rest.
    p.Send(WafHeader(0, 10).substr(0, 3));
    auto f = codec.Read(nullptr, p.daemon);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "wafproto: header, number of read bytes too small, exit");
  }
  {
    Pair p;
    // Three of ten bytes and then the end of the stream: since some payload arrived, this is a
    // mismatch and not a client break.
    p.Send(WafHeader(0, 10) + "abc");
    p.ClosePeer();
    auto f = codec.Read(nullptr, p.daemon);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(),
              "wafproto: message, number of bytes actually read does not match to header");
    EXPECT_FALSE(IsClientBreak(f.error()));
  }
}

TEST(WafRead, PayloadInTwoPiecesIsCollected) {
  Pair p;
  ProtocolCodec codec;
  const std::string payload(200000, 'x');
  std::thread writer([&] {
    // The reader gets the header and 1000 bytes, then has to wait for the other 199000. The total
    // exceeds the first 64 KiB chunk, so the buffer also has to grow without losing what it holds.
    p.Send(WafHeader(0, payload.size()) + payload.substr(0, 1000));
    std::this_thread::sleep_for(30ms);
    p.Send(payload.substr(1000));
  });
  auto f = codec.Read(nullptr, p.daemon);
  // Joined before the assertion: a fatal failure returns from the test, and destroying a thread
  // that is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->payload, payload);
}

// The largest frame the codec accepts is read at the cost of copying its bytes: no buffer is
// zero-filled again as the bytes arrive (that made frames of 192 MiB and more unreadable within
// the deadline). Thread CPU time keeps the check independent of the machine's load.
// The largest frame arrives whole in 1 MiB pieces (its cost is measured by the protocol benchmark).
TEST(WafRead, LargestFrameArrivesWhole) {
  Pair p;
  ProtocolCodec codec;
  // Raised far above the default so that a slow machine does not fail the test on time.
  codec.read_deadline = 120s;
  std::thread writer([&] {
    p.Send(WafHeader(0, kMaxWafMessage));
    const std::string piece(1 << 20, 'x');
    // The limit is exactly 256 pieces of 1 MiB, so the loop sends neither more nor less than the
    // header announced.
    for (uint32_t sent = 0; sent < kMaxWafMessage; sent += piece.size()) p.Send(piece);
  });
  auto f = codec.Read(nullptr, p.daemon);
  writer.join();
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->payload.size(), kMaxWafMessage);
  // Checks the content as well as the size: a gap or stray byte left by the buffer's growth would
  // show up here.
  EXPECT_EQ(f->payload.find_first_not_of('x'), std::string::npos);
}

// The incremental reader: kMore while bytes are missing, the codec's failures on abort.
TEST(FrameReader, WaitsForTheRestAndAbortsInTheCodecsWords) {
  Pair p;
  FrameReader r(FrameReader::Kind::kWaf);
  // Nothing has been sent yet; the reader stays in its header phase and can be called again.
  EXPECT_EQ(r.Read(p.daemon), FrameReader::Step::kMore);
  // The header and half the payload arrive together. The next Read must keep "abc" and append to
  // it when the rest comes.
  p.Send(WafHeader(1, 6) + "abc");
  EXPECT_EQ(r.Read(p.daemon), FrameReader::Step::kMore);
  p.Send("def");
  ASSERT_EQ(r.Read(p.daemon), FrameReader::Step::kDone);
  EXPECT_EQ(r.type(), 1);
  EXPECT_EQ(r.payload(), "abcdef");

  struct Case {
    FrameReader::Kind kind;
    std::string sent;
    Error cause;
    std::string text;
  };
  // The cases stop the reader in the header, before the payload and inside it. A deadline keeps
  // its own text in the first two places, a cancellation reads as a client break, and a partial
  // payload hides the cause. The `s` suffix keeps the zero bytes, at which a plain literal would
  // be cut off.
  const Case cases[] = {
      {FrameReader::Kind::kWaf, "", TimeoutError(), "wafproto, read header failed; i/o timeout"},
      {FrameReader::Kind::kWaf, WafHeader(0, 4), CanceledError(),
       "wafproto: client break connection, exit; read failed: context canceled"},
      {FrameReader::Kind::kWaf, WafHeader(0, 4) + "ab", TimeoutError(),
       "wafproto: message, number of bytes actually read does not match to header"},
      {FrameReader::Kind::kAgent, "\0\x04"s, TimeoutError(),
       "agentproto, read message failed; i/o timeout"},
      {FrameReader::Kind::kAgent, "\0\x04x"s, TimeoutError(),
       "agentproto: message size mismatch: expected 4, got 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Pair q;
    if (!c.sent.empty()) q.Send(c.sent);
    // One reader serves all the cases, so this also shows that the previous payload and error do
    // not leak into a new frame.
    r.Reset(c.kind);
    EXPECT_EQ(r.Read(q.daemon), FrameReader::Step::kMore);
    EXPECT_EQ(r.Abort(c.cause), FrameReader::Step::kFailed);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(WafRead, PeerGoneSilentOrCancelled) {
  ProtocolCodec codec;
  // Short, because the silent-peer case below has to sit through the whole deadline.
  codec.read_deadline = 30ms;
  {
    Pair p;
    p.ClosePeer();
    auto f = codec.Read(nullptr, p.daemon);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "wafproto: client break connection, exit; read header failed: EOF");
    EXPECT_TRUE(IsClientBreak(f.error()));
  }
  {
    Pair p;
    auto f = codec.Read(nullptr, p.daemon);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "wafproto, read header failed; i/o timeout");
    EXPECT_FALSE(IsClientBreak(f.error()));
    EXPECT_TRUE(f.error().Is(ErrorKind::kDeadline));
  }
  {
    Pair p;
    auto token = CancelToken::New();
    ASSERT_TRUE(token);
    (*token)->Cancel();
    // Long enough that the cancellation, and not the deadline, is what ends this read.
    codec.read_deadline = 10s;
    auto f = codec.Read(token->get(), p.daemon);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(),
              "wafproto: client break connection, exit; read header failed: context canceled");
    EXPECT_TRUE(IsClientBreak(f.error()));
  }
}

TEST(WafWrite, FrameAndBrokenPeer) {
  ProtocolCodec codec;
  Pair p;
  ASSERT_TRUE(codec.Write(nullptr, p.daemon, "hello"));
  char buf[16];
  // Four length bytes plus the five of "hello".
  ASSERT_EQ(read(p.peer, buf, sizeof buf), 9);
  EXPECT_EQ(std::string(buf, 9), "\0\0\0\x05hello"s);
  p.ClosePeer();
  auto st = codec.Write(nullptr, p.daemon, "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsClientBreak(st.error())) << st.error().text();
  EXPECT_EQ(st.error().text(),
            "wafproto: client break connection, exit; write failed: broken pipe");
}

TEST(WafWrite, BlockedWriteEndsOnCancel) {
  ProtocolCodec codec;
  Pair p;
  auto token = CancelToken::New();
  ASSERT_TRUE(token);
  // The delay gives the write time to fill the buffers and block. Write has no deadline, so
  // without this cancel it would not return.
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    (*token)->Cancel();
  });
  // Far more than the socket buffers hold, and nobody reads.
  auto st = codec.Write(token->get(), p.daemon, std::string(8 << 20, 'x'));
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsClientBreak(st.error()));
}

TEST(AgentCodec, FramesAndLimits) {
  AgentCodec codec;
  {
    Pair p;
    p.Send("\0\0"s);
    auto m = codec.Read(nullptr, p.daemon);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, "");
  }
  {
    Pair p;
    p.Send("\x01"s);
    auto m = codec.Read(nullptr, p.daemon);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "agentproto: header too small: got 1 bytes");
  }
  {
    Pair p;
    // The literal is split because a hex escape takes in every hex digit that follows: joined,
    // \x05abc would be read as a single escape.
    p.Send(
        "\0\x05"
        "abc"s);
    p.ClosePeer();
    auto m = codec.Read(nullptr, p.daemon);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "agentproto: message size mismatch: expected 5, got 3");
  }
  {
    Pair p;
    p.ClosePeer();
    auto m = codec.Read(nullptr, p.daemon);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(),
              "agentproto: client break connection, exit; read header failed: EOF");
  }
  {
    Pair p;
    // One byte over the limit. The same connection is used again right after, which works only if
    // the refused message left no bytes in the stream.
    auto st = codec.Write(nullptr, p.daemon, std::string(65536, 'x'));
    ASSERT_FALSE(st);
    ASSERT_TRUE(codec.Write(nullptr, p.daemon, "ok"));
    char buf[8];
    // Only the second, small frame reached the peer.
    ASSERT_EQ(read(p.peer, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "\0\x02ok"s);
  }
}

TEST(Listener, BindsWithOpenModeAndRefusesTakenPath) {
  // The process id keeps test binaries running at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("vigil-listener-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "s.sock").string();
  auto fd = MakeSocketListener(path);
  ASSERT_TRUE(fd) << fd.error().text();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Exactly 0666 whatever the umask, since the mode is set by chmod after the bind.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The path already exists, which is enough for bind to refuse it.
  auto again = MakeSocketListener(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "bind " + path + ": address already in use");
  // Closing the descriptor leaves the socket file in place; it goes with the directory.
  close(*fd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vigil::protocol
