/*
 * kestrin_exitreport.h - the report of the check at exit (kestrin_check.h,
 * KestrinCheckAtExit): a summary for the program's user, the whole report
 * in a file beside the program. For the kit's sources.
 */
#ifndef KESTRIN_EXITREPORT_H
#define KESTRIN_EXITREPORT_H

#include "kestrin_check.h"
#include "kestrin_lines.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Tells of the check's Result (KestrinCheckEnd's: 1 nothing differs, then
   nothing is told; 0 leaks; -1 Error) as kestrin_check.h says for the check
   at exit; Lines holds the library's report, Check its sites. */
void KestrinReportAtExit(const KestrinLeakCheck *Check, const KestrinLines *Lines, int Result,
                         const KestrinError *Error, const KestrinAtExitOptions *Options);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_EXITREPORT_H */
