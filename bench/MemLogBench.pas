{ MemLogBench: what KestrinMemLog's memory-manager wrapper costs a Free
  Pascal program. Built twice from this source: PascalMemPlain.exe with the
  plain memory manager, PascalMemLog.exe with KestrinMemLog first in the
  uses clause (KESTRIN_MEMLOG defined). Both run the same work: a mix of
  GetMem, ReAllocMem and FreeMem over 4,096 slots, objects created and
  freed, strings grown a character at a time (the run-time library asks
  MemSize and grows them in place), on one thread and on four; and one
  block moved to and fro between 64 and 300,000 bytes. PascalMemLog.exe
  also writes the log
  of 100,000 live blocks and, as its floor, the same bytes with one
  WriteFile. Prints "name seconds" lines; bench/pascal_bench.sh runs both
  and makes the ratios.
    MemLogBench [OPERATIONS]   (default 4000000) }
program MemLogBench;

{$mode objfpc}{$H+}

uses
{$ifdef KESTRIN_MEMLOG}
  KestrinMemLog,
{$endif}
  Windows, SysUtils, Classes, BenchClock;

type
  TOrder = class
    Id: Integer;
    Amount: Double;
  end;

  TWorker = class(TThread)
  public
    Operations: Integer;
  protected
    procedure Execute; override;
  end;

{ The mix: each step frees, grows or fills one of the slots. }
procedure Churn(Operations: Integer);
var
  Slots: array[0..4095] of Pointer;
  I, J: Integer;
  Seed: LongWord;
begin
  FillChar(Slots, SizeOf(Slots), 0);
  Seed := 12345;
  for I := 1 to Operations do
  begin
    Seed := Seed * 1664525 + 1013904223;
    J := (Seed shr 8) and 4095;
    if Slots[J] = nil then
      Slots[J] := GetMem(8 + (Seed shr 24))
    else if Seed and 3 = 0 then
      ReAllocMem(Slots[J], 8 + ((Seed shr 20) and 511))
    else
    begin
      FreeMem(Slots[J]);
      Slots[J] := nil;
    end;
  end;
  for J := 0 to 4095 do
    FreeMem(Slots[J]);
end;

procedure Objects(Operations: Integer);
var
  I: Integer;
begin
  for I := 1 to Operations do
    TOrder.Create.Free;
end;

{ Strings of up to 256 characters, grown by one character at a time. }
procedure Strings(Operations: Integer);
var
  Text: AnsiString;
  I: Integer;
begin
  Text := '';
  for I := 1 to Operations do
  begin
    if I and 255 = 0 then
      Text := '';
    Text := Text + 'x';
  end;
end;

{ One block moved between a small size and a large one: each step copies
  little, and the manager below takes the large block from Windows. }
procedure Moves(Operations: Integer);
var
  Block: Pointer;
  I: Integer;
begin
  Block := GetMem(64);
  for I := 1 to Operations div 2 do
  begin
    ReAllocMem(Block, 300000);
    ReAllocMem(Block, 64);
  end;
  FreeMem(Block);
end;

procedure TWorker.Execute;
begin
  Churn(Operations);
end;

procedure Report(const Name: string; Started: Double);
begin
  WriteLn(Name, ' ', (Seconds - Started): 0: 4);
end;

procedure Threads(Operations: Integer);
var
  Workers: array[0..3] of TWorker;
  I: Integer;
begin
  for I := 0 to High(Workers) do
  begin
    Workers[I] := TWorker.Create(True);
    Workers[I].Operations := Operations div 4;
  end;
  for I := 0 to High(Workers) do
    Workers[I].Start;
  for I := 0 to High(Workers) do
  begin
    Workers[I].WaitFor;
    Workers[I].Free;
  end;
end;

{$ifdef KESTRIN_MEMLOG}
procedure Logs;
const
  Live = 100000;
var
  Blocks: array of Pointer;
  I: Integer;
  Started: Double;
  Name: string;
  Text: PAnsiChar;
  Size: Int64;
  Stream: TFileStream;
begin
  SetLength(Blocks, Live);
  for I := 0 to Live - 1 do
    Blocks[I] := GetMem(16 + I mod 64);
  Name := GetTempDir + 'memlogbench.log';
  Started := Seconds;
  if KestrinWriteMemLog(Name) <> 0 then
    Halt(2);
  Report('log', Started);
  { The same without the stacks' table (the check's own logs). }
  Started := Seconds;
  if KestrinWriteMemLog(Name, False) <> 0 then
    Halt(2);
  Report('log_no_table', Started);
  { The floor: the same bytes in one write. }
  Stream := TFileStream.Create(Name, fmOpenRead);
  Size := Stream.Size;
  Stream.Free;
  Text := GetMem(Size);
  FillChar(Text^, Size, ' ');
  Started := Seconds;
  Stream := TFileStream.Create(Name, fmCreate);
  Stream.WriteBuffer(Text^, Size);
  Stream.Free;
  Report('log_floor', Started);
  FreeMem(Text);
  DeleteFile(Name);
  for I := 0 to Live - 1 do
    FreeMem(Blocks[I]);
end;
{$endif}

var
  Operations: Integer;
  Started: Double;
begin
  Operations := StrToIntDef(ParamStr(1), 4000000);
  Started := Seconds;
  Churn(Operations);
  Report('churn', Started);
  Started := Seconds;
  Objects(Operations);
  Report('objects', Started);
  Started := Seconds;
  Strings(Operations);
  Report('strings', Started);
  Started := Seconds;
  Moves(Operations div 20);
  Report('moves', Started);
  Started := Seconds;
  Threads(Operations);
  Report('threads', Started);
{$ifdef KESTRIN_MEMLOG}
  Logs;
{$endif}
end.
