{ JsonBench: Free Pascal's own JSON parser (fcl-json) at work, to measure
  what recording allocation stacks costs a real program. Built three ways
  from this source: PascalJsonPlain.exe with the plain memory manager,
  PascalJsonLog.exe with KestrinMemLog first in the uses clause
  (KESTRIN_MEMLOG defined), PascalJsonHeaptrc.exe with the run-time
  library's heap tracer (-gh); all three with line information (-gl).
  The work: a document of orders parsed, walked and freed, ROUNDS times.
  Prints "json seconds".
    JsonBench [ROUNDS [DEPTH]]   (defaults 300, 8; DEPTH: KestrinMemLog's
                                  frames, 0 for none) }
program JsonBench;

{$mode objfpc}{$H+}

uses
{$ifdef KESTRIN_MEMLOG}
  KestrinMemLog, KestrinStacks,
{$endif}
  SysUtils, Classes, fpjson, jsonparser, BenchClock, OrderJson;

{ Parses Text, sums what it finds, frees it. }
function ParseOnce(const Text: AnsiString): Double;
var
  Data: TJSONData;
  Orders: TJSONArray;
  I: Integer;
begin
  Result := 0;
  Data := GetJSON(Text);
  try
    Orders := TJSONArray(Data.FindPath('orders'));
    for I := 0 to Orders.Count - 1 do
      Result := Result + Orders.Objects[I].Arrays['lines'].Objects[0].Floats['price'] *
        Orders.Objects[I].Arrays['lines'].Objects[0].Integers['qty'] +
        Length(Orders.Objects[I].Objects['customer'].Strings['name']);
  finally
    Data.Free;
  end;
end;

var
  Rounds, I: Integer;
  Text: AnsiString;
  Start, Total: Double;
begin
  Rounds := StrToIntDef(ParamStr(1), 300);
{$ifdef KESTRIN_MEMLOG}
  KestrinSetStackDepth(StrToIntDef(ParamStr(2), KestrinDefaultFrames));
{$endif}
  Text := OrderDocument(200);
  Total := 0;
  Start := Seconds;
  for I := 1 to Rounds do
    Total := Total + ParseOnce(Text);
  WriteLn(Format('json %.4f', [Seconds - Start]));
  if Total < 0 then
    WriteLn('never');
end.
