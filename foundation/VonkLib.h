// VonkLib: the library's small text and file-name utilities (hexadecimal
// text, path joining, temporary file names) and, from VonkLibDialogs.h, the
// information message box and dialog centring. Texts are byte strings in the
// process's ANSI code page (GBK for this library).
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

namespace kestrin {

// Two upper-case hexadecimal digits per byte, bytes in ascending address
// order, no separators: 2 * Count characters; empty when Count <= 0. Reads
// the bytes in place: the caller makes sure they can be read.
std::string MemToHex(const void *data, int count);

// Dir + "\" + Name, or Dir + Name when Dir is empty or already ends in a
// backslash. The last character is found by the ANSI code page's double-byte
// rules, so a trail byte 0x5C of a Chinese character is no separator.
std::string JoinPath(const std::string &dir, const std::string &name);

// The number behind the "_<n>" suffix of the next temporary name that meets a
// collision. One for the whole process, 0 at load; only MakeTempFileName
// changes it, adding 1 after each use. Atomic, so that callers on several
// threads each take a number of their own.
extern std::atomic<int> TempNameCounter;

// A full file name ending in ".TMP" that did not exist when it was checked:
// Dir (when it names an existing directory, else the system's temporary
// folder), Prefix, the stamp MMDDhhmm_NNNNN of the local time (NNNNN = second
// * millisecond, five digits), and "_<TempNameCounter>" when the plain name is
// taken by a file or a directory. Nothing is created; the name is not
// reserved. Never raises for ordinary input.
std::string MakeTempFileName(const std::string &prefix, const std::string &dir);

// The same for a given moment instead of the present local time.
std::string MakeTempFileName(const std::string &prefix, const std::string &dir,
                             const SYSTEMTIME &localTime);

// The stamp of a temporary name for the given moment: "MMDDhhmm_NNNNN".
std::string TempNameStamp(const SYSTEMTIME &localTime);

} // namespace kestrin

#include "foundation/VonkLibDialogs.h"
