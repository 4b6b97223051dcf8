// Runs the fuzz seed corpus through the fuzz entry as an ordinary test, so that the sanitizer
// build checks every seed on each run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size);

TEST(FrameFuzzCorpus, EverySeedRuns) {
  const char* root = std::getenv("VIGIL_SOURCE_DIR");
  const std::filesystem::path dir =
      std::filesystem::path(root ? root : ".") / "internal/protocol/fuzz/corpus";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "seed corpus not found at " << dir;
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    SCOPED_TRACE(entry.path().filename().string());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++seeds;
  }
  EXPECT_GT(seeds, 10);
}
