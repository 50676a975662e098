/*
 * kestrin_bytesearch.c - the search of kestrin_bytesearch.h.
 *
 * Steps of many bytes first, then words, then bytes. With AVX2 a step is 128
 * bytes: four 32-byte loads whose OR is tested once, so that a step of zero
 * bytes alone (which holds no byte sought, since that is never zero) is
 * passed at once; in any other step the compares' masks give the first
 * match's place. Without AVX2, SSE2 steps of 64 bytes (four 16-byte
 * compares); without SSE2 either, the OR of a step's sixteen words and,
 * where that is not zero, a test of each word. Which of them may run, the
 * system says once (IsProcessorFeaturePresent). Measured in
 * bench/RESULTS.md: on a sparse log the AVX2 steps run at about the speed at
 * which the core's cache gives them the bytes a read has just put there.
 */
#include "kestrin_bytesearch.h"
#include "kestrin_bytesearch_steps.h"

/* A word with a zero byte among its four: nonzero. */
#define HAS_ZERO_BYTE(word) (((word)-0x01010101u) & ~(word)&0x80808080u)

static DWORD Word(const BYTE *bytes) {
  DWORD word;
  CopyMemory(&word, bytes, sizeof word);
  return word;
}

#if defined(__GNUC__) || defined(_MSC_VER)
#define KESTRIN_BYTESEARCH_SSE2 1
#include <immintrin.h>

/* The offset of the first 64-byte step from From on that may hold Value, or
   where fewer than 64 bytes are left: four 16-byte compares a step. */
#if defined(__GNUC__)
__attribute__((target("sse2"), force_align_arg_pointer))
#endif
static DWORD SkipStepsWide(const BYTE *bytes, DWORD from, DWORD end, BYTE value) {
  const __m128i sought = _mm_set1_epi8((char)value);
  while (end - from >= 64) {
    const __m128i *at = (const __m128i *)(bytes + from);
    const __m128i found = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_loadu_si128(at), sought),
                     _mm_cmpeq_epi8(_mm_loadu_si128(at + 1), sought)),
        _mm_or_si128(_mm_cmpeq_epi8(_mm_loadu_si128(at + 2), sought),
                     _mm_cmpeq_epi8(_mm_loadu_si128(at + 3), sought)));
    if (_mm_movemask_epi8(found) != 0)
      break;
    from += 64;
  }
  return from;
}

/* The place of the lowest set bit of Mask (not zero). */
static DWORD LowestBit(DWORD mask) {
#if defined(_MSC_VER) && !defined(__clang__)
  unsigned long at;
  _BitScanForward(&at, mask);
  return (DWORD)at;
#else
  return (DWORD)__builtin_ctz(mask);
#endif
}

/* The offset of the first Value from From on, or where fewer than 128 bytes
   are left: steps of 128 bytes, a step of zero bytes passed after one test. */
#if defined(__GNUC__)
__attribute__((target("avx2"), force_align_arg_pointer))
#endif
static DWORD SkipBlocksAvx2(const BYTE *bytes, DWORD from, DWORD end, BYTE value) {
  const __m256i sought = _mm256_set1_epi8((char)value);
  while (end - from >= 128) {
    const __m256i *at = (const __m256i *)(bytes + from);
    const __m256i a = _mm256_loadu_si256(at), b = _mm256_loadu_si256(at + 1);
    const __m256i c = _mm256_loadu_si256(at + 2), d = _mm256_loadu_si256(at + 3);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
    if (!_mm256_testz_si256(any, any)) {
      const __m256i quarters[4] = {_mm256_cmpeq_epi8(a, sought), _mm256_cmpeq_epi8(b, sought),
                                   _mm256_cmpeq_epi8(c, sought), _mm256_cmpeq_epi8(d, sought)};
      const __m256i found = _mm256_or_si256(_mm256_or_si256(quarters[0], quarters[1]),
                                            _mm256_or_si256(quarters[2], quarters[3]));
      if (!_mm256_testz_si256(found, found)) {
        DWORD i = 0, mask;
        while ((mask = (DWORD)_mm256_movemask_epi8(quarters[i])) == 0)
          ++i;
        return from + 32 * i + LowestBit(mask);
      }
    }
    from += 128;
  }
  return from;
}
#endif

/* SkipStepsWide in words, for a processor without SSE2. */
static DWORD SkipSteps(const BYTE *bytes, DWORD from, DWORD end, BYTE value) {
  const DWORD sought = value * 0x01010101u;
  while (end - from >= 64) {
    const BYTE *at = bytes + from;
    DWORD any = 0, found = 0;
    int i;
    for (i = 0; i < 64; i += 4)
      any |= Word(at + i);
    if (any != 0) {
      for (i = 0; i < 64; i += 4)
        found |= HAS_ZERO_BYTE(Word(at + i) ^ sought);
      if (found != 0)
        break;
    }
    from += 64;
  }
  return from;
}

#ifndef PF_AVX2_INSTRUCTIONS_AVAILABLE
#define PF_AVX2_INSTRUCTIONS_AVAILABLE 40
#endif

/* The steps the search takes (kestrin_bytesearch_steps.h); -1 before the
   first look. */
static volatile LONG wideSteps = -1;

int KestrinWidestSteps(void) {
#if defined(KESTRIN_BYTESEARCH_SSE2)
  return !IsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE)  ? KestrinWordSteps
         : IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) ? KestrinAvx2Steps
                                                                      : KestrinSse2Steps;
#else
  return KestrinWordSteps;
#endif
}

void KestrinUseSteps(int steps) {
  const int widest = KestrinWidestSteps();
  wideSteps = steps < 0 || steps > widest ? widest : steps;
}

DWORD KestrinFindByte(const BYTE *bytes, DWORD from, DWORD end, BYTE value) {
  const DWORD sought = value * 0x01010101u;
  if (wideSteps < 0)
    wideSteps = KestrinWidestSteps();
#if defined(KESTRIN_BYTESEARCH_SSE2)
  if (wideSteps == KestrinAvx2Steps) {
    from = SkipBlocksAvx2(bytes, from, end, value);
    if (from < end && bytes[from] == value)
      return from;
  }
  from = wideSteps != KestrinWordSteps ? SkipStepsWide(bytes, from, end, value)
                                       : SkipSteps(bytes, from, end, value);
#else
  from = SkipSteps(bytes, from, end, value);
#endif
  while (end - from >= 4 && !HAS_ZERO_BYTE(Word(bytes + from) ^ sought))
    from += 4;
  while (from < end && bytes[from] != value)
    ++from;
  return from;
}
