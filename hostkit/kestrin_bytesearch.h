/*
 * kestrin_bytesearch.h - the search for a line end in a log's bytes, fast
 * over the long runs of zero bytes that a sparse log's holes are.
 *
 * Part of the host kit: plain C that calls only kernel32 (and the
 * processor's vector instructions where the system says it has them), so
 * that the pairing (kestrin_pair.c) and a tool's first look at a log search
 * the same way.
 */
#ifndef KESTRIN_BYTESEARCH_H
#define KESTRIN_BYTESEARCH_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The offset of the first byte Value (not zero) in Bytes from From on, or
   End when there is none; reads Bytes[From] to Bytes[End - 1] and nothing
   else (From <= End). */
DWORD KestrinFindByte(const BYTE *Bytes, DWORD From, DWORD End, BYTE Value);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_BYTESEARCH_H */
