{ JsonLeak: real code that forgets one Free. Parses documents with Free
  Pascal's own JSON parser (fcl-json, compiled from Debian's fpc-source
  with the program), frees all but one, and checks the check's groups: one
  group holds every leaked block, at the root TJSONObject, and names the
  procedure and line that forgot. Built twice, with DWARF and with stabs
  line information. Prints "JsonLeak: passed" or a line per failure; the
  exit code is the number of failures. }
program JsonLeak;

{$mode objfpc}{$H+}

uses
  KestrinMemLog, KestrinStacks, SysUtils, Classes, fpjson, jsonparser, TestChecks, OrderJson;

var
  ForgotLine: Integer;

procedure ParseAndFree(const Text: AnsiString);
var
  Data: TJSONData;
begin
  Data := GetJSON(Text);
  try
    Check(Data.FindPath('orders[0].id').AsInteger = 1, 'the first order''s id');
  finally
    Data.Free;
  end;
end;

{ The forgotten Free. }
procedure ParseOnce(const Text: AnsiString);
var
  Data: TJSONData;
begin
  Data := GetJSON(Text); ForgotLine := StrToInt({$I %LINE%});
  Check(Data.FindPath('orders[1].customer.name').AsString = 'Customer 2', 'the second customer');
end;

{ Checks the work once at Depth frames; Named is what the one group's site
  must hold (with the line that forgot in place of %d). }
procedure CheckRound(Depth: Integer; const NamedFormat: AnsiString);
var
  LeakCheck: TKestrinMemCheck;
  Report: TStringList;
  Text: AnsiString;
  I, Leaks, Groups: Integer;
  Group, Named: AnsiString;
begin
  KestrinSetStackDepth(Depth);
  Report := TStringList.Create;
  Text := OrderDocument(40);
  LeakCheck := TKestrinMemCheck.Create;
  try
    LeakCheck.Start;
    ParseAndFree(Text);
    ParseOnce(Text);
    ParseAndFree(Text);
    Check(not LeakCheck.Check(Report), 'the leak is found');
  finally
    LeakCheck.Free;
  end;
  Named := Format(NamedFormat, [ForgotLine]);
  Leaks := 0;
  Groups := 0;
  Group := '';
  for I := 0 to Report.Count - 1 do
    if (Length(Report[I]) > 18) and (Report[I][9] = #9) then
      Inc(Leaks)
    else if Pos(' bytes, ', Report[I]) > 0 then
    begin
      Inc(Groups);
      Group := Report[I];
    end;
  Check(Leaks > 1000, IntToStr(Leaks) + ' leak lines of one document');
  Check(Groups = 1, IntToStr(Groups) + ' groups: one Free was forgotten');
  Check(Pos(Format('%.0n blocks, ', [Leaks + 0.0]), Group) = 1, 'the group holds them all: ' + Group);
  Check(Pos(Format(', 1 TJSONObject and %.0n blocks it holds, allocated at ', [Leaks - 1.0]),
    Group) > 0, 'at the document''s root: ' + Group);
  Check(Pos(Named, Group) > 0, 'at ' + IntToStr(Depth) + ' frames, named at ' + Named + ': ' +
    Group);
  WriteLn(Depth, ' frames: ', Group);
  Report.Free;
end;

begin
  DefaultFormatSettings.ThousandSeparator := ',';
  { The root object is nine calls deep in ParseOnce: GetJSON and the parser
    take eight frames. }
  CheckRound(16, 'PARSEONCE (JsonLeak.pas:%d)');
  CheckRound(KestrinDefaultFrames, 'GETJSON (fpjson.pp:');
  if Failures = 0 then
    WriteLn('JsonLeak: passed');
  Halt(Failures);
end.
