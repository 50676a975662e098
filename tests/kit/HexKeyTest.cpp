// The address of a log line (kestrin_hexkey.h): every byte at every place of
// the key against the digits as a reader spells them, and whole keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "kestrin_hexkey.h"

namespace {

// The digit's value as the log format defines it, or -1.
int SpelledDigit(int byte) {
  static const char kDigits[] = "0123456789abcdef";
  static const char kUpper[] = "0123456789ABCDEF";
  for (int v = 0; v < 16; ++v)
    if (byte == static_cast<unsigned char>(kDigits[v]) ||
        byte == static_cast<unsigned char>(kUpper[v]))
      return v;
  return -1;
}

} // namespace

TEST(HexKey, EveryByteAtEveryPlaceOfTheKey) {
  const char base[] = "1A2b3C4d";
  for (int place = 0; place < KESTRIN_HEX_KEY_LENGTH; ++place)
    for (int byte = 0; byte < 256; ++byte) {
      char key[KESTRIN_HEX_KEY_LENGTH];
      std::memcpy(key, base, sizeof key);
      key[place] = static_cast<char>(byte);
      SCOPED_TRACE("place " + std::to_string(place) + ", byte " + std::to_string(byte));
      DWORD expected = 0;
      bool valid = true;
      for (int i = 0; i < KESTRIN_HEX_KEY_LENGTH; ++i) {
        const int digit = SpelledDigit(static_cast<unsigned char>(key[i]));
        valid = valid && digit >= 0;
        expected = expected << 4 | DWORD(digit & 15);
      }
      EXPECT_EQ(KestrinHexDigit(static_cast<unsigned char>(byte)), SpelledDigit(byte));
      DWORD address = 0x5A5A5A5A;
      EXPECT_EQ(KestrinParseHexKey(key, &address) != 0, valid);
      EXPECT_EQ(address, valid ? expected : 0x5A5A5A5Au); // untouched when refused
    }
}

TEST(HexKey, WholeKeys) {
  const struct {
    const char *key;
    bool valid;
    DWORD address;
  } cases[] = {
      {"00000000", true, 0},           {"FFFFFFFF", true, 0xFFFFFFFF},
      {"ffffffff", true, 0xFFFFFFFF},  {"DEADbeef", true, 0xDEADBEEF},
      {"01DC0370", true, 0x01DC0370},  {"0000000G", false, 0},
      {" 1DC0370", false, 0},          {"0x1DC037", false, 0},
      {"1DC0370\t", false, 0},         {"\xA3\xB0" "000000", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    DWORD address = 0;
    EXPECT_EQ(KestrinParseHexKey(c.key, &address) != 0, c.valid);
    EXPECT_EQ(address, c.address);
  }
}
