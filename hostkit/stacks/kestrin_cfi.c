/*
 * kestrin_cfi.c - the unwind-table decoding of kestrin_cfi.h.
 *
 * The table is a run of records, each a 32-bit length and an id: id 0 is a
 * common information entry (CIE: alignment factors, the return-address
 * column, the encoding of the descriptions' pointers, initial
 * instructions), any other id is a frame description (FDE) whose id is the
 * distance back to its CIE, followed by its code's start and length and its
 * own instructions. The instructions build the rule row by row as the code
 * address advances; the row in force at an address is the rule there.
 *
 * Followed: every instruction of DWARF 2 to 5's call-frame information and
 * GCC's extensions, and of the expressions only the two shapes GCC writes on
 * i386: "register + offset" and "the word at register + offset" (the frame
 * of a function that realigns its stack, main among them). A rule with any
 * other expression for the frame address is no rule (the walk then scans);
 * one for a register leaves that register lost.
 */
#include "kestrin_cfi.h"

#include <stdlib.h>
#include <string.h>

/* Bounded reads; a read past the end clears ok and yields 0. */
typedef struct Reader {
  const uint8_t *Data; /* the whole table */
  uint32_t Position, End;
  uint32_t Address;    /* the table's address when loaded */
  int Ok;
} Reader;

static uint8_t ReadByte(Reader *r) {
  if (r->Position >= r->End) {
    r->Ok = 0;
    return 0;
  }
  return r->Data[r->Position++];
}

static uint32_t ReadFixed(Reader *r, unsigned bytes) {
  uint32_t value = 0;
  if (r->End - r->Position < bytes || r->Position > r->End) {
    r->Ok = 0;
    r->Position = r->End;
    return 0;
  }
  /* Only the low 32 bits of an eight-byte value matter on i386. */
  for (unsigned i = 0; i < bytes && i < 4; ++i)
    value |= (uint32_t)r->Data[r->Position + i] << (8 * i);
  r->Position += bytes;
  return value;
}

static uint32_t ReadUleb(Reader *r) {
  uint32_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    uint8_t byte = ReadByte(r);
    if (!r->Ok)
      return 0;
    if (shift < 32)
      value |= (uint32_t)(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0)
      return value;
  }
}

static int32_t ReadSleb(Reader *r) {
  uint32_t value = 0;
  unsigned shift = 0;
  uint8_t byte;
  do {
    byte = ReadByte(r);
    if (!r->Ok)
      return 0;
    if (shift < 32)
      value |= (uint32_t)(byte & 0x7F) << shift;
    shift += 7;
  } while (byte & 0x80);
  if (shift < 32 && (byte & 0x40))
    value |= ~(uint32_t)0 << shift;
  return (int32_t)value;
}

/* A pointer in the table's encoding (DW_EH_PE_*): absolute or relative to
   its own place; indirect ones give the address of the pointer, which only
   personalities use and nothing here reads. */
static uint32_t ReadEncoded(Reader *r, uint8_t encoding) {
  uint32_t place = r->Address + r->Position, value;
  if (encoding == 0xFF)
    return 0;
  switch (encoding & 0x0F) {
  case 0x00: case 0x03: case 0x0B: value = ReadFixed(r, 4); break;
  case 0x01: value = ReadUleb(r); break;
  case 0x02: value = ReadFixed(r, 2); break;
  case 0x0A: value = (uint32_t)(int32_t)(int16_t)ReadFixed(r, 2); break;
  case 0x04: case 0x0C: value = ReadFixed(r, 8); break;
  case 0x09: value = (uint32_t)ReadSleb(r); break;
  default: r->Ok = 0; return 0;
  }
  switch (encoding & 0x70) {
  case 0x00: return value;
  case 0x10: return value + place;
  default: r->Ok = 0; return 0;
  }
}

typedef struct Cie {
  uint32_t CodeAlign;
  int32_t DataAlign;
  uint32_t ReturnColumn;
  uint8_t FdeEncoding;
  uint8_t HasAugmentationData;
  uint8_t Swapped; /* esp is 5 and ebp 4 */
  uint32_t Instructions, InstructionsEnd;
} Cie;

/* Opens the record at Offset: its end and its id. */
static int OpenRecord(const KestrinUnwindTable *t, uint32_t offset, Reader *r, uint32_t *id) {
  r->Data = t->Data;
  r->Address = t->Address;
  r->Ok = 1;
  r->Position = offset;
  r->End = t->Size;
  uint32_t length = ReadFixed(r, 4);
  if (!r->Ok || length == 0 || length == 0xFFFFFFFFu || length > t->Size - r->Position)
    return 0;
  r->End = r->Position + length;
  *id = ReadFixed(r, 4);
  return r->Ok;
}

static int ParseCie(const KestrinUnwindTable *t, uint32_t offset, Cie *cie) {
  Reader r;
  uint32_t id;
  char augmentation[8];
  unsigned length = 0;
  memset(cie, 0, sizeof *cie);
  if (!OpenRecord(t, offset, &r, &id) || id != 0)
    return 0;
  uint8_t version = ReadByte(&r);
  if (version != 1 && version != 3 && version != 4)
    return 0;
  for (;;) {
    uint8_t c = ReadByte(&r);
    if (!r.Ok || length == sizeof augmentation)
      return 0;
    augmentation[length++] = (char)c;
    if (c == 0)
      break;
  }
  if (version == 4) {
    ReadByte(&r); /* address size */
    ReadByte(&r); /* segment selector size */
  }
  cie->CodeAlign = ReadUleb(&r);
  cie->DataAlign = ReadSleb(&r);
  cie->ReturnColumn = version == 1 ? ReadByte(&r) : ReadUleb(&r);
  if (augmentation[0] == 'z') {
    uint32_t dataLength = ReadUleb(&r);
    uint32_t dataEnd = r.Position + dataLength;
    if (!r.Ok || dataLength > r.End - r.Position)
      return 0;
    cie->HasAugmentationData = 1;
    for (unsigned i = 1; augmentation[i] != 0; ++i) {
      if (augmentation[i] == 'R')
        cie->FdeEncoding = ReadByte(&r);
      else if (augmentation[i] == 'L')
        ReadByte(&r);
      else if (augmentation[i] == 'P')
        ReadEncoded(&r, ReadByte(&r) & 0x7F);
      else if (augmentation[i] != 'S')
        break; /* unknown: its data is skipped as a whole */
    }
    r.Position = dataEnd;
  } else if (augmentation[0] != 0) {
    return 0;
  }
  if (!r.Ok)
    return 0;
  cie->Instructions = r.Position;
  cie->InstructionsEnd = r.End;
  /* The first instruction sets the frame to the stack pointer at entry. */
  if (r.Position < r.End && t->Data[r.Position] == 0x0C) {
    ++r.Position;
    cie->Swapped = ReadUleb(&r) == 5;
  }
  return 1;
}

/* An FDE's CIE offset, code start and length, and the start of its
   instructions. */
static int ParseFde(const KestrinUnwindTable *t, Reader *r, uint32_t id, Cie *cie, uint32_t *cieOffset,
                    uint32_t *start, uint32_t *length) {
  uint32_t idPlace = r->Position - 4;
  if (id > idPlace)
    return 0;
  if (idPlace - id != *cieOffset) {
    *cieOffset = idPlace - id;
    if (!ParseCie(t, *cieOffset, cie)) {
      *cieOffset = 0xFFFFFFFFu;
      return 0;
    }
  }
  *start = ReadEncoded(r, cie->FdeEncoding);
  *length = ReadEncoded(r, cie->FdeEncoding & 0x0F);
  if (cie->HasAugmentationData) {
    uint32_t dataLength = ReadUleb(r);
    if (dataLength > r->End - r->Position)
      return 0;
    r->Position += dataLength;
  }
  return r->Ok;
}

static int CompareFdes(const void *a, const void *b) {
  const KestrinFde *x = (const KestrinFde *)a, *y = (const KestrinFde *)b;
  return x->Start < y->Start ? -1 : x->Start > y->Start;
}

/* Counts the descriptions (Fdes NULL) or fills them. */
static uint32_t WalkRecords(const KestrinUnwindTable *t, KestrinFde *fdes, uint32_t capacity) {
  uint32_t count = 0, offset = 0, cieOffset = 0xFFFFFFFFu;
  Cie cie;
  memset(&cie, 0, sizeof cie);
  while (offset < t->Size && t->Size - offset >= 8) {
    Reader r;
    uint32_t id, start, length;
    if (!OpenRecord(t, offset, &r, &id))
      break; /* the terminator, or a length past the end */
    uint32_t next = r.End;
    if (id != 0 && ParseFde(t, &r, id, &cie, &cieOffset, &start, &length) && start != 0 &&
        length != 0 && start + length > start) {
      if (fdes != NULL && count < capacity) {
        fdes[count].Start = start;
        fdes[count].End = start + length;
        fdes[count].Offset = offset;
      }
      ++count;
    }
    offset = next;
  }
  return count;
}

int KestrinIndexUnwindTable(KestrinUnwindTable *Table, void *(*Alloc)(size_t)) {
  Table->Fdes = NULL;
  Table->Count = 0;
  uint32_t count = WalkRecords(Table, NULL, 0);
  if (count == 0)
    return 1;
  KestrinFde *fdes = (KestrinFde *)Alloc(count * sizeof *fdes);
  if (fdes == NULL)
    return 0;
  Table->Count = WalkRecords(Table, fdes, count);
  if (Table->Count > count)
    Table->Count = count;
  qsort(fdes, Table->Count, sizeof *fdes, CompareFdes);
  Table->Fdes = fdes;
  return 1;
}

/* ---- the instructions ---- */

#define REMEMBERED_ROWS 8

typedef struct Row {
  KestrinUnwindRule Rule;
  int CfaUnknown; /* set by an expression of another shape */
} Row;

static unsigned MapRegister(const Cie *cie, uint32_t reg) {
  if (cie->Swapped && (reg == 4 || reg == 5))
    return 9 - reg;
  return reg;
}

static void SetRegister(Row *row, uint32_t reg, uint8_t kind, uint8_t other, int32_t offset) {
  if (reg >= KESTRIN_CFI_REGISTERS)
    return;
  row->Rule.Registers[reg].Kind = kind;
  row->Rule.Registers[reg].Register = other;
  row->Rule.Registers[reg].Offset = offset;
}

/* An expression of the shape "breg R, offset" with an optional "deref":
   1 and its parts, or 0 for any other. */
static int SimpleExpression(Reader *r, const Cie *cie, uint8_t *reg, int32_t *offset, int *deref) {
  uint32_t length = ReadUleb(r);
  if (!r->Ok || length > r->End - r->Position)
    return r->Ok = 0;
  Reader e = *r;
  e.End = r->Position + length;
  r->Position = e.End;
  uint8_t op = ReadByte(&e);
  if (!e.Ok || op < 0x70 || op > 0x8F)
    return 0;
  *reg = (uint8_t)MapRegister(cie, op - 0x70u);
  *offset = ReadSleb(&e);
  *deref = 0;
  if (e.Position < e.End) {
    if (ReadByte(&e) != 0x06)
      return 0;
    *deref = 1;
  }
  return e.Ok && e.Position == e.End && *reg < KESTRIN_CFI_REGISTERS;
}

/* Runs instructions [position, end) from code address loc; stops once loc
   passes target. 0 on an instruction it cannot follow. */
static int Execute(const KestrinUnwindTable *t, const Cie *cie, uint32_t position, uint32_t end,
                   uint32_t loc, uint32_t target, Row *row, const Row *initial) {
  Row remembered[REMEMBERED_ROWS];
  unsigned depth = 0;
  Reader r = {t->Data, position, end, t->Address, 1};
  while (r.Position < r.End) {
    uint8_t op = ReadByte(&r);
    uint32_t reg, advance = 0;
    uint8_t exprReg;
    int32_t exprOffset;
    int deref;
    switch (op & 0xC0) {
    case 0x40: advance = (op & 0x3Fu) * cie->CodeAlign; goto advanced;
    case 0x80:
      reg = MapRegister(cie, op & 0x3Fu);
      SetRegister(row, reg, KestrinRegisterAtCfa, 0, (int32_t)ReadUleb(&r) * cie->DataAlign);
      continue;
    case 0xC0:
      reg = MapRegister(cie, op & 0x3Fu);
      if (reg < KESTRIN_CFI_REGISTERS)
        row->Rule.Registers[reg] = initial->Rule.Registers[reg];
      continue;
    }
    switch (op) {
    case 0x00: break; /* nop */
    case 0x01:
      loc = ReadEncoded(&r, cie->FdeEncoding);
      if (loc > target)
        return r.Ok;
      break;
    case 0x02: advance = ReadByte(&r) * cie->CodeAlign; goto advanced;
    case 0x03: advance = ReadFixed(&r, 2) * cie->CodeAlign; goto advanced;
    case 0x04: advance = ReadFixed(&r, 4) * cie->CodeAlign; goto advanced;
    case 0x05:
      reg = MapRegister(cie, ReadUleb(&r));
      SetRegister(row, reg, KestrinRegisterAtCfa, 0, (int32_t)ReadUleb(&r) * cie->DataAlign);
      break;
    case 0x06:
      reg = MapRegister(cie, ReadUleb(&r));
      if (reg < KESTRIN_CFI_REGISTERS)
        row->Rule.Registers[reg] = initial->Rule.Registers[reg];
      break;
    case 0x07: SetRegister(row, MapRegister(cie, ReadUleb(&r)), KestrinRegisterUndefined, 0, 0); break;
    case 0x08: SetRegister(row, MapRegister(cie, ReadUleb(&r)), KestrinRegisterSame, 0, 0); break;
    case 0x09: {
      reg = MapRegister(cie, ReadUleb(&r));
      uint32_t other = MapRegister(cie, ReadUleb(&r));
      if (other < KESTRIN_CFI_REGISTERS)
        SetRegister(row, reg, KestrinRegisterInRegister, (uint8_t)other, 0);
      else
        SetRegister(row, reg, KestrinRegisterUndefined, 0, 0);
      break;
    }
    case 0x0A:
      if (depth == REMEMBERED_ROWS)
        return 0;
      remembered[depth++] = *row;
      break;
    case 0x0B:
      if (depth == 0)
        return 0;
      *row = remembered[--depth];
      break;
    case 0x0C:
      row->Rule.CfaRegister = (uint8_t)MapRegister(cie, ReadUleb(&r));
      row->Rule.CfaOffset = (int32_t)ReadUleb(&r);
      row->Rule.CfaDeref = 0;
      row->CfaUnknown = 0;
      break;
    case 0x0D:
      row->Rule.CfaRegister = (uint8_t)MapRegister(cie, ReadUleb(&r));
      row->Rule.CfaDeref = 0;
      row->CfaUnknown = 0;
      break;
    case 0x0E: row->Rule.CfaOffset = (int32_t)ReadUleb(&r); break;
    case 0x0F:
      if (SimpleExpression(&r, cie, &exprReg, &exprOffset, &deref)) {
        row->Rule.CfaRegister = exprReg;
        row->Rule.CfaOffset = exprOffset;
        row->Rule.CfaDeref = (uint8_t)deref;
        row->CfaUnknown = 0;
      } else {
        row->CfaUnknown = 1;
      }
      break;
    case 0x10:
      reg = MapRegister(cie, ReadUleb(&r));
      if (SimpleExpression(&r, cie, &exprReg, &exprOffset, &deref) && !deref)
        SetRegister(row, reg, KestrinRegisterAtRegister, exprReg, exprOffset);
      else
        SetRegister(row, reg, KestrinRegisterUndefined, 0, 0);
      break;
    case 0x11:
      reg = MapRegister(cie, ReadUleb(&r));
      SetRegister(row, reg, KestrinRegisterAtCfa, 0, ReadSleb(&r) * cie->DataAlign);
      break;
    case 0x12:
      row->Rule.CfaRegister = (uint8_t)MapRegister(cie, ReadUleb(&r));
      row->Rule.CfaOffset = ReadSleb(&r) * cie->DataAlign;
      row->Rule.CfaDeref = 0;
      row->CfaUnknown = 0;
      break;
    case 0x13: row->Rule.CfaOffset = ReadSleb(&r) * cie->DataAlign; break;
    case 0x14:
      reg = MapRegister(cie, ReadUleb(&r));
      SetRegister(row, reg, KestrinRegisterIsCfa, 0, (int32_t)ReadUleb(&r) * cie->DataAlign);
      break;
    case 0x15:
      reg = MapRegister(cie, ReadUleb(&r));
      SetRegister(row, reg, KestrinRegisterIsCfa, 0, ReadSleb(&r) * cie->DataAlign);
      break;
    case 0x16:
      reg = MapRegister(cie, ReadUleb(&r));
      SimpleExpression(&r, cie, &exprReg, &exprOffset, &deref);
      SetRegister(row, reg, KestrinRegisterUndefined, 0, 0);
      break;
    case 0x2E: ReadUleb(&r); break; /* GNU_args_size */
    case 0x2F:
      reg = MapRegister(cie, ReadUleb(&r));
      SetRegister(row, reg, KestrinRegisterAtCfa, 0, -(int32_t)ReadUleb(&r) * cie->DataAlign);
      break;
    default: return 0;
    }
    if (!r.Ok)
      return 0;
    continue;
  advanced:
    if (!r.Ok)
      return 0;
    loc += advance;
    if (loc > target)
      return 1;
  }
  return r.Ok;
}

int KestrinFindUnwindRule(const KestrinUnwindTable *Table, uint32_t Pc, KestrinUnwindRule *Rule) {
  uint32_t call = Pc - 1, low = 0, high = Table->Count;
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    if (Table->Fdes[middle].Start <= call)
      low = middle + 1;
    else
      high = middle;
  }
  if (low == 0 || call >= Table->Fdes[low - 1].End)
    return 0;
  const KestrinFde *fde = &Table->Fdes[low - 1];
  Reader r;
  uint32_t id, cieOffset = 0xFFFFFFFFu, start, length;
  Cie cie;
  if (!OpenRecord(Table, fde->Offset, &r, &id) || id == 0 ||
      !ParseFde(Table, &r, id, &cie, &cieOffset, &start, &length) || cie.ReturnColumn != KESTRIN_CFI_EIP)
    return 0;
  Row initial, row;
  memset(&initial, 0, sizeof initial);
  initial.CfaUnknown = 1;
  if (!Execute(Table, &cie, cie.Instructions, cie.InstructionsEnd, 0, 0xFFFFFFFFu, &initial, &initial))
    return 0;
  row = initial;
  if (!Execute(Table, &cie, r.Position, r.End, start, call, &row, &initial) || row.CfaUnknown ||
      row.Rule.CfaRegister >= KESTRIN_CFI_REGISTERS)
    return 0;
  *Rule = row.Rule;
  return 1;
}
