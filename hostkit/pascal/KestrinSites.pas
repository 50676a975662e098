{ KestrinSites.pas - code addresses named from the program's own debug
  information: procedure, source file and line through the run-time
  library's line-info unit (the one -gl brings in: lnfodwrf for DWARF, the
  stabs reader otherwise), module and offset where there is none; and a recorded
  stack as one line of text. Names are kept once found (one lock: the
  line-info units are not made for two threads at once). }
unit KestrinSites;

{$mode objfpc}{$H+}
{$Q-}{$R-}

interface

uses
  Windows, SysUtils, KestrinStacks;

type
  { Where a code address is: Func, Source and Line from the debug
    information (HasLine), else only Module and Offset. }
  TKestrinSite = record
    HasLine: Boolean;
    Func, Source: AnsiString;
    Line: LongInt;
    Module: AnsiString;
    Offset: PtrUInt;
  end;

{ The site of the call before the return address Address. }
function KestrinSiteOf(Address: CodePointer): TKestrinSite;

{ "Func (Source:Line)", "Source:Line" without a procedure's name, or
  "module+0xOFFSET". }
function KestrinSiteText(const Site: TKestrinSite): AnsiString;

{ The frames of a stack from its allocation site on: the first frame with
  a source line (frames before it are the run-time library's, compiled
  without line information), or the first frame when none has one. }
function KestrinFirstSiteFrame(const Stack: TKestrinStack): Integer;

{ The stack from its allocation site on, one line: "A (f.pas:1) ← B ...",
  "← ..." at the end when the walk stopped at the frame limit; a whole
  stack without the frames after its last source line (the run-time
  library's start-up). }
function KestrinStackText(const Stack: TKestrinStack): AnsiString;

type
  { The texts of a stack's frames, one each: those of KestrinStackText. }
  TKestrinFrameTexts = array[0..KestrinMaxFrames] of AnsiString;

{ The frames KestrinStackText names, in its order, with '...' last when the
  walk stopped at the frame limit; returns how many. }
function KestrinStackFrameTexts(const Stack: TKestrinStack; out Texts: TKestrinFrameTexts): Integer;

const
  KestrinArrow = ' '#$A1#$FB' '; { ← in GBK }

implementation

{ The line-info unit of the program's debug format: the compiler takes
  lnfodwrf for this name when the program is built with DWARF (-gw), the
  stabs reader otherwise, as it does for -gl. }
{$warn 3226 off}
uses
  lineinfo;

type
  TDebugFormat = (dfUnknown, dfNone, dfStabs, dfDwarf);

  { A named address: its text lies in the arena. }
  TCached = record
    Address: PtrUInt; { 0: an empty slot }
    HasLine: Boolean;
    Text: PAnsiChar;
    Length: Integer;
  end;
  PCachedArray = ^TCachedArray;
  TCachedArray = array[0..(MaxInt div SizeOf(TCached)) - 1] of TCached;

const
  MaxModules = 64;
  ArenaChunk = 65536;

{ The names found are kept in memory of their own (VirtualAlloc), not on
  the Pascal heap: a check that is under way across a report (the check at
  exit) must not find them as leaks. }
var
  Lock: TRTLCriticalSection;
  Cache: PCachedArray; { open addressing by address }
  CacheCapacity, CacheCount: PtrUInt;
  Arena: PAnsiChar;     { the current chunk; its first word links the one before }
  ArenaUsed: PtrUInt;
  { The debug format of the modules met so far. }
  Modules: array[0..MaxModules - 1] of record
    Base: PtrUInt;
    Format: TDebugFormat;
  end;
  ModuleCount: Integer;

{ The module holding Address: its base (the allocation base of the
  address's region); 0 when none. }
function ModuleBase(Address: PtrUInt): PtrUInt;
var
  Info: TMemoryBasicInformation;
begin
  Result := 0;
  if VirtualQuery(Pointer(Address), @Info, SizeOf(Info)) <> SizeOf(Info) then
    Exit;
  if (Info.State <> MEM_COMMIT) or (Info._Type <> MEM_IMAGE) then
    Exit;
  Result := PtrUInt(Info.AllocationBase);
end;

{ Stabs when the image's section table (mapped with its headers) names a
  ".stab" section, DWARF when a long section name stands in its place
  ("/4": the name is in the file's string table, as ".debug_line" is),
  none otherwise: a module without either is not looked up. }
function FormatOf(Base: PtrUInt): TDebugFormat;
var
  NtHeaders, Section: PtrUInt;
  Sections, I: Integer;
  Name: array[0..8] of AnsiChar;
  Info: TMemoryBasicInformation;
begin
  Result := dfNone;
  if (VirtualQuery(Pointer(Base), @Info, SizeOf(Info)) <> SizeOf(Info)) or
     (Info.RegionSize < $1000) or (PWord(Base)^ <> $5A4D) then
    Exit;
  NtHeaders := Base + PLongWord(Base + $3C)^;
  if (NtHeaders + $F8 > Base + $1000) or (PLongWord(NtHeaders)^ <> $00004550) then
    Exit;
  Sections := PWord(NtHeaders + 6)^;
  Section := NtHeaders + 24 + PWord(NtHeaders + 20)^;
  for I := 0 to Sections - 1 do
  begin
    if Section + 40 > Base + $1000 then
      Break;
    FillChar(Name, SizeOf(Name), 0);
    Move(Pointer(Section)^, Name, 8);
    if StrComp(Name, '.stab') = 0 then
      Exit(dfStabs);
    if Name[0] = '/' then
      Result := dfDwarf;
    Inc(Section, 40);
  end;
end;

function ModuleFormat(Base: PtrUInt): TDebugFormat;
var
  I: Integer;
begin
  for I := 0 to ModuleCount - 1 do
    if Modules[I].Base = Base then
      Exit(Modules[I].Format);
  Result := FormatOf(Base);
  if ModuleCount < MaxModules then
  begin
    Modules[ModuleCount].Base := Base;
    Modules[ModuleCount].Format := Result;
    Inc(ModuleCount);
  end;
end;

function ModuleName(Base: PtrUInt): AnsiString;
var
  Buffer: array[0..MAX_PATH] of AnsiChar;
  N: DWORD;
begin
  N := GetModuleFileNameA(HMODULE(Base), Buffer, SizeOf(Buffer));
  if N = 0 then
    Exit('?');
  SetString(Result, Buffer, N);
  Result := ExtractFileName(Result);
end;

function Lookup(Address: PtrUInt): TKestrinSite;
var
  Base: PtrUInt;
  Func, Source: ShortString;
  Line: LongInt;
  Found: Boolean;
begin
  Result.HasLine := False;
  Result.Func := '';
  Result.Source := '';
  Result.Line := 0;
  Base := ModuleBase(Address);
  Result.Offset := Address - Base;
  if Base = 0 then
  begin
    Result.Module := '?';
    Result.Offset := Address;
    Exit;
  end;
  Result.Module := ModuleName(Base);
  Found := False;
  Line := 0;
  { The call's own line: the byte before the return address. }
  if ModuleFormat(Base) <> dfNone then
    Found := GetLineInfo(Address - 1, Func, Source, Line);
  if Found and (Source <> '') and (Line > 0) then
  begin
    Result.HasLine := True;
    Result.Func := Func;
    Result.Source := ExtractFileName(Source);
    Result.Line := Line;
  end;
end;

function SiteText(const Site: TKestrinSite): AnsiString;
begin
  if Site.HasLine then
  begin
    if Site.Func <> '' then
      Result := Format('%s (%s:%d)', [Site.Func, Site.Source, Site.Line])
    else
      Result := Format('%s:%d', [Site.Source, Site.Line]);
  end
  else
    Result := Format('%s+0x%x', [Site.Module, Site.Offset]);
end;

function KestrinSiteText(const Site: TKestrinSite): AnsiString;
begin
  Result := SiteText(Site);
end;

{ A copy of Text in the arena; nil when Windows refuses memory. }
function Keep(const Text: AnsiString): PAnsiChar;
var
  Chunk: PAnsiChar;
  Size: PtrUInt;
begin
  Size := Length(Text) + 1;
  if (Arena = nil) or (ArenaUsed + Size > ArenaChunk) then
  begin
    if Size + SizeOf(Pointer) > ArenaChunk then
      Exit(nil);
    Chunk := VirtualAlloc(nil, ArenaChunk, MEM_COMMIT or MEM_RESERVE, PAGE_READWRITE);
    if Chunk = nil then
      Exit(nil);
    PPointer(Chunk)^ := Arena;
    Arena := Chunk;
    ArenaUsed := SizeOf(Pointer);
  end;
  Result := Arena + ArenaUsed;
  Move(PAnsiChar(Text)^, Result^, Size);
  Inc(ArenaUsed, Size);
end;

function Home(Address, Capacity: PtrUInt): PtrUInt; inline;
begin
  Result := LongWord(Address * 2654435761) and (Capacity - 1);
end;

{ Doubles the cache (or makes the first one); False when Windows refuses. }
function GrowCache: Boolean;
var
  Old: PCachedArray;
  OldCapacity, I, J: PtrUInt;
begin
  Old := Cache;
  OldCapacity := CacheCapacity;
  if OldCapacity = 0 then
    CacheCapacity := 1024
  else
    CacheCapacity := 2 * OldCapacity;
  Cache := VirtualAlloc(nil, CacheCapacity * SizeOf(TCached), MEM_COMMIT or MEM_RESERVE,
    PAGE_READWRITE);
  if Cache = nil then
  begin
    Cache := Old;
    CacheCapacity := OldCapacity;
    Exit(False);
  end;
  I := 0;
  while I < OldCapacity do
  begin
    if Old^[I].Address <> 0 then
    begin
      J := Home(Old^[I].Address, CacheCapacity);
      while Cache^[J].Address <> 0 do
        J := (J + 1) and (CacheCapacity - 1);
      Cache^[J] := Old^[I];
    end;
    Inc(I);
  end;
  if Old <> nil then
    VirtualFree(Old, 0, MEM_RELEASE);
  Result := True;
end;

{ The name of Address, looked up once. Under the lock. }
procedure Named(Address: PtrUInt; out HasLine: Boolean; out Text: AnsiString);
var
  Site: TKestrinSite;
  I: PtrUInt;
begin
  if CacheCapacity <> 0 then
  begin
    I := Home(Address, CacheCapacity);
    while Cache^[I].Address <> 0 do
    begin
      if Cache^[I].Address = Address then
      begin
        HasLine := Cache^[I].HasLine;
        SetString(Text, Cache^[I].Text, Cache^[I].Length);
        Exit;
      end;
      I := (I + 1) and (CacheCapacity - 1);
    end;
  end;
  Site := Lookup(Address);
  HasLine := Site.HasLine;
  Text := SiteText(Site);
  if ((CacheCount + 1) * 2 > CacheCapacity) and not GrowCache then
    Exit;
  I := Home(Address, CacheCapacity);
  while Cache^[I].Address <> 0 do
    I := (I + 1) and (CacheCapacity - 1);
  Cache^[I].Text := Keep(Text);
  if Cache^[I].Text = nil then
    Exit;
  Cache^[I].Address := Address;
  Cache^[I].HasLine := HasLine;
  Cache^[I].Length := Length(Text);
  Inc(CacheCount);
end;

function KestrinSiteOf(Address: CodePointer): TKestrinSite;
begin
  EnterCriticalSection(Lock);
  try
    Result := Lookup(PtrUInt(Address));
  finally
    LeaveCriticalSection(Lock);
  end;
end;

function KestrinFirstSiteFrame(const Stack: TKestrinStack): Integer;
var
  I: Integer;
  HasLine: Boolean;
  Text: AnsiString;
begin
  Result := 0;
  EnterCriticalSection(Lock);
  try
    for I := 0 to Stack.Count - 1 do
    begin
      Named(PtrUInt(Stack.Frames[I]), HasLine, Text);
      if HasLine then
        Exit(I);
    end;
  finally
    LeaveCriticalSection(Lock);
  end;
end;

function KestrinStackFrameTexts(const Stack: TKestrinStack; out Texts: TKestrinFrameTexts): Integer;
var
  I, First, Last: Integer;
  HasLine: Boolean;
  Names: array[0..KestrinMaxFrames - 1] of AnsiString;
begin
  First := KestrinFirstSiteFrame(Stack);
  Last := Stack.Count - 1;
  EnterCriticalSection(Lock);
  try
    for I := First to Stack.Count - 1 do
    begin
      Named(PtrUInt(Stack.Frames[I]), HasLine, Names[I]);
      if HasLine then
        Last := I;
    end;
  finally
    LeaveCriticalSection(Lock);
  end;
  { A whole stack ends in the run-time library's start-up code, without
    line information: left out after the program's last line. }
  if Stack.Truncated then
    Last := Stack.Count - 1;
  Result := 0;
  for I := First to Last do
  begin
    Texts[Result] := Names[I];
    Inc(Result);
  end;
  if Stack.Truncated then
  begin
    Texts[Result] := '...';
    Inc(Result);
  end;
end;

function KestrinStackText(const Stack: TKestrinStack): AnsiString;
var
  I, Count: Integer;
  Texts: TKestrinFrameTexts;
begin
  Result := '';
  Count := KestrinStackFrameTexts(Stack, Texts);
  for I := 0 to Count - 1 do
  begin
    if I > 0 then
      Result := Result + KestrinArrow;
    Result := Result + Texts[I];
  end;
end;

procedure ReleaseCache;
var
  Chunk: PAnsiChar;
begin
  if Cache <> nil then
    VirtualFree(Cache, 0, MEM_RELEASE);
  Cache := nil;
  CacheCapacity := 0;
  CacheCount := 0;
  while Arena <> nil do
  begin
    Chunk := Arena;
    Arena := PPointer(Chunk)^;
    VirtualFree(Chunk, 0, MEM_RELEASE);
  end;
end;

initialization
  InitializeCriticalSection(Lock);

finalization
  ReleaseCache;
end.
