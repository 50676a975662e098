{ KestrinPascalDemo: a Free Pascal host of Kestrin.dll that leaks on
  purpose, the C demo's report from Pascal. KestrinMemLog (first in the uses
  clause) logs the program's own memory manager; the program starts a check
  (the baseline), does some work that frees most of what it allocates but
  not all (two TOrder objects, a TConnection, two strings, a dynamic array
  and a buffer stay; a settings object of before is given back), checks,
  and prints the report
  as UTF-8 (valid whatever the memory held: KestrinGbkLineToUtf8): each
  leak followed by where it was allocated (procedure, line of this source:
  built with -gl), the leaks by allocation site, by class or type and by
  size, a summary. With --window it then shows the same kind of report in the
  library's window (a second round of the work) and waits until it is
  closed. Exit code 0 when the leaks are found as planted, each at its
  line of this source, 1 when not, 2 on an error. }
program KestrinPascalDemo;

{$mode objfpc}{$H+}
{$codepage utf8}

uses
  KestrinMemLog, Windows, SysUtils, Classes, Kestrin, KestrinLeakReport, KestrinUtf8;

type
  TCustomer = class
    Name: AnsiString;
    Orders: Integer;
  end;

  TOrder = class
    Id: Integer;
    Amount: Double;
    Customer: TCustomer;
  end;

  TConnection = class
    Host: AnsiString;
    Port: Word;
  end;

  TSettings = class
    Title: AnsiString;
  end;

var
  Kept: TList; { what the work forgets to free lives on here }

{ Writes Text and a line end to the standard output, bytes unchanged. }
procedure Say(const Text: RawByteString);
var
  Line: RawByteString;
  Written: DWORD;
begin
  Line := Text + #10;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), Line[1], Length(Line), Written, nil);
end;

const
  { The connection's last reply as the device sent it: bytes of no code
    page ("OK", 0x80, 0xFF, " 200"). }
  ReplyBytes: array[0..8] of Byte = ($4F, $4B, $20, $80, $FF, $20, $32, $30, $30);

{ The work: orders for a customer, a connection with its note, its last
  reply and its response times, a buffer; most of it is freed, not all. }
procedure DoTheWork;
var
  Customer: TCustomer;
  Orders: array[0..3] of TOrder;
  Connection: TConnection;
  Note: AnsiString;
  Reply: RawByteString;
  Timings: array of Integer;
  Buffer: PByte;
  I: Integer;
begin
  Customer := TCustomer.Create;
  Customer.Name := 'Zhang';
  for I := 0 to High(Orders) do
  begin
    Orders[I] := TOrder.Create;
    Orders[I].Id := I + 1;
    Orders[I].Customer := Customer;
  end;
  Connection := TConnection.Create;
  Connection.Port := 8080;
  Note := '未关闭的连接';
  UniqueString(Note);
  SetLength(Reply, Length(ReplyBytes));
  Move(ReplyBytes, Reply[1], Length(ReplyBytes));
  SetLength(Timings, 3);
  Timings[0] := 12;
  Timings[1] := 15;
  Timings[2] := 9;
  Buffer := GetMem(32);
  PLongWord(Buffer)^ := $DEADBEEF;
  for I := 4 to 31 do
    Buffer[I] := I;
  { Orders 1 and 3 are forgotten, and so are the connection, its note,
    reply and times, and the buffer; the customer is freed. }
  Orders[0].Free;
  Orders[2].Free;
  Customer.Free;
  Kept.Add(Orders[1]);
  Kept.Add(Orders[3]);
  Kept.Add(Connection);
  Kept.Add(Pointer(Note));
  Pointer(Note) := nil; { the string's reference goes to Kept }
  Kept.Add(Pointer(Reply));
  Pointer(Reply) := nil;
  Kept.Add(Pointer(Timings));
  Pointer(Timings) := nil;
  Kept.Add(Buffer);
end;

{ Every leak line is followed by its allocation at a line of this source. }
function EachLeakPlaced(Report: TStrings): Boolean;
var
  I: Integer;
begin
  Result := True;
  for I := 0 to Report.Count - 1 do
    if (Length(Report[I]) >= 18) and (Report[I][9] = #9) then
      Result := Result and (I + 1 < Report.Count) and
        (Pos('allocated at DOTHEWORK (KestrinPascalDemo.pas:', Report[I + 1]) > 0);
end;

type
  TGrouping = function(Report, Into: TStrings; Top: Integer): Integer;

{ A header, the groups Grouping makes of the report's leaks, an empty line. }
procedure PrintGroups(const Header: AnsiString; Report: TStrings; Grouping: TGrouping);
var
  Groups: TStringList;
  I: Integer;
begin
  Groups := TStringList.Create;
  try
    if Grouping(Report, Groups, 0) = 0 then
      Exit;
    Say(Header);
    for I := 0 to Groups.Count - 1 do
      Say(KestrinGbkLineToUtf8(Groups[I]));
    Say('');
  finally
    Groups.Free;
  end;
end;

procedure PrintSummary(Report: TStrings);
var
  I, Leaks, Bytes, Left, Code, Size: Integer;
  InLeftovers: Boolean;
begin
  Leaks := 0;
  Bytes := 0;
  Left := 0;
  InLeftovers := False;
  for I := 0 to Report.Count - 1 do
    { The report is GBK whatever the program's code page. }
    if KestrinGbkLineToUtf8(Report[I]) = UTF8String('之前分配的内存：') then
      InLeftovers := True
    else if (Length(Report[I]) >= 18) and (Report[I][9] = #9) then
    begin
      Inc(Leaks);
      Val(Trim(Copy(Report[I], 10, 9)), Size, Code);
      if Code = 0 then
        Inc(Bytes, Size);
    end
    else if InLeftovers and (Length(Report[I]) = 8) then
      Inc(Left);
  Say(Format('Summary: %d leaked blocks, %d bytes; %d address%s left over from the baseline.',
    [Leaks, Bytes, Left, Copy('es', 1, 2 * Ord(Left <> 1))]));
end;

var
  LeakCheck: TKestrinMemCheck;
  Report: TStringList;
  Settings: TSettings;
  Same: Boolean;
  I: Integer;
begin
  Kept := TList.Create;
  Kept.Capacity := 32; { grown now, not during the work }
  Report := TStringList.Create;
  Settings := TSettings.Create;
  Settings.Title := '订单管理';
  LeakCheck := TKestrinMemCheck.Create;
  LeakCheck.Stacks := True; { each leak line followed by its allocation }
  try
    LeakCheck.Start;
    DoTheWork;
    FreeAndNil(Settings); { given back since the baseline }
    Same := LeakCheck.Check(Report);
    Say('Kestrin Pascal demo: the memory manager''s log after the work, against the one before:');
    Say('');
    for I := 0 to Report.Count - 1 do
      Say(KestrinGbkLineToUtf8(Report[I]));
    PrintGroups('Leaks by class or type, largest total first:', Report, @KestrinGroupLeaksByKind);
    PrintGroups('Leaks by size, largest total first:', Report, @KestrinGroupLeaksBySize);
    PrintSummary(Report);
    if Same then
      Say('No leaks.')
    else if not EachLeakPlaced(Report) then
    begin
      Say('Leaks found, but not each where it was allocated.');
      Same := True;
    end
    else
      Say('Leaks found, as planted.');
    if ParamStr(1) = '--window' then
    begin
      Say('Kestrin Pascal demo: the same kind of report in the library''s window (close it to end).');
      LeakCheck.Start;
      DoTheWork;
      LeakCheck.Check(nil);
    end;
  except
    on E: EKestrinError do
    begin
      Say(Format('Kestrin Pascal demo: %s (%s, %d)', [KestrinGbkLineToUtf8(E.Message), E.ErrorClass, E.ErrorCode]));
      Halt(2);
    end;
    on E: Exception do
    begin
      Say('Kestrin Pascal demo: ' + E.ClassName + ': ' + KestrinGbkLineToUtf8(E.Message));
      Halt(2);
    end;
  end;
  LeakCheck.Free;
  if Same then
    Halt(1);
end.
