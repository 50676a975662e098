{ KestrinStacks.pas - the call stacks of allocations: captured by walking
  the chain of frame pointers of the calling thread, and kept once each in
  a table of stacks with an id (0: no stack), in memory of its own
  (VirtualAlloc), never the Pascal heap.

  A capture leaves out the memory manager's own frames (the wrapper's and
  the run-time library's between the program and the wrapper): which
  return addresses those are is learned once, by probes that allocate the
  common ways (GetMem, AllocMem, ReAllocMem, objects, strings, dynamic
  arrays) from a known frame. A procedure without a frame of its own (a
  leaf the compiler left without one) does not show; its caller does. }
unit KestrinStacks;

{$mode objfpc}{$H+}
{$Q-}{$R-}
{$stackframes on} { the walk starts at this unit's own frames }
{$asmmode att}

interface

uses
  Windows;

const
  KestrinMaxFrames = 32;
  KestrinDefaultFrames = 8;

type
  TKestrinStackId = LongWord; { 0: no stack }
  TKestrinFrames = array[0..KestrinMaxFrames - 1] of CodePointer;

  { A stack of the table: its return addresses, innermost first; Truncated
    when the walk stopped at the frame limit, not at the stack's end. }
  TKestrinStack = record
    Count: Integer;
    Truncated: Boolean;
    Frames: TKestrinFrames;
  end;

{ The frames a capture keeps, 0 (no stacks: an allocation costs what it
  did without them) to KestrinMaxFrames; values out of range are clamped. }
procedure KestrinSetStackDepth(Depth: Integer);
function KestrinStackDepth: Integer;

{ The stack of the allocation that calls this (through the memory
  manager), as the table's id: the return addresses from the first one
  outside the memory manager's frames on, at most KestrinStackDepth. 0 when
  the depth is 0, no frame is found, or the table cannot grow. Allocates
  nothing from the Pascal heap; any thread. }
function KestrinCaptureStack: TKestrinStackId;

{ The stack of Id; False (Stack.Count 0) for an id not in the table. }
function KestrinGetStack(Id: TKestrinStackId; out Stack: TKestrinStack): Boolean;

{ Distinct stacks in the table. }
function KestrinStackCount: Integer;

{ Learns the memory manager's own frames: allocates the common ways, each
  of which captures; every return address between a capture and the probe
  is one of the memory manager's. Call once, with the wrapper that captures
  in place, before other threads allocate. }
procedure KestrinLearnAllocationFrames;

{ Gives the table's memory back; only when no allocation can capture any
  more (the wrapper is out). }
procedure KestrinReleaseStacks;

implementation

{ --- the walk ------------------------------------------------------------ }

{ The calling thread's stack: [StackLimit, StackBase) from its TIB. }
function ThreadStackBase: PtrUInt; assembler; nostackframe;
asm
  movl %fs:(4), %eax
end;

const
  MaxPlumbing = 64;

var
  Depth: Integer = KestrinDefaultFrames;
  { The memory manager's return addresses, learned by the probes. One that
  returns into a procedure without a frame of its own (the run-time
  library's string routines at -O2 have none) has Gap: the distance from
  the frame that holds it to the return address into that procedure's
  caller, which the chain of frames does not hold. }
  Plumbing: array[0..MaxPlumbing - 1] of record
    Address: PtrUInt;
    Gap: PtrUInt;
  end;
  PlumbingCount: Integer = 0;
  ProbeFrame: PtrUInt = 0;
  ProbeThread: DWORD = 0;
  { The probe's code: [ProbeStart, ProbeEnd); both 0 when unknown. }
  ProbeStart, ProbeEnd: PtrUInt;

{ The entry of Address among the memory manager's, or -1. }
function PlumbingOf(Address: PtrUInt): Integer; inline;
var
  I: Integer;
begin
  for I := 0 to PlumbingCount - 1 do
    if Plumbing[I].Address = Address then
      Exit(I);
  Result := -1;
end;

procedure LearnPlumbing(Address, Gap: PtrUInt);
begin
  if (PlumbingOf(Address) < 0) and (PlumbingCount < MaxPlumbing) then
  begin
    Plumbing[PlumbingCount].Address := Address;
    Plumbing[PlumbingCount].Gap := Gap;
    Inc(PlumbingCount);
  end;
end;

function InProbe(Address: PtrUInt): Boolean; inline;
begin
  Result := (Address >= ProbeStart) and (Address < ProbeEnd);
end;

{ Walks from the frame Frame: each frame holds its caller's frame and the
  return address into the caller. A frame must lie above the one before
  it, inside the thread's stack, aligned: anything else ends the walk (a
  procedure that uses the frame register for something else). }
procedure Walk(Frame: PtrUInt; Limit: Integer; var Stack: TKestrinStack);
var
  Base, Next, Ret, Slot: PtrUInt;
  Leading, Probing: Boolean;
  Known: Integer;

  { Ret is the program's: kept, unless the stack is full. }
  function Keep(Address: PtrUInt): Boolean;
  begin
    Leading := False;
    Result := Stack.Count < Limit;
    if Result then
    begin
      Stack.Frames[Stack.Count] := CodePointer(Address);
      Inc(Stack.Count);
    end
    else
      Stack.Truncated := True;
  end;

begin
  Stack.Count := 0;
  Stack.Truncated := False;
  Base := ThreadStackBase;
  Probing := (ProbeFrame <> 0) and (ProbeThread = GetCurrentThreadId);
  Leading := True;
  while (Frame >= PtrUInt(@Frame)) and (Frame < Base - 2 * SizeOf(Pointer)) and
        (Frame and (SizeOf(Pointer) - 1) = 0) do
  begin
    Ret := PPtrUInt(Frame + SizeOf(Pointer))^;
    Next := PPtrUInt(Frame)^;
    if Ret = 0 then
      Break;
    if Probing then
    begin
      if Next <> ProbeFrame then
        LearnPlumbing(Ret, 0)
      else
      begin
        { The probe's own frame is next: Ret is in the probe, or in a
          procedure without a frame that the probe called, whose return
          address into the probe lies between this frame and the probe's. }
        Probing := False;
        if (ProbeEnd <> 0) and not InProbe(Ret) then
        begin
          Slot := Frame + 2 * SizeOf(Pointer);
          while (Slot < ProbeFrame) and not InProbe(PPtrUInt(Slot)^) do
            Inc(Slot, SizeOf(Pointer));
          if Slot < ProbeFrame then
          begin
            LearnPlumbing(Ret, Slot - Frame);
            Ret := PPtrUInt(Slot)^;
          end;
        end;
        if not Keep(Ret) then
          Break;
      end;
    end
    else
    begin
      Known := -1;
      if Leading then
        Known := PlumbingOf(Ret);
      if Known < 0 then
      begin
        if not Keep(Ret) then
          Break;
      end
      else if (Plumbing[Known].Gap <> 0) and (Frame + Plumbing[Known].Gap < Next) then
      begin
        { The caller of a procedure without a frame. }
        Ret := PPtrUInt(Frame + Plumbing[Known].Gap)^;
        if (PlumbingOf(Ret) < 0) and not Keep(Ret) then
          Break;
      end;
    end;
    if Next <= Frame then
      Break;
    Frame := Next;
  end;
end;

{ --- the table ----------------------------------------------------------- }

{ Split by the stack's hash into shards with a lock each. A shard holds
  its records (the hash, where its frames begin in the shard's frame
  array, their count) and an open-addressing index of them. An id is the
  record's number + 1 above the shard's number. }
type
  TStackRecord = record
    Hash: LongWord;
    First: LongWord;
    Count: Word;
    Truncated: Boolean;
  end;
  PStackRecords = ^TStackRecords;
  TStackRecords = array[0..(MaxInt div SizeOf(TStackRecord)) - 1] of TStackRecord;
  PLongWords = ^TLongWords;
  TLongWords = array[0..(MaxInt div SizeOf(LongWord)) - 1] of LongWord;
  PAddresses = ^TAddresses;
  TAddresses = array[0..(MaxInt div SizeOf(PtrUInt)) - 1] of PtrUInt;

  TStackShard = record
    Lock: TRTLCriticalSection;
    Index: PLongWords; { record number + 1, 0: empty }
    IndexCapacity: LongWord;
    Records: PStackRecords;
    RecordCount, RecordCapacity: LongWord;
    Frames: PAddresses;
    FrameCount, FrameCapacity: LongWord;
    Padding: array[0..63] of Byte; { no cache line holds two shards' fields }
  end;

const
  StackShardBits = 4;
  MaxRecords = 1 shl (32 - StackShardBits - 1);

var
  StackShards: array[0..(1 shl StackShardBits) - 1] of TStackShard;

function HashOf(const Stack: TKestrinStack): LongWord;
var
  I: Integer;
begin
  Result := 2166136261 xor LongWord(Stack.Count) xor (LongWord(Ord(Stack.Truncated)) shl 8);
  for I := 0 to Stack.Count - 1 do
    Result := (Result xor LongWord(PtrUInt(Stack.Frames[I]))) * 16777619;
  Result := Result xor (Result shr 15);
end;

{ A new array of Count elements of ElementSize bytes with the first Used
  copied from Old (which is freed); nil when Windows refuses (Old kept). }
function Regrow(Old: Pointer; Used, Count, ElementSize: PtrUInt): Pointer;
begin
  Result := VirtualAlloc(nil, Count * ElementSize, MEM_COMMIT or MEM_RESERVE, PAGE_READWRITE);
  if Result = nil then
    Exit;
  if Old <> nil then
  begin
    Move(Old^, Result^, Used * ElementSize);
    VirtualFree(Old, 0, MEM_RELEASE);
  end;
end;

function SameStack(const S: TStackShard; const R: TStackRecord;
  const Stack: TKestrinStack): Boolean;
var
  I: Integer;
begin
  Result := False;
  if (R.Count <> Stack.Count) or (R.Truncated <> Stack.Truncated) then
    Exit;
  for I := 0 to Stack.Count - 1 do
    if S.Frames^[R.First + LongWord(I)] <> PtrUInt(Stack.Frames[I]) then
      Exit;
  Result := True;
end;

{ Makes the index twice as large (or the first one). Under the lock. }
function GrowIndex(var S: TStackShard): Boolean;
var
  NewCapacity, I, J: LongWord;
  NewIndex: PLongWords;
begin
  Result := False;
  if S.IndexCapacity = 0 then
    NewCapacity := 256
  else
    NewCapacity := S.IndexCapacity * 2;
  NewIndex := VirtualAlloc(nil, NewCapacity * SizeOf(LongWord), MEM_COMMIT or MEM_RESERVE,
    PAGE_READWRITE);
  if NewIndex = nil then
    Exit;
  I := 0;
  while I < S.RecordCount do
  begin
    J := (S.Records^[I].Hash shr StackShardBits) and (NewCapacity - 1);
    while NewIndex^[J] <> 0 do
      J := (J + 1) and (NewCapacity - 1);
    NewIndex^[J] := I + 1;
    Inc(I);
  end;
  if S.Index <> nil then
    VirtualFree(S.Index, 0, MEM_RELEASE);
  S.Index := NewIndex;
  S.IndexCapacity := NewCapacity;
  Result := True;
end;

{ The id of Stack, added when new; 0 when the table cannot grow. }
function Intern(const Stack: TKestrinStack): TKestrinStackId;
var
  Hash, Slot, Number, Needed, Capacity: LongWord;
  S: ^TStackShard;
  Grown: Pointer;
  I: Integer;
begin
  Result := 0;
  Hash := HashOf(Stack);
  S := @StackShards[Hash and High(StackShards)];
  EnterCriticalSection(S^.Lock);
  try
    if S^.IndexCapacity <> 0 then
    begin
      Slot := (Hash shr StackShardBits) and (S^.IndexCapacity - 1);
      while S^.Index^[Slot] <> 0 do
      begin
        Number := S^.Index^[Slot] - 1;
        if (S^.Records^[Number].Hash = Hash) and SameStack(S^, S^.Records^[Number], Stack) then
          Exit(((Number + 1) shl StackShardBits) or (Hash and High(StackShards)));
        Slot := (Slot + 1) and (S^.IndexCapacity - 1);
      end;
    end;
    { New: room for the record, its frames, and the index at most half full. }
    if S^.RecordCount >= MaxRecords then
      Exit;
    if (S^.RecordCount + 1) * 2 > S^.IndexCapacity then
      if not GrowIndex(S^) then
        Exit;
    if S^.RecordCount = S^.RecordCapacity then
    begin
      Capacity := S^.RecordCapacity * 2;
      if Capacity = 0 then
        Capacity := 128;
      Grown := Regrow(S^.Records, S^.RecordCount, Capacity, SizeOf(TStackRecord));
      if Grown = nil then
        Exit;
      S^.Records := Grown;
      S^.RecordCapacity := Capacity;
    end;
    Needed := S^.FrameCount + LongWord(Stack.Count);
    if Needed > S^.FrameCapacity then
    begin
      Capacity := S^.FrameCapacity * 2;
      if Capacity < 1024 then
        Capacity := 1024;
      while Capacity < Needed do
        Capacity := Capacity * 2;
      Grown := Regrow(S^.Frames, S^.FrameCount, Capacity, SizeOf(PtrUInt));
      if Grown = nil then
        Exit;
      S^.Frames := Grown;
      S^.FrameCapacity := Capacity;
    end;
    Number := S^.RecordCount;
    S^.Records^[Number].Hash := Hash;
    S^.Records^[Number].First := S^.FrameCount;
    S^.Records^[Number].Count := Stack.Count;
    S^.Records^[Number].Truncated := Stack.Truncated;
    for I := 0 to Stack.Count - 1 do
      S^.Frames^[S^.FrameCount + LongWord(I)] := PtrUInt(Stack.Frames[I]);
    Inc(S^.FrameCount, Stack.Count);
    Inc(S^.RecordCount);
    Slot := (Hash shr StackShardBits) and (S^.IndexCapacity - 1);
    while S^.Index^[Slot] <> 0 do
      Slot := (Slot + 1) and (S^.IndexCapacity - 1);
    S^.Index^[Slot] := Number + 1;
    Result := ((Number + 1) shl StackShardBits) or (Hash and High(StackShards));
  finally
    LeaveCriticalSection(S^.Lock);
  end;
end;

{ --- the calls ----------------------------------------------------------- }

procedure KestrinSetStackDepth(Depth: Integer);
begin
  if Depth < 0 then
    Depth := 0
  else if Depth > KestrinMaxFrames then
    Depth := KestrinMaxFrames;
  KestrinStacks.Depth := Depth;
end;

function KestrinStackDepth: Integer;
begin
  Result := Depth;
end;

function KestrinCaptureStack: TKestrinStackId;
var
  Stack: TKestrinStack;
  Limit: Integer;
begin
  Limit := Depth;
  if Limit = 0 then
    Exit(0);
  Walk(PtrUInt(get_frame), Limit, Stack);
  if Stack.Count = 0 then
    Exit(0);
  Result := Intern(Stack);
end;

function KestrinGetStack(Id: TKestrinStackId; out Stack: TKestrinStack): Boolean;
var
  S: ^TStackShard;
  Number: LongWord;
  I: Integer;
begin
  Stack.Count := 0;
  Stack.Truncated := False;
  Result := False;
  if Id shr StackShardBits = 0 then
    Exit;
  S := @StackShards[Id and High(StackShards)];
  Number := (Id shr StackShardBits) - 1;
  EnterCriticalSection(S^.Lock);
  if Number < S^.RecordCount then
  begin
    Stack.Count := S^.Records^[Number].Count;
    Stack.Truncated := S^.Records^[Number].Truncated;
    for I := 0 to Stack.Count - 1 do
      Stack.Frames[I] := CodePointer(S^.Frames^[S^.Records^[Number].First + LongWord(I)]);
    Result := True;
  end;
  LeaveCriticalSection(S^.Lock);
end;

function KestrinStackCount: Integer;
var
  I: Integer;
begin
  Result := 0;
  for I := 0 to High(StackShards) do
  begin
    EnterCriticalSection(StackShards[I].Lock);
    Inc(Result, StackShards[I].RecordCount);
    LeaveCriticalSection(StackShards[I].Lock);
  end;
end;

type
  TProbeObject = class
    Field: Integer;
  end;

{ Each way of allocating that the run-time library offers a program. }
procedure Probe;
var
  P: Pointer;
  Q: PInteger;
  O: TObject;
  S, T: AnsiString;
  U: UnicodeString;
  A: array of Integer;
begin
  ProbeThread := GetCurrentThreadId;
  ProbeFrame := PtrUInt(get_frame);
  P := GetMem(16);
  FreeMem(P);
  GetMem(P, 16);
  FreeMem(P);
  P := AllocMem(16);
  ReAllocMem(P, 100000);
  FreeMem(P);
  P := nil;
  ReAllocMem(P, 16);
  FreeMem(P);
  New(Q);
  Dispose(Q);
  O := TProbeObject.Create;
  O.Free;
  SetLength(S, 10);
  FillChar(S[1], 10, 'a');
  SetLength(S, 100000);
  T := Copy(S, 1, 20);
  S := T + T;
  S := T + S + T;
  T := S;
  UniqueString(T);
  T := S;
  SetLength(T, 30);
  T := S;
  T[1] := 'b';
  SetString(T, PAnsiChar(S), 5);
  T := PAnsiChar(S);
  U := UnicodeString(T);
  T := AnsiString(U);
  S := '';
  T := '';
  SetLength(U, 10);
  SetLength(U, 100000);
  U := U + U;
  U := '';
  SetLength(A, 10);
  SetLength(A, 100000);
  A := Copy(A, 0, 5);
  A := nil;
  ProbeFrame := 0;
  ProbeThread := 0;
end;

{ Right after Probe: where its code ends (procedures are laid out in the
  order of the source). }
procedure AfterProbe;
begin
end;

procedure KestrinLearnAllocationFrames;
begin
  ProbeStart := PtrUInt(@Probe);
  ProbeEnd := PtrUInt(@AfterProbe);
  if (ProbeEnd <= ProbeStart) or (ProbeEnd - ProbeStart > $10000) then
  begin
    ProbeStart := 0;
    ProbeEnd := 0;
  end;
  if Depth > 0 then
    Probe;
end;

procedure KestrinReleaseStacks;
var
  I: Integer;
begin
  for I := 0 to High(StackShards) do
    with StackShards[I] do
    begin
      EnterCriticalSection(Lock);
      if Index <> nil then
        VirtualFree(Index, 0, MEM_RELEASE);
      if Records <> nil then
        VirtualFree(Records, 0, MEM_RELEASE);
      if Frames <> nil then
        VirtualFree(Frames, 0, MEM_RELEASE);
      Index := nil;
      Records := nil;
      Frames := nil;
      IndexCapacity := 0;
      RecordCount := 0;
      RecordCapacity := 0;
      FrameCount := 0;
      FrameCapacity := 0;
      LeaveCriticalSection(Lock);
    end;
end;

var
  I: Integer;

initialization
  for I := 0 to High(StackShards) do
    InitializeCriticalSectionAndSpinCount(StackShards[I].Lock, 4000);
  { No finalization: a memory manager left above the wrapper keeps calling
    it, and it keeps capturing, to the end of the process. }
end.
