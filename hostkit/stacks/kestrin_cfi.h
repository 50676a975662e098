/*
 * kestrin_cfi.h - a module's unwind table (.eh_frame, the call-frame
 * information of DWARF as GCC writes it for exceptions): the index of its
 * frame descriptions by code address, and the rule that gives a caller's
 * registers at one address of a function.
 *
 * Registers are numbered as the table numbers them on i386: 0 eax, 1 ecx,
 * 2 edx, 3 ebx, 4 esp, 5 ebp, 6 esi, 7 edi, 8 the return address (eip).
 * (A table that numbers esp 5 and ebp 4, as some compilers' do, is read as
 * such: its common entry's first rule says which register holds the frame.)
 *
 * The table is read from a copy in memory of the caller's; every length,
 * offset and pointer in it is checked against the copy's size, so a damaged
 * table gives fewer descriptions or no rule, never a read outside it.
 */
#ifndef KESTRIN_CFI_H
#define KESTRIN_CFI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESTRIN_CFI_REGISTERS 9
#define KESTRIN_CFI_ESP 4
#define KESTRIN_CFI_EIP 8

typedef enum KestrinRegisterRuleKind {
  KestrinRegisterSame = 0,   /* the caller's value is the callee's */
  KestrinRegisterUndefined,  /* lost */
  KestrinRegisterAtCfa,      /* saved at CFA + Offset */
  KestrinRegisterIsCfa,      /* the value CFA + Offset */
  KestrinRegisterInRegister, /* the callee's register Register holds it */
  KestrinRegisterAtRegister  /* saved at the callee's Register + Offset */
} KestrinRegisterRuleKind;

typedef struct KestrinRegisterRule {
  uint8_t Kind;
  uint8_t Register;
  int32_t Offset;
} KestrinRegisterRule;

/* The canonical frame address (the caller's esp) is the callee's register
   CfaRegister plus CfaOffset, or the word stored there when CfaDeref. */
typedef struct KestrinUnwindRule {
  uint8_t CfaRegister;
  uint8_t CfaDeref;
  int32_t CfaOffset;
  KestrinRegisterRule Registers[KESTRIN_CFI_REGISTERS];
} KestrinUnwindRule;

typedef struct KestrinFde {
  uint32_t Start, End; /* the code it describes, [Start, End) as loaded */
  uint32_t Offset;     /* where it lies in the table */
} KestrinFde;

typedef struct KestrinUnwindTable {
  const uint8_t *Data; /* the copy */
  uint32_t Size;
  uint32_t Address;    /* where the table lies in the loaded image (pc-relative pointers) */
  KestrinFde *Fdes;    /* by Start, after KestrinIndexUnwindTable */
  uint32_t Count;
} KestrinUnwindTable;

/* Fills Fdes and Count from Data, Size and Address, Fdes from Alloc (zeroed
   memory or NULL). 1 on success (Count may be 0), 0 without memory. */
int KestrinIndexUnwindTable(KestrinUnwindTable *Table, void *(*Alloc)(size_t));

/* The rule at the return address Pc (the call's own address, Pc - 1, is the
   one looked up). 1 with *Rule; 0 when no description covers it or its
   instructions are beyond what the walk follows. */
int KestrinFindUnwindRule(const KestrinUnwindTable *Table, uint32_t Pc, KestrinUnwindRule *Rule);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_CFI_H */
