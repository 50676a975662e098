// DescribeBlock: classifies a heap block of the host by its first bytes as an
// object (by its class name), a counted string (by its text) or raw bytes (in
// hexadecimal). Every read goes through the fault-proof reader, so a block
// that cannot be read still yields a description.
//
// Host layouts, 32-bit little-endian, from the block's address:
//   object         +0 address R of its class record; the class name's address
//                  is the word at R - 44, and the name is a length byte n and
//                  n characters (no zero byte); the block is an object only
//                  when those characters are a plausible class name
//   counted string +0 reference count, +4 length, +8 characters, then a zero
//                  byte
#include "leakreport/KestrinFrm.h"

#include <cstddef>
#include <cstdint>

#include "foundation/VonkLib.h"
#include "leakreport/SafeRead.h"

namespace kestrin {

namespace {

// The kind marks: one full-width letter each (two GBK bytes).
const char *const kMarkObject = "Ｃ";
const char *const kMarkString = "Ｓ";
const char *const kMarkOddString = "ｓ";
const char *const kMarkBinary = "Ｂ";
const char *const kMarkUnreadable = "Ｘ";

// A first word in this range is taken for the address of a class record.
constexpr int32_t kLowestClassRecord = 0x100000;
constexpr int32_t kHighestClassRecord = 0xFFFFFE;
// A first word in 0..kHighestRefCount may be a string's reference count.
constexpr int32_t kHighestRefCount = 9999;
// A plausible string is 1..kHighestStringLength bytes long and starts with a
// byte of at least kLowestFirstChar (no control character).
constexpr int32_t kHighestStringLength = 8191;
constexpr unsigned char kLowestFirstChar = 0x20;
constexpr intptr_t kClassNameOffset = -44;
constexpr size_t kLongestClassName = 255;
constexpr int kShownBytes = 16;

const unsigned char *At(const void *address, intptr_t offset) {
  return reinterpret_cast<const unsigned char *>(reinterpret_cast<uintptr_t>(address) +
                                                 static_cast<uintptr_t>(offset));
}

std::string Detail(const char *mark, const std::string &detail) {
  return std::string(mark) + "\t" + detail;
}

// The hexadecimal detail of the first Count bytes; false when they cannot be read.
bool HexOf(const void *address, int count, std::string &hex) {
  unsigned char bytes[kShownBytes];
  if (!SafeRead(address, bytes, static_cast<size_t>(count)))
    return false;
  hex = MemToHex(bytes, count);
  return true;
}

// A class name of the host's language: 1 to 255 bytes, each an ASCII letter,
// digit or underscore or a byte of 0x80 and above (the letters of other
// scripts), the first no digit. Whatever else lies before a record (NULs,
// line ends, a path) names no class.
bool IsClassName(const unsigned char *name, size_t length) {
  if (length == 0 || length > kLongestClassName || (name[0] >= '0' && name[0] <= '9'))
    return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
          c >= 0x80))
      return false;
  }
  return true;
}

// The description of a block whose every needed read succeeds; false as soon
// as one read fails.
bool DescribeReadable(const void *address, std::string &desc) {
  int32_t first = 0;
  if (!SafeRead(address, &first, sizeof first))
    return false;

  if (first >= kLowestClassRecord && first <= kHighestClassRecord) {
    const void *classRecord = reinterpret_cast<const void *>(static_cast<uintptr_t>(first));
    uint32_t nameAddress = 0;
    unsigned char nameLength = 0;
    unsigned char name[kLongestClassName];
    if (!SafeRead(At(classRecord, kClassNameOffset), &nameAddress, sizeof nameAddress))
      return false;
    const void *className = reinterpret_cast<const void *>(static_cast<uintptr_t>(nameAddress));
    if (!SafeRead(className, &nameLength, 1) || !SafeRead(At(className, 1), name, nameLength))
      return false;
    if (IsClassName(name, nameLength)) {
      desc = Detail(kMarkObject, std::string(reinterpret_cast<const char *>(name), nameLength));
      return true;
    }
    // No name: the word only pointed into memory (a heap, say); the block is
    // described by the tests that follow, as any other.
  }

  std::string hex;
  if (first < 0 || first > kHighestRefCount) {
    if (!HexOf(address, kShownBytes, hex))
      return false;
    desc = Detail(kMarkBinary, hex);
    return true;
  }

  int32_t length = 0;
  unsigned char firstChar = 0;
  if (!SafeRead(At(address, 4), &length, sizeof length) || !SafeRead(At(address, 8), &firstChar, 1))
    return false;
  if (length >= 1 && length <= kHighestStringLength && firstChar >= kLowestFirstChar) {
    // The text runs to its zero byte; the length word does not bound it.
    std::string text;
    if (!SafeReadText(At(address, 8), text))
      return false;
    desc = Detail(kMarkString, text);
    return true;
  }

  if (!HexOf(address, kShownBytes, hex))
    return false;
  desc = Detail(kMarkOddString, hex);
  return true;
}

} // namespace

std::string DescribeBlock(const void *address) {
  std::string desc;
  if (DescribeReadable(address, desc))
    return desc;
  // A read failed: show the first word if it can be read at all.
  std::string hex;
  if (HexOf(address, 4, hex))
    return Detail(kMarkBinary, hex);
  return kMarkUnreadable;
}

} // namespace kestrin
