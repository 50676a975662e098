// loggen: writes a pair of allocation logs for the comparison benchmark (a
// native program; the logs are what a host writes). The baseline holds N
// distinct block addresses; the later log drops about 1% of them (left over)
// and adds about 1% new blocks (leaks) at addresses from 0xC0000000 up, which
// a 32-bit process cannot read, so that describing a leak is cheap and always
// gives the same text. Lines are "%08X\t%8u \r\n" (address, tab, size).
//   loggen N address|random BASELINE LATER [SEED]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct Block {
  std::uint32_t address;
  std::uint32_t size;
};

bool Write(const char *name, const std::vector<Block> &blocks) {
  std::FILE *out = std::fopen(name, "wb");
  if (out == nullptr)
    return false;
  std::vector<char> buffer(1 << 20);
  std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
  for (const Block &block : blocks)
    std::fprintf(out, "%08X\t%8u \r\n", block.address, block.size);
  return std::fclose(out) == 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 5 || (std::strcmp(argv[2], "address") != 0 && std::strcmp(argv[2], "random") != 0)) {
    std::fprintf(stderr, "usage: loggen N address|random BASELINE LATER [SEED]\n");
    return 2;
  }
  const std::size_t n = std::strtoul(argv[1], nullptr, 10);
  const bool shuffled = std::strcmp(argv[2], "random") == 0;
  std::mt19937 random(argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 1);
  std::uniform_int_distribution<std::uint32_t> size(8, 4096);

  // Increasing, distinct, 16-byte aligned, below 0x30000000 for N = 10^7.
  std::vector<Block> baseline(n);
  for (std::size_t i = 0; i < n; ++i)
    baseline[i] = {static_cast<std::uint32_t>(0x00010000u + 64u * i + 16u * (random() % 4)),
                   size(random)};

  std::vector<Block> later;
  later.reserve(n + n / 100 + 1);
  std::uint32_t leak = 0xC0000000u;
  for (const Block &block : baseline) {
    const std::uint32_t roll = random() % 100;
    if (roll != 0)
      later.push_back(block); // still live
    if (roll == 1)
      later.push_back({leak += 16, size(random)}); // a new block, never freed
  }
  if (shuffled) {
    std::shuffle(baseline.begin(), baseline.end(), random);
    std::shuffle(later.begin(), later.end(), random);
  } else {
    std::sort(later.begin(), later.end(),
              [](const Block &a, const Block &b) { return a.address < b.address; });
  }
  if (!Write(argv[3], baseline) || !Write(argv[4], later)) {
    std::fprintf(stderr, "cannot write the logs\n");
    return 2;
  }
  return 0;
}
