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

{ Where each of them is: open addressing by address, the entry's index +
  1 (0: empty). }
  PlumbingSlots: array[0..255] of Byte;

function PlumbingHome(Address: PtrUInt): Integer; inline;
begin
  Result := LongWord(Address * 2654435761) shr 24;
end;

{ The entry of Address among the memory manager's, or -1. }
function PlumbingOf(Address: PtrUInt): Integer; inline;
var
  I: Integer;
begin
  I := PlumbingHome(Address);
  while PlumbingSlots[I] <> 0 do
  begin
    if Plumbing[PlumbingSlots[I] - 1].Address = Address then
      Exit(PlumbingSlots[I] - 1);
    I := (I + 1) and High(PlumbingSlots);
  end;
  Result := -1;
end;

procedure LearnPlumbing(Address, Gap: PtrUInt);
var
  I: Integer;
begin
  if (PlumbingOf(Address) < 0) and (PlumbingCount < MaxPlumbing) then
  begin
    Plumbing[PlumbingCount].Address := Address;
    Plumbing[PlumbingCount].Gap := Gap;
    I := PlumbingHome(Address);
    while PlumbingSlots[I] <> 0 do
      I := (I + 1) and High(PlumbingSlots);
    Inc(PlumbingCount);
    PlumbingSlots[I] := PlumbingCount;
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
{ The walk also makes the stack's hash (FNV-1a over the frames, their
  count and whether the walk was cut), returned. }
function Walk(Frame: PtrUInt; Limit: Integer; var Stack: TKestrinStack): LongWord;
var
  Lowest, Base, Next, Ret, Slot: PtrUInt;
  Leading, Probing: Boolean;
  Known, Count: Integer;
begin
  Count := 0;
  Result := 2166136261;
  Stack.Truncated := False;
  Lowest := PtrUInt(get_frame);
  Base := ThreadStackBase - 2 * SizeOf(Pointer);
  Probing := (ProbeFrame <> 0) and (ProbeThread = GetCurrentThreadId);
  Leading := True;
  while (Frame >= Lowest) and (Frame < Base) and
        (Frame and (SizeOf(Pointer) - 1) = 0) do
  begin
    Ret := PPtrUInt(Frame + SizeOf(Pointer))^;
    Next := PPtrUInt(Frame)^;
    if Ret = 0 then
      Break;
    if Leading then
    begin
      if Probing then
      begin
        if Next <> ProbeFrame then
        begin
          LearnPlumbing(Ret, 0);
          Ret := 0;
        end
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
        end;
      end
      else
      begin
        Known := PlumbingOf(Ret);
        if Known >= 0 then
        begin
          Ret := 0;
          { The caller of a procedure without a frame. }
          if (Plumbing[Known].Gap <> 0) and (Frame + Plumbing[Known].Gap < Next) then
          begin
            Ret := PPtrUInt(Frame + Plumbing[Known].Gap)^;
            if PlumbingOf(Ret) >= 0 then
              Ret := 0;
          end;
        end;
      end;
      Leading := Ret = 0;
    end;
    if Ret <> 0 then
    begin
      if Count = Limit then
      begin
        Stack.Truncated := True;
        Break;
      end;
      Stack.Frames[Count] := CodePointer(Ret);
      Result := (Result xor LongWord(Ret)) * 16777619;
      Inc(Count);
    end;
    if Next <= Frame then
      Break;
    Frame := Next;
  end;
  Stack.Count := Count;
  Result := Result xor LongWord(Count) xor (LongWord(Ord(Stack.Truncated)) shl 8);
  Result := Result xor (Result shr 15);
end;

{ --- the table ----------------------------------------------------------- }

{ Split by the stack's hash into shards with a lock each. A shard holds
  its records (the hash, the frames, their count) in chunks that never
  move, its frames in chunks that never move, and an open-addressing index
  of its records. An id is the record's number + 1 above the shard's
  number. A stack met before is found without a lock, in a cache of
  records by hash: a record is complete before it is put there, and stays
  where it is, so a reader compares it with its stack as it is. }
type
  PStackRecord = ^TStackRecord;
  TStackRecord = record
    Id: TKestrinStackId;
    Hash: LongWord;
    Frames: PPtrUInt;
    Count: Word;
    Truncated: Boolean;
  end;
  PStackRecords = ^TStackRecords;
  TStackRecords = array[0..(MaxInt div SizeOf(TStackRecord)) - 1] of TStackRecord;
  PLongWords = ^TLongWords;
  TLongWords = array[0..(MaxInt div SizeOf(LongWord)) - 1] of LongWord;

const
  StackShardBits = 4;
  RecordChunkBits = 10;                      { 1,024 records a chunk }
  RecordChunkSize = 1 shl RecordChunkBits;
  MaxRecordChunks = 4096;                    { 4 million records a shard }
  FrameChunkBytes = 65536;
  CacheBits = 13;

type
  TStackShard = record
    Lock: TRTLCriticalSection;
    Index: PLongWords; { record number + 1, 0: empty }
    IndexCapacity: LongWord;
    RecordCount: LongWord;
    Chunks: array[0..MaxRecordChunks - 1] of PStackRecords;
    FrameChunk: PByte; { the current one; its first word links the one before }
    FrameUsed: PtrUInt;
    Padding: array[0..63] of Byte; { no cache line holds two shards' fields }
  end;

var
  StackShards: array[0..(1 shl StackShardBits) - 1] of TStackShard;
  { The records met last, by hash. }
  RecordCache: array[0..(1 shl CacheBits) - 1] of PStackRecord;

function RecordOf(const S: TStackShard; Number: LongWord): PStackRecord; inline;
begin
  Result := @S.Chunks[Number shr RecordChunkBits]^[Number and (RecordChunkSize - 1)];
end;

{ The record of Id, or nil; complete once its id is seen. }
function RecordOfId(Id: TKestrinStackId): PStackRecord;
var
  S: ^TStackShard;
  Number: LongWord;
begin
  Result := nil;
  if Id shr StackShardBits = 0 then
    Exit;
  S := @StackShards[Id and High(StackShards)];
  Number := (Id shr StackShardBits) - 1;
  if (Number shr RecordChunkBits < MaxRecordChunks) and
     (S^.Chunks[Number shr RecordChunkBits] <> nil) then
    Result := RecordOf(S^, Number);
end;

function SameStack(R: PStackRecord; Hash: LongWord; const Stack: TKestrinStack): Boolean;
var
  I: Integer;
begin
  Result := False;
  if (R^.Hash <> Hash) or (R^.Count <> Stack.Count) or (R^.Truncated <> Stack.Truncated) then
    Exit;
  for I := 0 to Stack.Count - 1 do
    if R^.Frames[I] <> PtrUInt(Stack.Frames[I]) then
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
    J := (RecordOf(S, I)^.Hash shr StackShardBits) and (NewCapacity - 1);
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

{ Room for Count frames in the shard's frame chunks; nil when Windows
  refuses. Under the lock. }
function FrameRoom(var S: TStackShard; Count: Integer): PPtrUInt;
var
  Size: PtrUInt;
  Chunk: PByte;
begin
  Size := PtrUInt(Count) * SizeOf(PtrUInt);
  if (S.FrameChunk = nil) or (S.FrameUsed + Size > FrameChunkBytes) then
  begin
    Chunk := VirtualAlloc(nil, FrameChunkBytes, MEM_COMMIT or MEM_RESERVE, PAGE_READWRITE);
    if Chunk = nil then
      Exit(nil);
    PPointer(Chunk)^ := S.FrameChunk;
    S.FrameChunk := Chunk;
    S.FrameUsed := SizeOf(Pointer);
  end;
  Result := PPtrUInt(S.FrameChunk + S.FrameUsed);
  Inc(S.FrameUsed, Size);
end;

{ The id of Stack (of hash Hash), added when new; 0 when the table cannot
  grow. }
function Intern(const Stack: TKestrinStack; Hash: LongWord): TKestrinStackId;
var
  Slot, Number: LongWord;
  S: ^TStackShard;
  R: PStackRecord;
  Frames: PPtrUInt;
  I: Integer;
begin
  R := RecordCache[Hash and High(RecordCache)];
  if (R <> nil) and SameStack(R, Hash, Stack) then
    Exit(R^.Id);
  Result := 0;
  S := @StackShards[Hash and High(StackShards)];
  EnterCriticalSection(S^.Lock);
  try
    if S^.IndexCapacity <> 0 then
    begin
      Slot := (Hash shr StackShardBits) and (S^.IndexCapacity - 1);
      while S^.Index^[Slot] <> 0 do
      begin
        Number := S^.Index^[Slot] - 1;
        R := RecordOf(S^, Number);
        if SameStack(R, Hash, Stack) then
        begin
          RecordCache[Hash and High(RecordCache)] := R;
          Exit(R^.Id);
        end;
        Slot := (Slot + 1) and (S^.IndexCapacity - 1);
      end;
    end;
    { New: room for the record, its frames, and the index at most half full. }
    Number := S^.RecordCount;
    if Number shr RecordChunkBits >= MaxRecordChunks then
      Exit;
    if (Number + 1) * 2 > S^.IndexCapacity then
      if not GrowIndex(S^) then
        Exit;
    if S^.Chunks[Number shr RecordChunkBits] = nil then
    begin
      S^.Chunks[Number shr RecordChunkBits] := VirtualAlloc(nil,
        RecordChunkSize * SizeOf(TStackRecord), MEM_COMMIT or MEM_RESERVE, PAGE_READWRITE);
      if S^.Chunks[Number shr RecordChunkBits] = nil then
        Exit;
    end;
    Frames := FrameRoom(S^, Stack.Count);
    if Frames = nil then
      Exit;
    for I := 0 to Stack.Count - 1 do
      Frames[I] := PtrUInt(Stack.Frames[I]);
    Result := ((Number + 1) shl StackShardBits) or (Hash and High(StackShards));
    R := RecordOf(S^, Number);
    R^.Id := Result;
    R^.Hash := Hash;
    R^.Frames := Frames;
    R^.Count := Stack.Count;
    R^.Truncated := Stack.Truncated;
    Inc(S^.RecordCount);
    Slot := (Hash shr StackShardBits) and (S^.IndexCapacity - 1);
    while S^.Index^[Slot] <> 0 do
      Slot := (Slot + 1) and (S^.IndexCapacity - 1);
    S^.Index^[Slot] := Number + 1;
    { The record is complete before another thread can see it. }
    WriteBarrier;
    RecordCache[Hash and High(RecordCache)] := R;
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
  Hash: LongWord;
begin
  Limit := Depth;
  if Limit = 0 then
    Exit(0);
  Hash := Walk(PtrUInt(get_frame), Limit, Stack);
  if Stack.Count = 0 then
    Exit(0);
  Result := Intern(Stack, Hash);
end;

function KestrinGetStack(Id: TKestrinStackId; out Stack: TKestrinStack): Boolean;
var
  S: ^TStackShard;
  R: PStackRecord;
  I: Integer;
begin
  Stack.Count := 0;
  Stack.Truncated := False;
  Result := False;
  if Id shr StackShardBits = 0 then
    Exit;
  S := @StackShards[Id and High(StackShards)];
  EnterCriticalSection(S^.Lock);
  if (Id shr StackShardBits) - 1 < S^.RecordCount then
  begin
    R := RecordOfId(Id);
    Stack.Count := R^.Count;
    Stack.Truncated := R^.Truncated;
    for I := 0 to Stack.Count - 1 do
      Stack.Frames[I] := CodePointer(R^.Frames[I]);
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

{ Each way of allocating that the run-time library offers a program. The
  blocks stay small (a move to the next size classes): a string of 300 or
  100,000 bytes made and given back here left the run-time library's
  manager five times as slow afterwards for a string that the program
  grows a character at a time up to 256 (bench/MemLogBench.pas). }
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
  ReAllocMem(P, 60);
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
  SetLength(S, 60);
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
  SetLength(U, 30);
  U := U + U;
  U := '';
  SetLength(A, 10);
  SetLength(A, 20);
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
  I, C: Integer;
  Chunk: PByte;
begin
  FillChar(RecordCache, SizeOf(RecordCache), 0);
  for I := 0 to High(StackShards) do
    with StackShards[I] do
    begin
      EnterCriticalSection(Lock);
      if Index <> nil then
        VirtualFree(Index, 0, MEM_RELEASE);
      Index := nil;
      IndexCapacity := 0;
      for C := 0 to MaxRecordChunks - 1 do
        if Chunks[C] <> nil then
        begin
          VirtualFree(Chunks[C], 0, MEM_RELEASE);
          Chunks[C] := nil;
        end;
      RecordCount := 0;
      while FrameChunk <> nil do
      begin
        Chunk := FrameChunk;
        FrameChunk := PPointer(Chunk)^;
        VirtualFree(Chunk, 0, MEM_RELEASE);
      end;
      FrameUsed := 0;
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
