/*
 * kestrin_typename.c - class names from the two run-time type information
 * layouts: the Itanium <type> grammar of a std::type_info's name, and the
 * MSVC decoration of a type descriptor's name. Each parser takes the subset
 * that names a class type (nested names, templates with type and integer
 * arguments, pointers, references, qualifiers, the std abbreviations,
 * anonymous namespaces) and fails on every other construct, on a text that
 * does not end where the name does, and on a name too long for its work
 * buffer. Names are built in a fixed buffer; a repeated part of a name (a
 * substitution, a back-reference) is a span of text written before.
 */
#include "kestrin_typename.h"

#include <string.h>

/* A name longer than this is given no name rather than a part of one. */
#define NAME_WORK 2048
/* Nesting of types inside template arguments: deeper is no name. Bounds
   the stack too. */
#define MAX_DEPTH 24
#define MAX_SUBSTITUTIONS 64
#define MAX_PARTS 16
#define MAX_ARGUMENTS 32
/* The MSVC decoration has ten back-references of each kind. */
#define MAX_BACKREFS 10

typedef struct Span {
  size_t Start, Length;
} Span;

/* The text being built; Failed once anything did not fit. */
typedef struct Writer {
  char Text[NAME_WORK];
  size_t Length;
  int Failed;
} Writer;

static void Put(Writer *out, const char *text, size_t length) {
  if (out->Failed)
    return;
  if (length >= NAME_WORK - out->Length) {
    out->Failed = 1;
    return;
  }
  /* A repeated part lies in Text itself, always before Length. */
  memmove(out->Text + out->Length, text, length);
  out->Length += length;
}

static void PutText(Writer *out, const char *text) { Put(out, text, strlen(text)); }

static void PutSpan(Writer *out, Span span) { Put(out, out->Text + span.Start, span.Length); }

/* Ends a template's argument list; `> >`, never `>>`. */
static void CloseArguments(Writer *out) {
  if (out->Length > 0 && out->Text[out->Length - 1] == '>')
    PutText(out, " >");
  else
    PutText(out, ">");
}

static int IsDigit(int c) { return c >= '0' && c <= '9'; }

static int IsIdentifierChar(int c, int first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
         (!first && IsDigit(c));
}

static int IsIdentifier(const char *text, size_t length) {
  size_t i;
  if (length == 0)
    return 0;
  for (i = 0; i < length; ++i)
    if (!IsIdentifierChar((unsigned char)text[i], i == 0))
      return 0;
  return 1;
}

static size_t Finish(const Writer *out, Span name, char *target, size_t capacity) {
  if (out->Failed || name.Length == 0 || name.Length >= capacity)
    return 0;
  memcpy(target, out->Text + name.Start, name.Length);
  target[name.Length] = '\0';
  return name.Length;
}

/* ---- Itanium ---------------------------------------------------------- */

typedef struct Itanium {
  const char *At, *End;
  Writer Out;
  Span Substitutions[MAX_SUBSTITUTIONS];
  int SubstitutionCount;
  int Depth;
} Itanium;

static int Peek(const Itanium *d) { return d->At < d->End ? (unsigned char)d->At[0] : 0; }

static int PeekNext(const Itanium *d) { return d->At + 1 < d->End ? (unsigned char)d->At[1] : 0; }

static int AddSubstitution(Itanium *d, size_t start) {
  Span *span;
  if (d->SubstitutionCount == MAX_SUBSTITUTIONS)
    return 0;
  span = &d->Substitutions[d->SubstitutionCount++];
  span->Start = start;
  span->Length = d->Out.Length - start;
  return 1;
}

static int ItaniumType(Itanium *d);

/* <source-name> ::= <length> <identifier>, and the ABI tags after it. */
static int UnqualifiedName(Itanium *d) {
  size_t length = 0;
  const char *identifier;
  if (!IsDigit(Peek(d)) || Peek(d) == '0')
    return 0;
  while (IsDigit(Peek(d))) {
    length = length * 10 + (size_t)(Peek(d) - '0');
    if (length > NAME_WORK)
      return 0;
    ++d->At;
  }
  if (length > (size_t)(d->End - d->At))
    return 0;
  identifier = d->At;
  d->At += length;
  if (!IsIdentifier(identifier, length))
    return 0;
  if (length >= 10 && memcmp(identifier, "_GLOBAL__N", 10) == 0)
    PutText(&d->Out, "(anonymous namespace)");
  else
    Put(&d->Out, identifier, length);
  while (Peek(d) == 'B') {
    ++d->At;
    PutText(&d->Out, "[abi:");
    if (!UnqualifiedName(d))
      return 0;
    PutText(&d->Out, "]");
  }
  return 1;
}

/* <substitution>: one of the std abbreviations or a part written before. */
static int Substitution(Itanium *d) {
  static const char *const kAbbreviations[][2] = {
      {"a", "std::allocator"}, {"b", "std::basic_string"}, {"s", "std::string"},
      {"i", "std::istream"},   {"o", "std::ostream"},      {"d", "std::iostream"}};
  size_t i, index = 0;
  ++d->At; /* S */
  for (i = 0; i < sizeof kAbbreviations / sizeof kAbbreviations[0]; ++i)
    if (Peek(d) == kAbbreviations[i][0][0]) {
      ++d->At;
      PutText(&d->Out, kAbbreviations[i][1]);
      return 1;
    }
  if (Peek(d) != '_') {
    size_t value = 0;
    while (Peek(d) != '_') {
      const int c = Peek(d);
      if (IsDigit(c))
        value = value * 36 + (size_t)(c - '0');
      else if (c >= 'A' && c <= 'Z')
        value = value * 36 + (size_t)(c - 'A' + 10);
      else
        return 0;
      if (value >= MAX_SUBSTITUTIONS)
        return 0;
      ++d->At;
    }
    index = value + 1;
  }
  ++d->At; /* _ */
  if (index >= (size_t)d->SubstitutionCount)
    return 0;
  PutSpan(&d->Out, d->Substitutions[index]);
  return 1;
}

/* L <builtin type> [n] <digits> E */
static int Literal(Itanium *d) {
  static const char *const kSuffixes[][2] = {{"i", ""},  {"j", "u"},  {"l", "l"},
                                             {"m", "ul"}, {"x", "ll"}, {"y", "ull"}};
  static const char *const kCasts[][2] = {{"c", "(char)"},           {"a", "(signed char)"},
                                          {"h", "(unsigned char)"},  {"s", "(short)"},
                                          {"t", "(unsigned short)"}, {"w", "(wchar_t)"}};
  const char *digits;
  size_t count = 0, i;
  int type, negative;
  ++d->At; /* L */
  type = Peek(d);
  ++d->At;
  negative = Peek(d) == 'n';
  if (negative)
    ++d->At;
  digits = d->At;
  while (IsDigit(Peek(d)) && count < 20) {
    ++d->At;
    ++count;
  }
  if (count == 0 || Peek(d) != 'E')
    return 0;
  ++d->At;
  if (type == 'b') {
    if (negative || count != 1 || (digits[0] != '0' && digits[0] != '1'))
      return 0;
    PutText(&d->Out, digits[0] == '1' ? "true" : "false");
    return 1;
  }
  for (i = 0; i < sizeof kSuffixes / sizeof kSuffixes[0]; ++i)
    if (type == kSuffixes[i][0][0]) {
      if (negative)
        PutText(&d->Out, "-");
      Put(&d->Out, digits, count);
      PutText(&d->Out, kSuffixes[i][1]);
      return 1;
    }
  for (i = 0; i < sizeof kCasts / sizeof kCasts[0]; ++i)
    if (type == kCasts[i][0][0]) {
      PutText(&d->Out, kCasts[i][1]);
      if (negative)
        PutText(&d->Out, "-");
      Put(&d->Out, digits, count);
      return 1;
    }
  return 0;
}

/* One <template-arg>; a pack (J ... E) gives its elements in line. */
static int TemplateArgument(Itanium *d, int *count) {
  const int c = Peek(d);
  if (c == 'J') {
    if (++d->Depth > MAX_DEPTH)
      return 0;
    ++d->At;
    while (Peek(d) != 'E')
      if (!TemplateArgument(d, count))
        return 0;
    ++d->At;
    --d->Depth;
    return 1;
  }
  if ((*count)++ > 0)
    PutText(&d->Out, ", ");
  if (c == 'L')
    return Literal(d);
  return ItaniumType(d);
}

/* I <template-arg>+ E */
static int TemplateArguments(Itanium *d) {
  int count = 0;
  ++d->At; /* I */
  if (Peek(d) == 'E')
    return 0;
  PutText(&d->Out, "<");
  while (Peek(d) != 'E')
    if (!TemplateArgument(d, &count))
      return 0;
  ++d->At;
  CloseArguments(&d->Out);
  return 1;
}

/* N <prefix> <unqualified-name> E: each prefix but the whole name is a
   substitution candidate, unless it came from a substitution itself. */
static int NestedName(Itanium *d, size_t start) {
  int first = 1, lastWasArguments = 0;
  ++d->At; /* N */
  for (;;) {
    const int c = Peek(d);
    int fromSubstitution = 0;
    if (c == 'E') {
      if (first)
        return 0;
      ++d->At;
      return 1;
    }
    if (c == 'I') {
      if (first || lastWasArguments || !TemplateArguments(d))
        return 0;
      lastWasArguments = 1;
    } else {
      lastWasArguments = 0;
      if (c == 'S') {
        if (!first)
          return 0;
        fromSubstitution = 1;
        if (PeekNext(d) == 't') {
          d->At += 2;
          PutText(&d->Out, "std");
        } else if (!Substitution(d)) {
          return 0;
        }
      } else {
        if (!first)
          PutText(&d->Out, "::");
        if (!UnqualifiedName(d))
          return 0;
      }
    }
    first = 0;
    if (Peek(d) != 'E' && !fromSubstitution && !AddSubstitution(d, start))
      return 0;
  }
}

/* <class-enum-type>, with its substitution candidates. */
static int ClassType(Itanium *d) {
  const size_t start = d->Out.Length;
  const int c = Peek(d);
  if (c == 'N')
    return NestedName(d, start) && AddSubstitution(d, start);
  if (c == 'S' && PeekNext(d) != 't') {
    if (!Substitution(d))
      return 0;
    /* A part written before is no new candidate; with arguments it is. */
    if (Peek(d) == 'I')
      return TemplateArguments(d) && AddSubstitution(d, start);
    return 1;
  }
  if (c == 'S') {
    d->At += 2;
    PutText(&d->Out, "std::");
  } else if (!IsDigit(c)) {
    return 0;
  }
  if (!UnqualifiedName(d))
    return 0;
  if (Peek(d) == 'I' && !(AddSubstitution(d, start) && TemplateArguments(d)))
    return 0;
  return AddSubstitution(d, start);
}

static const char *BuiltinType(int code) {
  static const char *const kBuiltins[][2] = {
      {"v", "void"},          {"w", "wchar_t"},
      {"b", "bool"},          {"c", "char"},
      {"a", "signed char"},   {"h", "unsigned char"},
      {"s", "short"},         {"t", "unsigned short"},
      {"i", "int"},           {"j", "unsigned int"},
      {"l", "long"},          {"m", "unsigned long"},
      {"x", "long long"},     {"y", "unsigned long long"},
      {"n", "__int128"},      {"o", "unsigned __int128"},
      {"f", "float"},         {"d", "double"},
      {"e", "long double"},   {"g", "__float128"}};
  size_t i;
  for (i = 0; i < sizeof kBuiltins / sizeof kBuiltins[0]; ++i)
    if (code == kBuiltins[i][0][0])
      return kBuiltins[i][1];
  return NULL;
}

static int ItaniumTypeInner(Itanium *d) {
  const int c = Peek(d);
  const char *builtin = c != 0 ? BuiltinType(c) : NULL;
  size_t start;
  if (builtin != NULL) {
    ++d->At;
    PutText(&d->Out, builtin);
    return 1;
  }
  if (c == 'D') {
    static const char *const kWide[][2] = {{"n", "decltype(nullptr)"},
                                           {"i", "char32_t"},
                                           {"s", "char16_t"},
                                           {"u", "char8_t"}};
    size_t i;
    for (i = 0; i < sizeof kWide / sizeof kWide[0]; ++i)
      if (PeekNext(d) == kWide[i][0][0]) {
        d->At += 2;
        PutText(&d->Out, kWide[i][1]);
        return 1;
      }
    return 0;
  }
  if (c == 'P' || c == 'R' || c == 'O') {
    ++d->At;
    start = d->Out.Length;
    if (!ItaniumType(d))
      return 0;
    PutText(&d->Out, c == 'P' ? "*" : c == 'R' ? "&" : "&&");
    return AddSubstitution(d, start);
  }
  if (c == 'r' || c == 'V' || c == 'K') {
    int restricted = 0, isVolatile = 0, isConst = 0;
    if (Peek(d) == 'r')
      restricted = (++d->At, 1);
    if (Peek(d) == 'V')
      isVolatile = (++d->At, 1);
    if (Peek(d) == 'K')
      isConst = (++d->At, 1);
    start = d->Out.Length;
    if (!ItaniumType(d))
      return 0;
    if (isConst)
      PutText(&d->Out, " const");
    if (isVolatile)
      PutText(&d->Out, " volatile");
    if (restricted)
      PutText(&d->Out, " restrict");
    return AddSubstitution(d, start);
  }
  if (c == 'N' || c == 'S' || IsDigit(c))
    return ClassType(d);
  return 0; /* functions, arrays, members, template parameters, ... */
}

static int ItaniumType(Itanium *d) {
  int parsed;
  if (++d->Depth > MAX_DEPTH)
    return 0;
  parsed = ItaniumTypeInner(d);
  --d->Depth;
  return parsed;
}

size_t KestrinDemangleClassName(const char *mangled, char *name, size_t capacity) {
  Itanium d;
  Span whole;
  if (mangled == NULL || name == NULL || capacity == 0)
    return 0;
  if (mangled[0] == '*')
    ++mangled;
  if (mangled[0] != 'N' && mangled[0] != 'S' && !IsDigit((unsigned char)mangled[0]))
    return 0;
  d.At = mangled;
  d.End = mangled + strlen(mangled);
  d.Out.Length = 0;
  d.Out.Failed = 0;
  d.SubstitutionCount = 0;
  d.Depth = 0;
  if (!ClassType(&d) || d.At != d.End)
    return 0;
  whole.Start = 0;
  whole.Length = d.Out.Length;
  return Finish(&d.Out, whole, name, capacity);
}

/* ---- MSVC ------------------------------------------------------------- */

/* Every part is written into Out first and assembled from spans: a
   qualified name is written innermost first. */
typedef struct Msvc {
  const char *At, *End;
  Writer Out;
  Span Names[MAX_BACKREFS];
  int NameCount;
  Span Types[MAX_BACKREFS];
  int TypeCount;
  int Depth;
} Msvc;

static int MsvcPeek(const Msvc *m, size_t ahead) {
  return (size_t)(m->End - m->At) > ahead ? (unsigned char)m->At[ahead] : 0;
}

static Span SpanFrom(const Msvc *m, size_t start) {
  Span span;
  span.Start = start;
  span.Length = m->Out.Length - start;
  return span;
}

static void RememberName(Msvc *m, Span name) {
  if (m->NameCount < MAX_BACKREFS)
    m->Names[m->NameCount++] = name;
}

static int MsvcType(Msvc *m, Span *type);
static int QualifiedName(Msvc *m, Span *name);

/* <identifier>@ */
static int SimpleName(Msvc *m, Span *name) {
  const char *begin = m->At;
  const size_t start = m->Out.Length;
  while (MsvcPeek(m, 0) != '@') {
    if (MsvcPeek(m, 0) == 0)
      return 0;
    ++m->At;
  }
  if (!IsIdentifier(begin, (size_t)(m->At - begin)))
    return 0;
  Put(&m->Out, begin, (size_t)(m->At - begin));
  ++m->At;
  *name = SpanFrom(m, start);
  return 1;
}

/* $0 <number>: 0-9 stand for 1 to 10, else hex digits A-P up to @. */
static int Number(Msvc *m, Span *number) {
  char digits[12];
  unsigned long value = 0;
  size_t count = 0, start = m->Out.Length;
  const int negative = MsvcPeek(m, 0) == '?';
  if (negative)
    ++m->At;
  if (IsDigit(MsvcPeek(m, 0))) {
    value = (unsigned long)(MsvcPeek(m, 0) - '0') + 1;
    ++m->At;
  } else {
    while (MsvcPeek(m, 0) >= 'A' && MsvcPeek(m, 0) <= 'P') {
      if (++count > 8)
        return 0;
      value = value * 16 + (unsigned long)(MsvcPeek(m, 0) - 'A');
      ++m->At;
    }
    if (count == 0 || MsvcPeek(m, 0) != '@')
      return 0;
    ++m->At;
  }
  count = sizeof digits;
  do {
    digits[--count] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (negative && !(count == sizeof digits - 1 && digits[count] == '0'))
    PutText(&m->Out, "-");
  Put(&m->Out, digits + count, sizeof digits - count);
  *number = SpanFrom(m, start);
  return 1;
}

/* One template argument; a type encoded in more than one character is
   remembered for the argument back-references 0-9. */
static int TemplateArgumentMsvc(Msvc *m, Span *argument) {
  const char *begin = m->At;
  if (MsvcPeek(m, 0) == '$') {
    if (MsvcPeek(m, 1) == '0') {
      m->At += 2;
      return Number(m, argument);
    }
    if (MsvcPeek(m, 1) != '$' || MsvcPeek(m, 2) != 'T')
      return 0;
    m->At += 3;
    {
      const size_t start = m->Out.Length;
      PutText(&m->Out, "std::nullptr_t");
      *argument = SpanFrom(m, start);
    }
  } else if (!MsvcType(m, argument)) {
    return 0;
  }
  if (m->At - begin > 1 && m->TypeCount < MAX_BACKREFS)
    m->Types[m->TypeCount++] = *argument;
  return 1;
}

/* ?$ <name>@ <argument>+ @: the arguments have back-reference tables of
   their own; the whole is one name of the enclosing table. */
static int TemplateName(Msvc *m, Span *name) {
  Span saveNames[MAX_BACKREFS], saveTypes[MAX_BACKREFS], arguments[MAX_ARGUMENTS], literal;
  const int saveNameCount = m->NameCount, saveTypeCount = m->TypeCount;
  int count = 0, i, parsed = 1;
  size_t start;
  if (++m->Depth > MAX_DEPTH)
    return 0;
  memcpy(saveNames, m->Names, sizeof saveNames);
  memcpy(saveTypes, m->Types, sizeof saveTypes);
  m->NameCount = 0;
  m->TypeCount = 0;
  if (!SimpleName(m, &literal))
    parsed = 0;
  else
    RememberName(m, literal);
  while (parsed && MsvcPeek(m, 0) != '@') {
    if (count == MAX_ARGUMENTS || !TemplateArgumentMsvc(m, &arguments[count]))
      parsed = 0;
    else
      ++count;
  }
  memcpy(m->Names, saveNames, sizeof saveNames);
  memcpy(m->Types, saveTypes, sizeof saveTypes);
  m->NameCount = saveNameCount;
  m->TypeCount = saveTypeCount;
  --m->Depth;
  if (!parsed || count == 0)
    return 0;
  ++m->At; /* the arguments' @ */
  start = m->Out.Length;
  PutSpan(&m->Out, literal);
  PutText(&m->Out, "<");
  for (i = 0; i < count; ++i) {
    if (i > 0)
      PutText(&m->Out, ", ");
    PutSpan(&m->Out, arguments[i]);
  }
  CloseArguments(&m->Out);
  *name = SpanFrom(m, start);
  RememberName(m, *name);
  return 1;
}

/* ?A0x <hex digits>@: an anonymous namespace (either case of digits). */
static int AnonymousNamespace(Msvc *m, Span *name) {
  size_t count = 0, start;
  if (MsvcPeek(m, 1) != 'A' || MsvcPeek(m, 2) != '0' || MsvcPeek(m, 3) != 'x')
    return 0;
  m->At += 4;
  while ((IsDigit(MsvcPeek(m, 0)) || (MsvcPeek(m, 0) >= 'a' && MsvcPeek(m, 0) <= 'f') ||
          (MsvcPeek(m, 0) >= 'A' && MsvcPeek(m, 0) <= 'F')) &&
         count < 8) {
    ++m->At;
    ++count;
  }
  if (count == 0 || MsvcPeek(m, 0) != '@')
    return 0;
  ++m->At;
  start = m->Out.Length;
  PutText(&m->Out, "(anonymous namespace)");
  *name = SpanFrom(m, start);
  RememberName(m, *name);
  return 1;
}

static int NamePart(Msvc *m, Span *part) {
  const int c = MsvcPeek(m, 0);
  if (IsDigit(c)) {
    if (c - '0' >= m->NameCount)
      return 0;
    ++m->At;
    *part = m->Names[c - '0'];
    return 1;
  }
  if (c == '?')
    return MsvcPeek(m, 1) == '$' ? (m->At += 2, TemplateName(m, part)) : AnonymousNamespace(m, part);
  if (!SimpleName(m, part))
    return 0;
  RememberName(m, *part);
  return 1;
}

/* <part>+ @, innermost first; written outermost first, joined by ::. */
static int QualifiedName(Msvc *m, Span *name) {
  Span parts[MAX_PARTS];
  int count = 0, i;
  size_t start;
  while (MsvcPeek(m, 0) != '@') {
    if (count == MAX_PARTS || !NamePart(m, &parts[count]))
      return 0;
    ++count;
  }
  if (count == 0)
    return 0;
  ++m->At;
  start = m->Out.Length;
  for (i = count - 1; i >= 0; --i) {
    PutSpan(&m->Out, parts[i]);
    if (i > 0)
      PutText(&m->Out, "::");
  }
  *name = SpanFrom(m, start);
  return 1;
}

/* The pointee's qualifiers of a pointer or reference: A none, B const,
   C volatile, D both. */
static int PointeeQualifiers(Msvc *m, const char **qualifiers) {
  static const char *const kQualifiers[] = {"", " const", " volatile", " const volatile"};
  const int c = MsvcPeek(m, 0);
  if (c < 'A' || c > 'D')
    return 0;
  ++m->At;
  *qualifiers = kQualifiers[c - 'A'];
  return 1;
}

static int IndirectType(Msvc *m, const char *mark, const char *own, Span *type) {
  const char *qualifiers;
  Span pointee;
  size_t start;
  if (!PointeeQualifiers(m, &qualifiers) || !MsvcType(m, &pointee))
    return 0;
  start = m->Out.Length;
  PutSpan(&m->Out, pointee);
  PutText(&m->Out, qualifiers);
  PutText(&m->Out, mark);
  PutText(&m->Out, own);
  *type = SpanFrom(m, start);
  return 1;
}

static int MsvcTypeInner(Msvc *m, Span *type) {
  static const char *const kSimple[][2] = {
      {"C", "signed char"},  {"D", "char"},         {"E", "unsigned char"}, {"F", "short"},
      {"G", "unsigned short"}, {"H", "int"},        {"I", "unsigned int"},  {"J", "long"},
      {"K", "unsigned long"},  {"M", "float"},      {"N", "double"},        {"O", "long double"},
      {"X", "void"}};
  static const char *const kExtended[][2] = {
      {"N", "bool"},     {"J", "long long"}, {"K", "unsigned long long"}, {"W", "wchar_t"},
      {"S", "char16_t"}, {"U", "char32_t"},  {"Q", "char8_t"}};
  static const char *const kPointers[] = {"", " const", " volatile", " const volatile"};
  const int c = MsvcPeek(m, 0);
  const size_t start = m->Out.Length;
  size_t i;
  for (i = 0; i < sizeof kSimple / sizeof kSimple[0]; ++i)
    if (c == kSimple[i][0][0]) {
      ++m->At;
      PutText(&m->Out, kSimple[i][1]);
      *type = SpanFrom(m, start);
      return 1;
    }
  if (c == '_') {
    for (i = 0; i < sizeof kExtended / sizeof kExtended[0]; ++i)
      if (MsvcPeek(m, 1) == kExtended[i][0][0]) {
        m->At += 2;
        PutText(&m->Out, kExtended[i][1]);
        *type = SpanFrom(m, start);
        return 1;
      }
    return 0;
  }
  if (c == 'V' || c == 'U' || c == 'T') {
    ++m->At;
    return QualifiedName(m, type);
  }
  if (c == 'W') {
    if (MsvcPeek(m, 1) != '4')
      return 0;
    m->At += 2;
    return QualifiedName(m, type);
  }
  if (c >= 'P' && c <= 'S') {
    ++m->At;
    return IndirectType(m, "*", kPointers[c - 'P'], type);
  }
  if (c == 'A') {
    ++m->At;
    return IndirectType(m, "&", "", type);
  }
  if (c == '$' && MsvcPeek(m, 1) == '$' && MsvcPeek(m, 2) == 'Q') {
    m->At += 3;
    return IndirectType(m, "&&", "", type);
  }
  if (IsDigit(c)) {
    if (c - '0' >= m->TypeCount)
      return 0;
    ++m->At;
    *type = m->Types[c - '0'];
    return 1;
  }
  return 0; /* functions, arrays, member pointers, ... */
}

static int MsvcType(Msvc *m, Span *type) {
  int parsed;
  if (++m->Depth > MAX_DEPTH)
    return 0;
  parsed = MsvcTypeInner(m, type);
  --m->Depth;
  return parsed;
}

size_t KestrinUndecorateClassName(const char *decorated, char *name, size_t capacity) {
  Msvc m;
  Span whole;
  if (decorated == NULL || name == NULL || capacity == 0)
    return 0;
  if (strncmp(decorated, ".?AV", 4) != 0 && strncmp(decorated, ".?AU", 4) != 0)
    return 0;
  m.At = decorated + 4;
  m.End = decorated + strlen(decorated);
  m.Out.Length = 0;
  m.Out.Failed = 0;
  m.NameCount = 0;
  m.TypeCount = 0;
  m.Depth = 0;
  if (!QualifiedName(&m, &whole) || m.At != m.End)
    return 0;
  return Finish(&m.Out, whole, name, capacity);
}
