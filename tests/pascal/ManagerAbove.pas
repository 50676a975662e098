{ ManagerAbove.pas - a memory manager that PascalHost may put above
  KestrinMemLog's wrapper (it counts the calls and hands each on), and the
  check, when the program ends, of what the wrapper's uninstall left:
  listed before KestrinMemLog, this unit is initialized before it and
  finalized after it.
    - No manager put above: the manager of before KestrinMemLog's
      initialization is the current one again.
    - One put above and left there: it is still the current one, and what
      it hands on still reaches the wrapper's table.
  Uses nothing but the System unit, so that no unit of the kit is
  initialized before it. }
unit ManagerAbove;

{$mode objfpc}{$H+}

interface

type
  TLiveBlock = function(Address: Pointer; out Size: PtrUInt): Boolean;

{ Puts the counting manager above the current one. LiveBlock (the wrapper's
  KestrinLiveBlock, given by the program: this unit may not use the kit)
  tells the check at the end whether a block reached the wrapper. }
procedure InstallAbove(LiveBlock: TLiveBlock);

{ The calls the manager above has handed on. }
function CallsAbove: LongInt;

implementation

var
  Original, Below: TMemoryManager;
  Calls: LongInt = 0;
  Installed: Boolean = False;
  IsLive: TLiveBlock = nil;

function AboveGetMem(Size: PtrUInt): Pointer;
begin
  InterLockedIncrement(Calls);
  Result := Below.GetMem(Size);
end;

function AboveFreeMem(P: Pointer): PtrUInt;
begin
  InterLockedIncrement(Calls);
  Result := Below.FreeMem(P);
end;

function AboveFreeMemSize(P: Pointer; Size: PtrUInt): PtrUInt;
begin
  InterLockedIncrement(Calls);
  Result := Below.FreeMemSize(P, Size);
end;

function AboveAllocMem(Size: PtrUInt): Pointer;
begin
  InterLockedIncrement(Calls);
  Result := Below.AllocMem(Size);
end;

function AboveReAllocMem(var P: Pointer; Size: PtrUInt): Pointer;
begin
  InterLockedIncrement(Calls);
  Result := Below.ReAllocMem(P, Size);
end;

function AboveMemSize(P: Pointer): PtrUInt;
begin
  InterLockedIncrement(Calls);
  Result := Below.MemSize(P);
end;

procedure InstallAbove(LiveBlock: TLiveBlock);
var
  Above: TMemoryManager;
begin
  IsLive := LiveBlock;
  GetMemoryManager(Below);
  Above := Below;
  Above.GetMem := @AboveGetMem;
  Above.FreeMem := @AboveFreeMem;
  Above.FreeMemSize := @AboveFreeMemSize;
  Above.AllocMem := @AboveAllocMem;
  Above.ReAllocMem := @AboveReAllocMem;
  Above.MemSize := @AboveMemSize;
  SetMemoryManager(Above);
  Installed := True;
end;

function CallsAbove: LongInt;
begin
  Result := Calls;
end;

function SameManager(const A, B: TMemoryManager): Boolean;
begin
  Result := (A.GetMem = B.GetMem) and (A.FreeMem = B.FreeMem) and
    (A.FreeMemSize = B.FreeMemSize) and (A.AllocMem = B.AllocMem) and
    (A.ReAllocMem = B.ReAllocMem) and (A.MemSize = B.MemSize);
end;

procedure CheckAtEnd;
var
  Current: TMemoryManager;
  Before: LongInt;
  P: Pointer;
  Size: PtrUInt;
  Reached: Boolean;
begin
  GetMemoryManager(Current);
  if not Installed then
  begin
    if not SameManager(Current, Original) then
    begin
      WriteLn('FAILED: the manager of before the wrapper is not the current one at the end');
      ExitCode := 1;
    end;
    Exit;
  end;
  if (Pointer(Current.GetMem) <> Pointer(@AboveGetMem)) then
  begin
    WriteLn('FAILED: the wrapper''s uninstall replaced the manager put above it');
    ExitCode := 1;
    Exit;
  end;
  Before := Calls;
  P := GetMem(40);
  Reached := IsLive(P, Size) and (Size = 40);
  FreeMem(P);
  if (Calls <> Before + 2) or not Reached then
  begin
    WriteLn('FAILED: after the wrapper''s uninstall a block passes the manager above (',
      Calls - Before, ' calls) but not the wrapper''s table (', Reached, ')');
    ExitCode := 1;
    Exit;
  end;
  SetMemoryManager(Below);
  WriteLn('PascalHost: chain passed');
end;

initialization
  GetMemoryManager(Original);

finalization
  CheckAtEnd;
end.
