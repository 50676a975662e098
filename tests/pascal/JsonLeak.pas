{ JsonLeak: real code that forgets one Free. Parses documents with Free
  Pascal's own JSON parser (fcl-json, compiled from Debian's fpc-source
  with the program), frees all but one, and checks the check's groups: one
  group holds every leaked block, at the root TJSONObject, and names the
  procedure and line that forgot. Then writes the logs of the same work
  itself and has KestrinCompare (beside it) compare them: one of its groups
  by site names that procedure and line too. Built twice, with DWARF and
  with stabs line information. Prints "JsonLeak: passed" or a line per
  failure; the exit code is the number of failures. }
program JsonLeak;

{$mode objfpc}{$H+}

uses
  KestrinMemLog, KestrinStacks, Kestrin, Windows, SysUtils, Classes, fpjson, jsonparser,
  TestChecks, OrderJson;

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

{ The text of a file, '' when it cannot be read. }
function FileText(const FileName: AnsiString): AnsiString;
begin
  Result := '';
  if not FileExists(FileName) then
    Exit;
  with TFileStream.Create(FileName, fmOpenRead or fmShareDenyNone) do
    try
      SetLength(Result, Size);
      if Size > 0 then
        ReadBuffer(Result[1], Size);
    finally
      Free;
    end;
end;

procedure WriteText(const FileName, Text: AnsiString);
begin
  with TFileStream.Create(FileName, fmCreate) do
    try
      if Text <> '' then
        WriteBuffer(Text[1], Length(Text));
    finally
      Free;
    end;
end;

{ The log without its stacks' table (the ids stay). }
function WithoutTable(const Log: AnsiString): AnsiString;
var
  At: Integer;
begin
  At := Pos(#10'Kestrin-stack @', Log);
  if At = 0 then
    Result := Log
  else
    Result := Copy(Log, 1, At);
end;

{ Runs KestrinCompare (beside this program) with Arguments and its output
  into Output; its exit code, or -1 when it cannot be started. }
function RunCompare(const Arguments, Output: AnsiString): Integer;
var
  Command: AnsiString;
  Startup: TStartupInfoA;
  Process: TProcessInformation;
  Code: DWORD;
begin
  Result := -1;
  DeleteFile(Output);
  Command := '"' + ExtractFilePath(ParamStr(0)) + 'KestrinCompare.exe" --output "' + Output +
    '" ' + Arguments;
  FillChar(Startup, SizeOf(Startup), 0);
  Startup.cb := SizeOf(Startup);
  UniqueString(Command);
  if not CreateProcessA(nil, PAnsiChar(Command), nil, nil, False, CREATE_NO_WINDOW, nil, nil,
    Startup, Process) then
    Exit;
  WaitForSingleObject(Process.hProcess, INFINITE);
  if GetExitCodeProcess(Process.hProcess, Code) then
    Result := Code;
  CloseHandle(Process.hThread);
  CloseHandle(Process.hProcess);
end;

{ The lines of a report as far as the library decides them: a leak line's
  first 18 characters (its description reads the block at that moment, and
  the blocks this program freed after the later log hold other bytes by
  the second comparison), every other line whole. }
function DecidedLines(Report: TStrings): AnsiString;
var
  I: Integer;
begin
  Result := '';
  for I := 0 to Report.Count - 1 do
    if (Length(Report[I]) > 18) and (Report[I][9] = #9) then
      Result := Result + Copy(Report[I], 1, 18) + #10
    else
      Result := Result + Report[I] + #10;
end;

{ The report of KestrinCompare's output: its lines up to the summary. }
function ReportPart(const Output: AnsiString): AnsiString;
begin
  Result := Copy(Output, 1, Pos(#10'Summary: ', Output));
end;

{ The logs of the same work, written by this program at 16 frames, and
  KestrinCompare on them: one group's site names the line that forgot; the
  table changes nothing in the library's report, alone or through the
  comparer, paired or whole. }
procedure CompareRound;
var
  Folder, Later, Baseline, LaterPlain, BaselinePlain, Text, Output, Site: AnsiString;
  Report, Plain: TStringList;
  Code: Integer;
begin
  KestrinSetStackDepth(16);
  Folder := GetTempDir + 'JsonLeak-' + IntToStr(GetCurrentProcessId) + '\';
  ForceDirectories(Folder);
  Later := Folder + 'later.log';
  Baseline := Folder + 'baseline.log';
  LaterPlain := Folder + 'later-plain.log';
  BaselinePlain := Folder + 'baseline-plain.log';
  Text := OrderDocument(40);
  Report := TStringList.Create;
  Plain := TStringList.Create;
  Check(KestrinWriteMemLog(Baseline) = 0, 'the baseline is written');
  ParseAndFree(Text);
  ParseOnce(Text);
  ParseAndFree(Text);
  Check(KestrinWriteMemLog(Later) = 0, 'the later log is written');
  Check(Pos(#10'Kestrin-stack @', FileText(Later)) > 0, 'the later log has its table');
  WriteText(LaterPlain, WithoutTable(FileText(Later)));
  WriteText(BaselinePlain, WithoutTable(FileText(Baseline)));

  KestrinAnalyze(Later, Baseline, Report, False);
  KestrinAnalyze(LaterPlain, BaselinePlain, Plain, False);
  Check(Report.Count > 1000, IntToStr(Report.Count) + ' lines of the library''s report');
  Check(DecidedLines(Report) = DecidedLines(Plain), 'the library''s report is the same without the table');

  Code := RunCompare('--summary --top 0 "' + Later + '" "' + Baseline + '"', Folder + 'summary.txt');
  Output := FileText(Folder + 'summary.txt');
  Check(Code = 1, 'KestrinCompare finds the leaks: ' + IntToStr(Code));
  Site := Format(' ' + #$E2#$86#$90 + ' PARSEONCE (JsonLeak.pas:%d)', [ForgotLine]);
  Check(Pos(Site, Output) > 0, 'a group names the line that forgot,' + Site + ': ' +
    Copy(Output, 1, 2000));
  Check(Pos('no recorded stack', Output) = 0, 'every leak has its stack');
  WriteLn('KestrinCompare: ', Copy(Output, 1, Pos(#10, Output)));

  Code := RunCompare('"' + Later + '" "' + Baseline + '"', Folder + 'paired.txt');
  Check(Code = 1, 'paired: ' + IntToStr(Code));
  Code := RunCompare('--whole "' + Later + '" "' + Baseline + '"', Folder + 'whole.txt');
  Check(Code = 1, 'whole: ' + IntToStr(Code));
  Check(FileText(Folder + 'paired.txt') = FileText(Folder + 'whole.txt'),
    'KestrinCompare prints the same paired and whole');
  Code := RunCompare('--whole "' + LaterPlain + '" "' + BaselinePlain + '"', Folder + 'plain.txt');
  Check(Code = 1, 'without the table: ' + IntToStr(Code));
  Check(Pos(#10'Summary: ', FileText(Folder + 'plain.txt')) > 0, 'its report has a summary');
  Check(ReportPart(FileText(Folder + 'whole.txt')) = ReportPart(FileText(Folder + 'plain.txt')),
    'and the same report lines as with the table');
  Check(Pos('allocated at', FileText(Folder + 'plain.txt')) = 0, 'but no sites');

  Report.Free;
  Plain.Free;
  for Text in [Later, Baseline, LaterPlain, BaselinePlain, Folder + 'summary.txt',
    Folder + 'paired.txt', Folder + 'whole.txt', Folder + 'plain.txt'] do
    DeleteFile(Text);
  RemoveDir(Folder);
end;

begin
  DefaultFormatSettings.ThousandSeparator := ',';
  { The root object is nine calls deep in ParseOnce: GetJSON and the parser
    take eight frames. }
  CheckRound(16, 'PARSEONCE (JsonLeak.pas:%d)');
  CheckRound(KestrinDefaultFrames, 'GETJSON (fpjson.pp:');
  CompareRound;
  if Failures = 0 then
    WriteLn('JsonLeak: passed');
  Halt(Failures);
end.
