{ KestrinMemLog.pas - allocation logs of a Free Pascal program's own memory
  manager, and the leak check over them: baseline now, check later or when
  the program ends, into a TStrings or the library's window.

  A Pascal program allocates through its memory manager, which takes large
  chunks from Windows: a heap walk sees the chunks, not the objects. This
  unit puts a wrapper around the memory manager (GetMemoryManager /
  SetMemoryManager) that keeps a table of every live block allocated
  through it, with its size, and writes the log from that table. List it
  first in the program's uses clause, so that the blocks of every other unit
  are in the table. The table lives in memory of its own (VirtualAlloc),
  never on the Pascal heap, split into shards with a lock each: any thread
  may allocate, reallocate and free at any time.

  A block that a reallocation moves is in every log written meanwhile, at
  its old place or its new one; what the memory manager says a block holds
  (MemSize, which the run-time library asks before it grows a string in
  place) is the size in the table.

  While the unit is in use, leak lines are named from the table: only a
  block still live is read, and it cannot be freed while it is read; its
  size is known, so nothing past its end is read or shown.

  The wrapper is put in place when the unit is initialized and taken out
  when it is finalized, only if it is still the current memory manager
  then: a manager put above it later and never taken out hands its calls on
  to the wrapper, which then stays in place, with its table, to the end of
  the process. }
unit KestrinMemLog;

{$mode objfpc}{$H+}
{$Q-}{$R-}

interface

uses
  Windows, SysUtils, Classes, Kestrin, KestrinStacks;

{ Writes the log of every live block allocated through the wrapper: one line
  "XXXXXXXX<tab>%8u <CR><LF>" (address, size) per block, or, for a block
  with a recorded stack, "XXXXXXXX<tab>%8u @<id in hex><CR><LF>" (the
  library reads nothing after the nine bytes). Returns 0 or the
  Win32 error; no file is left on an error. The table could not grow at some
  point (out of memory): ERROR_NOT_ENOUGH_MEMORY, as the log would be
  incomplete.

  A log with stacks recorded ends, after the block lines, with the table
  of its stacks, one line per distinct id of its lines:
    "Kestrin-stack @<id in hex><tab><frame><tab><frame>...<CR><LF>"
  the frames named as the check's report names them ("PROC (file.pas:12)",
  "module+0xOFFSET" without a line), from the allocation site on, "..."
  last when the stack was cut at the depth; a control character in a name
  (CR, LF, tab) is written as a blank. The library skips those lines (their
  first tab is not the ninth byte), so the report of a log is the same with
  and without its table; KestrinCompare groups the leaks of a later log
  that has one by allocation site. }
function KestrinWriteMemLog(const FileName: AnsiString): DWORD; overload;

{ The same with the stacks' table (the default above) or without it:
  SiteTable False writes the block lines alone, ids and all, for a log the
  program compares itself (TKestrinMemCheck names the sites from its own
  table of stacks). }
function KestrinWriteMemLog(const FileName: AnsiString; SiteTable: Boolean): DWORD; overload;

{ True and the size when Address is a live block of the table. }
function KestrinLiveBlock(Address: Pointer; out Size: PtrUInt): Boolean;

{ Copies the first bytes of the live block at Address (at most its size
  and BufferSize) into Buffer, while no thread can free it; returns the
  bytes copied, 0 when Address is no live block. Allocates nothing. }
function KestrinCopyLiveBlock(Address, Buffer: Pointer; BufferSize: PtrUInt): PtrUInt;

{ The number of live blocks in the table. }
function KestrinLiveBlockCount: Integer;

{ True and the id of its allocation's stack (0: none recorded) when
  Address is a live block of the table. }
function KestrinBlockStack(Address: Pointer; out Stack: TKestrinStackId): Boolean;

type
  { A log could not be written: ErrorCode is the Win32 error. }
  EKestrinLogError = class(EOSError);

  { Baseline now (Start), check later (Check). The two logs get unique names
    in Folder (default: the temporary folder), made a full path by Create
    against the current folder of then (which may change before Check), and
    are deleted after the check unless KeepLogs is set. Create the check
    object, and the list the report goes into, before Start: what exists
    then is in both logs. Create raises EKestrinLogError when Folder cannot
    be made a full path. }
  TKestrinMemCheck = class
  private
    FBaselineLog, FLaterLog, FReportFile: AnsiString;
    FKeepLogs, FStarted: Boolean;
    FGroupBySite, FStacks: Boolean;
    FTop: Integer;
    procedure WriteLog(const FileName: AnsiString);
    procedure DeleteLogs;
    procedure AddSites(Strings: TStrings);
    procedure SaveNamedReport;
  public
    constructor Create(const Folder: AnsiString = '');
    destructor Destroy; override;
    { Writes the baseline log now; EKestrinLogError when it cannot. }
    procedure Start;
    { Writes the later log and compares: the report goes into Strings (with
      this program's objects and strings named, each leak line followed by
      its stack when Stacks is set, and the leaks grouped by allocation
      site after the report unless GroupBySite is cleared), or, when
      Strings is nil, into the library's window owned by Owner (the
      library's own descriptions). True when nothing differs. Raises
      EKestrinLogError,
      EKestrinError (the library's error) or the exception of Strings; ends
      the check either way, logs deleted (a second Check needs a new Start,
      which may follow at once). }
    function Check(Strings: TStrings; Owner: HWND = 0): Boolean;
    property BaselineLog: AnsiString read FBaselineLog;
    property LaterLog: AnsiString read FLaterLog;
    property KeepLogs: Boolean read FKeepLogs write FKeepLogs;
    { The groups by allocation site after the report (default: on): a
      header line "Leaks by allocation site, largest total first:", the
      groups (KestrinGroupLeaks), an empty line. }
    property GroupBySite: Boolean read FGroupBySite write FGroupBySite;
    { The groups shown at most (0, the default: all). }
    property Top: Integer read FTop write FTop;
    { Each leak line followed by its stack (default: off). }
    property Stacks: Boolean read FStacks write FStacks;
    { The library's window (Check(nil)) shows the library's own lines,
      which do not know Free Pascal's objects and strings (Ｂ and their
      bytes). When ReportFile is set, Check(nil) first writes this
      program's report of the same logs into it, as Check(Report) makes
      it (names, groups, stacks as set), in UTF-8, and raises
      EKestrinLogError (no window) when it cannot. Default: '' (none);
      KestrinShutdownReportFile names the file beside the program. }
    property ReportFile: AnsiString read FReportFile write FReportFile;
  end;

{ Starts a check now and makes it when the program ends (an exit
  procedure, before the units are finalized), with stacks and groups; the
  report goes into Strings too when it is given (it must live until then).
  When something leaked: the summary by class and site in a message box
  (a program with windows) or on standard error (a console program) and to
  the debugger output, the whole report in KestrinShutdownReportFile
  beside the program, and, when LeakExitCode is not 0 and the program's
  exit code is 0, the exit code LeakExitCode (for test runs). An error goes
  to the debugger output. One at a time: a second call raises Exception. }
procedure KestrinCheckAtExit(Strings: TStrings = nil; LeakExitCode: Integer = 0);

var
  { The blocks the check at exit found leaked (0 before it ran), for an
    exit procedure of the host registered before KestrinCheckAtExit. }
  KestrinLeaksAtExit: Integer = 0;

implementation

uses
  KestrinLeakReport, KestrinNames, KestrinSites;

{ --- the table of live blocks -------------------------------------------- }

{ The table is split by address into shards, each an open-addressing hash
  table with a lock of its own, so that threads allocating at the same time
  seldom wait for each other. }
type
  TEntry = record
    Address: PtrUInt; { 0: a free slot }
    Size: PtrUInt;
    Stack: TKestrinStackId; { of the allocation; 0: none }
  end;
  PEntryArray = ^TEntryArray;
  TEntryArray = array[0..(MaxInt div SizeOf(TEntry)) - 1] of TEntry;

const
  { The bytes of a shard's lock and fields, which every call touches. }
  ShardFields = SizeOf(TRTLCriticalSection) + SizeOf(Pointer) + 3 * SizeOf(PtrUInt) + 1;
  ShardSize = 128;

type
  PShard = ^TShard;
  { ShardSize bytes, of which the first ShardFields are touched: as those
    and a cache line (64 bytes) are less than ShardSize, no cache line holds
    the fields of two shards, wherever the array begins. }
  TShard = record
    Lock: TRTLCriticalSection;
    Table: PEntryArray;
    Capacity, Mask, Count: PtrUInt;
    Shift: Byte;
    Padding: array[0..ShardSize - ShardFields - 1] of Byte;
  end;

{$if SizeOf(TShard) <> ShardSize}
  {$error TShard is not ShardSize bytes: mend ShardFields}
{$endif}
{$if ShardFields + 64 >= ShardSize}
  {$error a cache line may hold the fields of two shards: make ShardSize larger}
{$endif}

const
  ShardBits = 8;
  FirstCapacity = 256; { slots of a shard; a power of two }

{ The slim reader/writer lock of Windows (Vista and later). }
procedure AcquireSRWLockShared(var Lock: Pointer); stdcall; external 'kernel32.dll';
procedure ReleaseSRWLockShared(var Lock: Pointer); stdcall; external 'kernel32.dll';
procedure AcquireSRWLockExclusive(var Lock: Pointer); stdcall; external 'kernel32.dll';
procedure ReleaseSRWLockExclusive(var Lock: Pointer); stdcall; external 'kernel32.dll';

var
  Shards: array[0..(1 shl ShardBits) - 1] of TShard;
  Incomplete: Boolean; { a block was not recorded: a table could not grow }
  PascalMM: TMemoryManager;

{ The move locks: a reallocation holds the one of its thread shared from
  before its block leaves the table to after it is back; whoever reads all
  shards at once holds them all exclusively, so that it never sees a block
  in the middle of a move. Reallocations run side by side, and threads that
  reallocate at once seldom touch the same lock (one a cache line, picked by
  the thread's id). A reallocation takes its move lock before any shard's
  lock, a reader all move locks before all shards' locks. }
const
  MoveLockBits = 4;

type
  TMoveLock = record
    Lock: Pointer;
    Padding: array[0..63 - SizeOf(Pointer)] of Byte;
  end;

var
  MoveLocks: array[0..(1 shl MoveLockBits) - 1] of TMoveLock;

function MoveLockOfThread: PPointer; inline;
begin
  { Thread ids are multiples of four. }
  Result := @MoveLocks[(GetCurrentThreadId shr 2) and High(MoveLocks)].Lock;
end;

function HashOf(Address: PtrUInt): LongWord; inline;
begin
  Result := LongWord((Address shr 3) * LongWord(2654435761));
end;

function ShardOf(Address: Pointer): PShard; inline;
begin
  Result := @Shards[HashOf(PtrUInt(Address)) shr (32 - ShardBits)];
end;

{ The home slot in its shard: the hash's bits below the shard's. }
function Slot(const S: TShard; Address: PtrUInt): PtrUInt; inline;
begin
  Result := LongWord(HashOf(Address) shl ShardBits) shr S.Shift;
end;

{ Doubles the shard's table (or makes the first one). False when Windows
  refuses. Under the shard's lock. }
function Grow(var S: TShard): Boolean;
var
  NewCapacity, OldCapacity, I, J: PtrUInt;
  OldTable: PEntryArray;
begin
  if S.Capacity = 0 then
    NewCapacity := FirstCapacity
  else
    NewCapacity := S.Capacity * 2;
  Result := False;
  if NewCapacity > (PtrUInt(1) shl (32 - ShardBits)) then
    Exit;
  OldTable := S.Table;
  OldCapacity := S.Capacity;
  S.Table := VirtualAlloc(nil, NewCapacity * SizeOf(TEntry), MEM_COMMIT or MEM_RESERVE,
    PAGE_READWRITE);
  if S.Table = nil then
  begin
    S.Table := OldTable;
    Exit;
  end;
  S.Capacity := NewCapacity;
  S.Mask := NewCapacity - 1;
  S.Shift := 32;
  while (PtrUInt(1) shl (32 - S.Shift)) < NewCapacity do
    Dec(S.Shift);
  I := 0;
  while I < OldCapacity do
  begin
    if OldTable^[I].Address <> 0 then
    begin
      J := Slot(S, OldTable^[I].Address);
      while S.Table^[J].Address <> 0 do
        J := (J + 1) and S.Mask;
      S.Table^[J] := OldTable^[I];
    end;
    Inc(I);
  end;
  if OldTable <> nil then
    VirtualFree(OldTable, 0, MEM_RELEASE);
  Result := True;
end;

{ The slot of Address in its shard, or -1. Under the shard's lock. }
function Find(const S: TShard; Address: PtrUInt): PtrInt;
var
  I: PtrUInt;
begin
  Result := -1;
  if S.Capacity = 0 then
    Exit;
  I := Slot(S, Address);
  while S.Table^[I].Address <> 0 do
  begin
    if S.Table^[I].Address = Address then
      Exit(I);
    I := (I + 1) and S.Mask;
  end;
end;

procedure Track(Address: Pointer; Size: PtrUInt; Stack: TKestrinStackId);
var
  S: PShard;
  I: PtrUInt;
begin
  S := ShardOf(Address);
  EnterCriticalSection(S^.Lock);
  if (S^.Count + 1 > S^.Capacity div 2) and not Grow(S^) and (S^.Count + 1 >= S^.Capacity) then
    Incomplete := True
  else
  begin
    I := Slot(S^, PtrUInt(Address));
    while (S^.Table^[I].Address <> 0) and (S^.Table^[I].Address <> PtrUInt(Address)) do
      I := (I + 1) and S^.Mask;
    if S^.Table^[I].Address = 0 then
      Inc(S^.Count);
    S^.Table^[I].Address := PtrUInt(Address);
    S^.Table^[I].Size := Size;
    S^.Table^[I].Stack := Stack;
  end;
  LeaveCriticalSection(S^.Lock);
end;

{ Removes Address (linear probing with backward shift: no tombstones);
  returns whether it was there, its size and its stack. }
function Untrack(Address: Pointer; out Size: PtrUInt; out Stack: TKestrinStackId): Boolean;
var
  S: PShard;
  I, J, Home: PtrUInt;
  Found: PtrInt;
begin
  S := ShardOf(Address);
  EnterCriticalSection(S^.Lock);
  Found := Find(S^, PtrUInt(Address));
  Result := Found >= 0;
  Size := 0;
  Stack := 0;
  if Result then
  begin
    I := Found;
    Size := S^.Table^[I].Size;
    Stack := S^.Table^[I].Stack;
    J := I;
    repeat
      J := (J + 1) and S^.Mask;
      if S^.Table^[J].Address = 0 then
        Break;
      Home := Slot(S^, S^.Table^[J].Address);
      { The entry at J stays when its home lies cyclically in (I, J]. }
      if ((I <= J) and (I < Home) and (Home <= J)) or
         ((I > J) and ((I < Home) or (Home <= J))) then
        Continue;
      S^.Table^[I] := S^.Table^[J];
      I := J;
    until False;
    S^.Table^[I].Address := 0;
    Dec(S^.Count);
  end;
  LeaveCriticalSection(S^.Lock);
end;

{ Every shard's lock, and no reallocation in flight (the move locks). }
procedure LockAll;
var
  I: Integer;
begin
  for I := 0 to High(MoveLocks) do
    AcquireSRWLockExclusive(MoveLocks[I].Lock);
  for I := 0 to High(Shards) do
    EnterCriticalSection(Shards[I].Lock);
end;

procedure UnlockAll;
var
  I: Integer;
begin
  for I := High(Shards) downto 0 do
    LeaveCriticalSection(Shards[I].Lock);
  for I := High(MoveLocks) downto 0 do
    ReleaseSRWLockExclusive(MoveLocks[I].Lock);
end;

{ --- the memory-manager wrapper ------------------------------------------ }

{ The stack is taken before the block exists: KestrinCaptureStack takes a
  lock of the stack table, never one of the block table. }
function LogGetMem(Size: PtrUInt): Pointer;
var
  Stack: TKestrinStackId;
begin
  Stack := KestrinCaptureStack;
  Result := PascalMM.GetMem(Size);
  if Result <> nil then
    Track(Result, Size, Stack);
end;

function LogFreeMem(P: Pointer): PtrUInt;
var
  Size: PtrUInt;
  Stack: TKestrinStackId;
begin
  { Out of the table before the block is free: another thread may get the
    same address at once. }
  if P <> nil then
    Untrack(P, Size, Stack);
  Result := PascalMM.FreeMem(P);
end;

function LogFreeMemSize(P: Pointer; Size: PtrUInt): PtrUInt;
var
  Tracked: PtrUInt;
  Stack: TKestrinStackId;
begin
  if P <> nil then
    Untrack(P, Tracked, Stack);
  Result := PascalMM.FreeMemSize(P, Size);
end;

function LogAllocMem(Size: PtrUInt): Pointer;
var
  Stack: TKestrinStackId;
begin
  Stack := KestrinCaptureStack;
  Result := PascalMM.AllocMem(Size);
  if Result <> nil then
    Track(Result, Size, Stack);
end;

{ Grows a block of the table to Size when it holds that much already (the
  manager below says what it holds): the block stays where it is, with the
  stack of its allocation, and its size in the table changes under its
  shard's lock. This is how the
  run-time library's strings grow, a reallocation each time they pass what
  MemSize said (the size in the table). }
function GrowInPlace(P: Pointer; Size: PtrUInt): Boolean;
var
  S: PShard;
  Found: PtrInt;
begin
  Result := False;
  if PascalMM.MemSize(P) < Size then
    Exit;
  S := ShardOf(P);
  EnterCriticalSection(S^.Lock);
  Found := Find(S^, PtrUInt(P));
  if (Found >= 0) and (S^.Table^[Found].Size <= Size) then
  begin
    S^.Table^[Found].Size := Size;
    Result := True;
  end;
  LeaveCriticalSection(S^.Lock);
end;

{ Otherwise the block leaves the table before the move: once it has moved,
  another thread may be given its old address at once. A log waits
  meanwhile (the move locks), so that the block is in it at its old place
  or its new one. The block it becomes has the stack of this reallocation,
  which made it. }
function LogReAllocMem(var P: Pointer; Size: PtrUInt): Pointer;
var
  Old: Pointer;
  OldSize: PtrUInt;
  WasTracked: Boolean;
  MoveLock: PPointer;
  OldStack, Stack: TKestrinStackId;
begin
  Old := P;
  if (Old <> nil) and (Size <> 0) and GrowInPlace(Old, Size) then
    Exit(Old);
  Stack := 0;
  if Size <> 0 then
    Stack := KestrinCaptureStack;
  MoveLock := MoveLockOfThread;
  AcquireSRWLockShared(MoveLock^);
  try
    WasTracked := (Old <> nil) and Untrack(Old, OldSize, OldStack);
    try
      Result := PascalMM.ReAllocMem(P, Size);
    except
      { Raised (out of memory): the old block stays. }
      if WasTracked then
        Track(Old, OldSize, OldStack);
      raise;
    end;
    { Nil otherwise: freed (Size 0), or refused, where the run-time
      library's manager has freed the old block too. }
    if P <> nil then
      Track(P, Size, Stack);
  finally
    ReleaseSRWLockShared(MoveLock^);
  end;
end;

{ What a block holds is what it was asked for: the run-time library grows a
  string in place up to MemSize without a reallocation, and the table's
  size must cover what it then writes. }
function LogMemSize(P: Pointer): PtrUInt;
begin
  if not KestrinLiveBlock(P, Result) then
    Result := PascalMM.MemSize(P);
end;

var
  Wrapper: TMemoryManager;

procedure Install;
var
  I: Integer;
begin
  { Each lock is held for a few instructions: a thread that finds it taken
    spins a little before it sleeps, as the system heaps' locks do. }
  for I := 0 to High(Shards) do
    InitializeCriticalSectionAndSpinCount(Shards[I].Lock, 4000);
  GetMemoryManager(PascalMM);
  Wrapper := PascalMM;
  Wrapper.GetMem := @LogGetMem;
  Wrapper.FreeMem := @LogFreeMem;
  Wrapper.FreeMemSize := @LogFreeMemSize;
  Wrapper.AllocMem := @LogAllocMem;
  Wrapper.ReAllocMem := @LogReAllocMem;
  Wrapper.MemSize := @LogMemSize;
  SetMemoryManager(Wrapper);
  KestrinLearnAllocationFrames;
end;

{ The wrapper is the current memory manager. }
function WrapperIsCurrent: Boolean;
var
  Current: TMemoryManager;
begin
  GetMemoryManager(Current);
  Result := (Current.GetMem = Wrapper.GetMem) and (Current.FreeMem = Wrapper.FreeMem) and
    (Current.FreeMemSize = Wrapper.FreeMemSize) and (Current.AllocMem = Wrapper.AllocMem) and
    (Current.ReAllocMem = Wrapper.ReAllocMem) and (Current.MemSize = Wrapper.MemSize);
end;

procedure Uninstall;
var
  I: Integer;
begin
  { A manager put above the wrapper and still in place hands its calls on
    to it: taking the wrapper out would take that one out too, and the
    wrapper's functions must go on working for it. }
  if not WrapperIsCurrent then
    Exit;
  SetMemoryManager(PascalMM);
  LockAll;
  for I := 0 to High(Shards) do
  begin
    if Shards[I].Table <> nil then
      VirtualFree(Shards[I].Table, 0, MEM_RELEASE);
    Shards[I].Table := nil;
    Shards[I].Capacity := 0;
    Shards[I].Count := 0;
  end;
  UnlockAll;
  KestrinReleaseStacks;
  { The locks stay: a thread may still be leaving a wrapper function. }
end;

{ --- the log ------------------------------------------------------------- }

const
  { 8 hex digits, tab, up to 10 digits, space, "@" and 8 hex digits, CR LF }
  MaxLine = 33;

{ Appends "XXXXXXXX<tab>%8u <CR><LF>", with "@" and the stack's id in hex
  before the line end when there is one, at Dest; returns the bytes
  written. }
function FormatLine(Dest: PAnsiChar; Address, Size: PtrUInt; Stack: TKestrinStackId): Integer;
const
  Hex: array[0..15] of AnsiChar = '0123456789ABCDEF';
var
  Digits: array[0..9] of AnsiChar;
  I, N: Integer;
begin
  for I := 7 downto 0 do
  begin
    Dest[I] := Hex[Address and 15];
    Address := Address shr 4;
  end;
  Dest[8] := #9;
  N := 0;
  repeat
    Digits[N] := AnsiChar(Ord('0') + Size mod 10);
    Size := Size div 10;
    Inc(N);
  until Size = 0;
  Result := 9;
  for I := N to 7 do
  begin
    Dest[Result] := ' ';
    Inc(Result);
  end;
  for I := N - 1 downto 0 do
  begin
    Dest[Result] := Digits[I];
    Inc(Result);
  end;
  Dest[Result] := ' ';
  Inc(Result);
  if Stack <> 0 then
  begin
    Dest[Result] := '@';
    Inc(Result);
    N := 0;
    repeat
      Digits[N] := Hex[Stack and 15];
      Stack := Stack shr 4;
      Inc(N);
    until Stack = 0;
    for I := N - 1 downto 0 do
    begin
      Dest[Result] := Digits[I];
      Inc(Result);
    end;
  end;
  Dest[Result] := #13;
  Dest[Result + 1] := #10;
  Inc(Result, 2);
end;

{ --- the stacks' table of a log ------------------------------------------ }

const
  SiteTableMark = 'Kestrin-stack @';

type
  PLongWords = ^TLongWords;
  TLongWords = array[0..(MaxInt div SizeOf(LongWord)) - 1] of LongWord;

  { The distinct stack ids of a log: open addressing in memory of its own
    (filled while every shard is locked, when nothing may allocate from the
    Pascal heap); 0 marks an empty slot. }
  TIdSet = record
    Slots: PLongWords;
    Mask: PtrUInt;
  end;

{ A set for at most Count ids; False when Windows refuses the memory. }
function NewIdSet(out S: TIdSet; Count: PtrUInt): Boolean;
var
  Capacity: PtrUInt;
begin
  Capacity := 16;
  while Capacity < 2 * Count do
    Capacity := Capacity * 2;
  S.Mask := Capacity - 1;
  S.Slots := VirtualAlloc(nil, Capacity * SizeOf(LongWord), MEM_COMMIT or MEM_RESERVE,
    PAGE_READWRITE);
  Result := S.Slots <> nil;
end;

procedure AddId(var S: TIdSet; Id: TKestrinStackId); inline;
var
  I: PtrUInt;
begin
  I := LongWord(Id * 2654435761) and S.Mask;
  while (S.Slots^[I] <> 0) and (S.Slots^[I] <> Id) do
    I := (I + 1) and S.Mask;
  S.Slots^[I] := Id;
end;

{ Appends Part to Text, of which Used bytes are in use (room doubled as
  needed). }
procedure Append(var Text: AnsiString; var Used: PtrUInt; const Part: AnsiString);
begin
  if Used + PtrUInt(Length(Part)) > PtrUInt(Length(Text)) then
    SetLength(Text, 2 * (Used + PtrUInt(Length(Part))) + 256);
  if Part <> '' then
    Move(Part[1], Text[Used + 1], Length(Part));
  Inc(Used, Length(Part));
end;

{ A frame's name as a field of the table: no control characters (a CR, LF
  or tab would end the line or the field), never empty. }
function FrameField(const Name: AnsiString): AnsiString;
var
  I: Integer;
begin
  if Name = '' then
    Exit('?');
  Result := Name;
  for I := 1 to Length(Result) do
    if Result[I] < ' ' then
      Result[I] := ' ';
end;

{ The table's lines of the ids of S, one per stack the table of stacks
  has. }
function SiteTableText(const S: TIdSet): AnsiString;
var
  I: PtrUInt;
  F, Count: Integer;
  Used: PtrUInt;
  Stack: TKestrinStack;
  Texts: TKestrinFrameTexts;
begin
  Result := '';
  Used := 0;
  I := 0;
  while I <= S.Mask do
  begin
    if (S.Slots^[I] <> 0) and KestrinGetStack(S.Slots^[I], Stack) then
    begin
      Append(Result, Used, SiteTableMark + IntToHex(S.Slots^[I], 1));
      Count := KestrinStackFrameTexts(Stack, Texts);
      for F := 0 to Count - 1 do
        Append(Result, Used, #9 + FrameField(Texts[F]));
      Append(Result, Used, #13#10);
    end;
    Inc(I);
  end;
  SetLength(Result, Used);
end;

{ Writes Size bytes at Data to File; ERROR_SUCCESS or the Win32 error. }
function WriteAll(FileHandle: THandle; Data: PAnsiChar; Size: PtrUInt): DWORD;
var
  I: PtrUInt;
  Chunk, Written: DWORD;
begin
  Result := ERROR_SUCCESS;
  I := 0;
  while (Result = ERROR_SUCCESS) and (I < Size) do
  begin
    Chunk := 1 shl 20;
    if Size - I < Chunk then
      Chunk := Size - I;
    if not WriteFile(FileHandle, Data[I], Chunk, Written, nil) then
      Result := GetLastError
    else if Written <> Chunk then
      Result := ERROR_DISK_FULL;
    Inc(I, Written);
  end;
end;

function KestrinWriteMemLog(const FileName: AnsiString): DWORD;
begin
  Result := KestrinWriteMemLog(FileName, True);
end;

function KestrinWriteMemLog(const FileName: AnsiString; SiteTable: Boolean): DWORD;
var
  Text: PAnsiChar;
  TextSize, Used, I, Total: PtrUInt;
  N: Integer;
  FileHandle: THandle;
  Ids: TIdSet;
  Stacks: PtrUInt;
  Table: AnsiString;
begin
  { The lines are made under the locks (all of them, and no reallocation in
    flight: a block that a ReAllocMem moves is in the log once, at its old
    place or its new one) into memory of their own, and written after them:
    the file's calls may allocate, and other threads wait only for the
    copy. The stacks' ids are gathered meanwhile, their names found after
    the locks (naming allocates). }
  LockAll;
  Text := nil;
  Ids.Slots := nil;
  Used := 0;
  Total := 0;
  for N := 0 to High(Shards) do
    Inc(Total, Shards[N].Count);
  if Incomplete then
    Result := ERROR_NOT_ENOUGH_MEMORY
  else
  begin
    TextSize := Total * MaxLine + 1;
    Text := VirtualAlloc(nil, TextSize, MEM_COMMIT or MEM_RESERVE, PAGE_READWRITE);
    Result := ERROR_SUCCESS;
    if Text = nil then
      Result := GetLastError
    else if SiteTable then
    begin
      { Every id in the table was made before its block was tracked. }
      Stacks := KestrinStackCount;
      if Stacks > Total then
        Stacks := Total;
      if (Stacks > 0) and not NewIdSet(Ids, Stacks) then
        Result := GetLastError;
    end;
    if Result = ERROR_SUCCESS then
      for N := 0 to High(Shards) do
      begin
        I := 0;
        while I < Shards[N].Capacity do
        begin
          if Shards[N].Table^[I].Address <> 0 then
          begin
            Inc(Used, FormatLine(Text + Used, Shards[N].Table^[I].Address,
              Shards[N].Table^[I].Size, Shards[N].Table^[I].Stack));
            if (Ids.Slots <> nil) and (Shards[N].Table^[I].Stack <> 0) then
              AddId(Ids, Shards[N].Table^[I].Stack);
          end;
          Inc(I);
        end;
      end;
  end;
  UnlockAll;
  Table := '';
  if (Result = ERROR_SUCCESS) and (Ids.Slots <> nil) then
    Table := SiteTableText(Ids);
  if Ids.Slots <> nil then
    VirtualFree(Ids.Slots, 0, MEM_RELEASE);
  if Result <> ERROR_SUCCESS then
  begin
    if Text <> nil then
      VirtualFree(Text, 0, MEM_RELEASE);
    Exit;
  end;

  FileHandle := CreateFileA(PAnsiChar(FileName), GENERIC_WRITE, 0, nil, CREATE_ALWAYS,
    FILE_ATTRIBUTE_NORMAL, 0);
  if FileHandle = INVALID_HANDLE_VALUE then
    Result := GetLastError
  else
  begin
    Result := WriteAll(FileHandle, Text, Used);
    if Result = ERROR_SUCCESS then
      Result := WriteAll(FileHandle, PAnsiChar(Table), Length(Table));
    if not CloseHandle(FileHandle) and (Result = ERROR_SUCCESS) then
      Result := GetLastError;
    if Result <> ERROR_SUCCESS then
      DeleteFileA(PAnsiChar(FileName));
  end;
  VirtualFree(Text, 0, MEM_RELEASE);
end;

{ The table's entry of Address (Address 0 when it is not live). }
function LiveEntry(Address: Pointer): TEntry;
var
  S: PShard;
  Found: PtrInt;
begin
  S := ShardOf(Address);
  EnterCriticalSection(S^.Lock);
  Found := Find(S^, PtrUInt(Address));
  if Found >= 0 then
    Result := S^.Table^[Found]
  else
    FillChar(Result, SizeOf(Result), 0);
  LeaveCriticalSection(S^.Lock);
end;

function KestrinLiveBlock(Address: Pointer; out Size: PtrUInt): Boolean;
var
  Entry: TEntry;
begin
  Entry := LiveEntry(Address);
  Size := Entry.Size;
  Result := Entry.Address <> 0;
end;

function KestrinBlockStack(Address: Pointer; out Stack: TKestrinStackId): Boolean;
var
  Entry: TEntry;
begin
  Entry := LiveEntry(Address);
  Stack := Entry.Stack;
  Result := Entry.Address <> 0;
end;

function KestrinCopyLiveBlock(Address, Buffer: Pointer; BufferSize: PtrUInt): PtrUInt;
var
  S: PShard;
  Found: PtrInt;
begin
  Result := 0;
  S := ShardOf(Address);
  EnterCriticalSection(S^.Lock);
  Found := Find(S^, PtrUInt(Address));
  if Found >= 0 then
  begin
    Result := S^.Table^[Found].Size;
    if Result > BufferSize then
      Result := BufferSize;
    Move(Address^, Buffer^, Result);
  end;
  LeaveCriticalSection(S^.Lock);
end;

function KestrinLiveBlockCount: Integer;
var
  I: Integer;
begin
  LockAll;
  Result := 0;
  for I := 0 to High(Shards) do
    Inc(Result, Shards[I].Count);
  UnlockAll;
end;

{ The describer of leak lines while this unit is in use: the block must be
  live in the table, and its shard's lock, held while the block is read,
  keeps every thread from freeing it meanwhile (a thread that frees waits
  for the lock). Its size is the table's, so every live block gets the
  kit's description (KestrinNames), which reads nothing past its end. The
  read allocates nothing: an allocation under the lock would wait for
  another shard's lock, and a thread writing a log holds them all. }
function DescribeLiveBlock(Address: Pointer; out Desc: AnsiString): Boolean;
var
  S: PShard;
  Found: PtrInt;
  Note: TKestrinBlockNote;
begin
  Desc := '';
  S := ShardOf(Address);
  EnterCriticalSection(S^.Lock);
  Found := Find(S^, PtrUInt(Address));
  Result := (Found >= 0) and KestrinNoteSizedBlock(Address, S^.Table^[Found].Size, Note);
  LeaveCriticalSection(S^.Lock);
  if Result then
    Desc := KestrinBlockNoteDesc(Note);
end;

{ --- the check ----------------------------------------------------------- }

var
  CheckNumber: LongInt = 0;

procedure RaiseFolderError(const Folder: AnsiString; Error: DWORD);
var
  E: EKestrinLogError;
begin
  E := EKestrinLogError.CreateFmt('Kestrin: the check folder "%s": %s',
    [Folder, SysErrorMessage(Error)]);
  E.ErrorCode := Error;
  raise E;
end;

{ Folder as a full path (Windows' rules, against the current folder of
  now), with a path delimiter at its end. }
function AbsoluteFolder(const Folder: AnsiString): AnsiString;
var
  Needed: DWORD;
begin
  Result := '';
  repeat
    { A buffer too small gets the size needed, with the zero byte; one
      large enough the length, without it. The current folder may change
      between two calls: again until the path fits. }
    Needed := GetFullPathNameA(PAnsiChar(Folder), Length(Result), PAnsiChar(Result),
      PLPSTR(nil));
    if Needed = 0 then
      RaiseFolderError(Folder, GetLastError);
    if Needed < DWORD(Length(Result)) then
      Break;
    SetLength(Result, Needed);
  until False;
  SetLength(Result, Needed);
  Result := IncludeTrailingPathDelimiter(Result);
end;

{ The system's temporary folder, however long TMP is. }
function TempFolder: AnsiString;
var
  Needed: DWORD;
begin
  Result := '';
  repeat
    { As GetFullPathNameA: a buffer too small gets the size needed. }
    Needed := GetTempPathA(Length(Result), PAnsiChar(Result));
    if Needed = 0 then
      raise EKestrinLogError.CreateFmt('Kestrin: no temporary folder (%d)', [GetLastError]);
    if Needed < DWORD(Length(Result)) then
      Break;
    SetLength(Result, Needed);
  until False;
  SetLength(Result, Needed);
end;

constructor TKestrinMemCheck.Create(const Folder: AnsiString);
var
  Base: AnsiString;
begin
  inherited Create;
  if Folder <> '' then
    Base := Folder
  else
    Base := TempFolder;
  { The logs' names are full paths from the start: the current folder may
    change before the check ends (a file dialog changes it). }
  Base := Format('%skestrin-%u-%u-%d', [AbsoluteFolder(Base), GetCurrentProcessId,
    Windows.GetTickCount, InterlockedIncrement(CheckNumber)]);
  FBaselineLog := Base + '-baseline.log';
  FLaterLog := Base + '-later.log';
  FGroupBySite := True;
end;

destructor TKestrinMemCheck.Destroy;
begin
  if FStarted then
    DeleteLogs;
  inherited Destroy;
end;

procedure TKestrinMemCheck.DeleteLogs;
begin
  if not FKeepLogs then
  begin
    DeleteFileA(PAnsiChar(FBaselineLog));
    DeleteFileA(PAnsiChar(FLaterLog));
  end;
end;

{ Raises EKestrinLogError for the file when Error is not 0. }
procedure CheckFileError(const FileName: AnsiString; Error: DWORD);
var
  E: EKestrinLogError;
begin
  if Error <> ERROR_SUCCESS then
  begin
    E := EKestrinLogError.CreateFmt('%s: %s', [FileName, SysErrorMessage(Error)]);
    E.ErrorCode := Error;
    raise E;
  end;
end;

{ The check names its sites from the table of stacks: its logs carry the
  stacks' table only when they are kept, for a comparison elsewhere. }
procedure TKestrinMemCheck.WriteLog(const FileName: AnsiString);
begin
  CheckFileError(FileName, KestrinWriteMemLog(FileName, FKeepLogs));
end;

procedure TKestrinMemCheck.AddSites(Strings: TStrings);
var
  Groups: TStringList;
  I: Integer;
begin
  if FGroupBySite then
  begin
    Groups := TStringList.Create;
    try
      if KestrinGroupLeaks(Strings, Groups, FTop) > 0 then
      begin
        Strings.Add('Leaks by allocation site, largest total first:');
        for I := 0 to Groups.Count - 1 do
          Strings.Add(Groups[I]);
        Strings.Add('');
      end;
    finally
      Groups.Free;
    end;
  end;
  if FStacks then
    KestrinAddLeakStacks(Strings);
end;

procedure TKestrinMemCheck.SaveNamedReport;
var
  Report: TStringList;
  Error: DWORD;
begin
  Report := TStringList.Create;
  try
    if not KestrinAnalyze(FLaterLog, FBaselineLog, Report) then
      AddSites(Report);
    Error := KestrinSaveReport(Report, FReportFile);
  finally
    Report.Free;
  end;
  CheckFileError(FReportFile, Error);
end;

procedure TKestrinMemCheck.Start;
begin
  WriteLog(FBaselineLog);
  FStarted := True;
end;

function TKestrinMemCheck.Check(Strings: TStrings; Owner: HWND): Boolean;
begin
  if not FStarted then
    raise Exception.Create('Kestrin: Check without Start');
  try
    WriteLog(FLaterLog);
    if Strings = nil then
    begin
      if FReportFile <> '' then
        SaveNamedReport;
      Result := KestrinAnalyzeAndShow(FLaterLog, FBaselineLog, Owner);
    end
    else
    begin
      Result := KestrinAnalyze(FLaterLog, FBaselineLog, Strings);
      if not Result then
        AddSites(Strings);
    end;
  finally
    FStarted := False;
    DeleteLogs;
  end;
end;

var
  AtExitCheck: TKestrinMemCheck = nil;
  AtExitStrings: TStrings = nil;
  AtExitCode: Integer = 0;
  AtExitOwnsStrings: Boolean = False;

procedure CheckAtExit;
var
  Bytes: Int64;
begin
  try
    try
      AtExitCheck.Stacks := True;
      AtExitCheck.Check(AtExitStrings);
      KestrinCountLeaks(AtExitStrings, KestrinLeaksAtExit, Bytes);
      if KestrinLeaksAtExit > 0 then
      begin
        KestrinShowShutdownReport(AtExitStrings, KestrinShutdownReportFile);
        if (AtExitCode <> 0) and (ExitCode = 0) then
          ExitCode := AtExitCode;
      end;
    except
      on E: Exception do
        OutputDebugStringA(PAnsiChar('Kestrin: ' + E.ClassName + ': ' + E.Message));
    end;
  finally
    if AtExitOwnsStrings then
      FreeAndNil(AtExitStrings);
    FreeAndNil(AtExitCheck);
  end;
end;

procedure KestrinCheckAtExit(Strings: TStrings; LeakExitCode: Integer);
begin
  if AtExitCheck <> nil then
    raise Exception.Create('Kestrin: a check at exit is registered already');
  AtExitCheck := TKestrinMemCheck.Create;
  { A list of its own is made before the baseline, so that it is in both
    logs. }
  AtExitOwnsStrings := Strings = nil;
  if AtExitOwnsStrings then
    AtExitStrings := TStringList.Create
  else
    AtExitStrings := Strings;
  AtExitCode := LeakExitCode;
  try
    AtExitCheck.Start;
  except
    FreeAndNil(AtExitCheck);
    if AtExitOwnsStrings then
      FreeAndNil(AtExitStrings);
    raise;
  end;
  { Registered after the baseline: the exit procedure's own record is freed
    before it runs, so it stands in neither log. }
  AddExitProc(@CheckAtExit);
end;

initialization
  Install;
  KestrinDescribeBlock := @DescribeLiveBlock;

finalization
  KestrinDescribeBlock := nil;
  Uninstall;
end.
