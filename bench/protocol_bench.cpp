// Cost of reading one WAF frame as it arrives in 1 MiB pieces, from a small request to the largest
// frame the daemon accepts. The CPU column is the reading thread's alone (not the writer's); it
// should grow in proportion to the frame's size, whatever the size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/protocol/frames.h"

namespace {

using vigil::protocol::FrameReader;

void BM_ReadWafFrame(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const std::string piece(std::min<uint32_t>(size, 1 << 20), 'x');
  std::string header(5, '\0');
  header[1] = static_cast<char>(size >> 24);
  header[2] = static_cast<char>(size >> 16);
  header[3] = static_cast<char>(size >> 8);
  header[4] = static_cast<char>(size);
  for (auto _ : state) {
    state.PauseTiming();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    std::thread writer([&] {
      auto send_all = [&](const std::string& s, size_t n) {
        for (size_t off = 0; off < n;) {
          const ssize_t w = write(fds[1], s.data() + off, n - off);
          if (w <= 0) std::abort();
          off += static_cast<size_t>(w);
        }
      };
      send_all(header, header.size());
      for (uint32_t sent = 0; sent < size; sent += piece.size()) {
        send_all(piece, std::min<size_t>(piece.size(), size - sent));
      }
    });
    state.ResumeTiming();
    FrameReader reader(FrameReader::Kind::kWaf);
    FrameReader::Step step;
    while ((step = reader.Read(fds[0])) == FrameReader::Step::kMore) {
      pollfd pfd{fds[0], POLLIN, 0};
      poll(&pfd, 1, -1);
    }
    state.PauseTiming();
    writer.join();
    if (step != FrameReader::Step::kDone || reader.payload().size() != size) std::abort();
    close(fds[0]);
    close(fds[1]);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_ReadWafFrame)
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->Arg(static_cast<int64_t>(vigil::protocol::kMaxWafMessage))
    ->Unit(benchmark::kMillisecond);

}  // namespace
