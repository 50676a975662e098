{ KestrinLeakReport.pas - a leak report read by where its blocks were
  allocated: the leak lines grouped by what the block is (its class, a
  string, bytes) and its allocation site, largest total first; each leak
  line followed by its stack; and the report at the end of a program as
  its users know it (a summary by class and site, the whole report in a
  file beside the program, an exit code for test runs).

  Every leak line is looked up by its address in KestrinMemLog's table:
  the block must still be live (a check's report is read before its blocks
  are freed). Texts are GBK, as the library's report. }
unit KestrinLeakReport;

{$mode objfpc}{$H+}
{$Q-}{$R-}

interface

uses
  Windows, SysUtils, Classes;

{ Adds to Into one line per group of Report's leak lines with the same
  kind and allocation site, largest total first, at most Top groups (0:
  all; the rest summed up in one line):
    "12 blocks, 1,032 bytes, TJSONObject, allocated at ParseOnce
     (JsonWork.pas:46) ← GetJSON (fpjson.pp:1115) ← ..."
  Blocks without a recorded stack say so. Returns the number of groups. }
function KestrinGroupLeaks(Report, Into: TStrings; Top: Integer = 0): Integer;

{ Inserts after each leak line of Report a line "    allocated at ..." with
  its block's stack. }
procedure KestrinAddLeakStacks(Report: TStrings);

{ The stack of the allocation of the live block at Address from its site
  on ("A (f.pas:1) ← B ..."), or why there is none. }
function KestrinAllocationText(Address: Pointer): AnsiString;

{ The leak lines of Report and their bytes. }
procedure KestrinCountLeaks(Report: TStrings; out Blocks: Integer; out Bytes: Int64);

{ The end of a program whose check (Report, made with stacks and groups)
  found leaks: the summary (blocks, bytes, the Top largest groups, the
  file's name) in a message box in a program with windows, on standard
  error in a console program, and to the debugger output in both; the
  whole report in FileName (UTF-8). Returns the summary. }
function KestrinShowShutdownReport(Report: TStrings; const FileName: AnsiString;
  Top: Integer = 10): AnsiString;

{ The file beside the program for its report at the end: the program's
  name with ".leaks.txt" in place of ".exe". }
function KestrinShutdownReportFile: AnsiString;

implementation

uses
  KestrinStacks, KestrinSites, KestrinMemLog;

const
  MarkObject = #$A3#$C3;     { Ｃ }
  MarkString = #$A3#$D3;     { Ｓ }
  MarkNearString = #$A3#$F3; { ｓ }
  MarkBytes = #$A3#$C2;      { Ｂ }
  MarkUnreadable = #$A3#$D8; { Ｘ }
  LeakLinePrefix = 18;
  NoStack = 'no stack recorded (allocated before KestrinMemLog recorded stacks, or with none)';
  NotLive = 'no longer live, its stack unknown';

{ A leak line: eight hex digits, a tab, the nine bytes. }
function ParseLeak(const Line: AnsiString; out Address: PtrUInt; out Size: Int64): Boolean;
var
  I, Code: Integer;
  Digit: Byte;
begin
  Result := False;
  Address := 0;
  Size := 0;
  if (Length(Line) < LeakLinePrefix) or (Line[9] <> #9) then
    Exit;
  for I := 1 to 8 do
  begin
    case Line[I] of
      '0'..'9': Digit := Ord(Line[I]) - Ord('0');
      'A'..'F': Digit := Ord(Line[I]) - Ord('A') + 10;
      'a'..'f': Digit := Ord(Line[I]) - Ord('a') + 10;
    else
      Exit;
    end;
    Address := Address shl 4 or Digit;
  end;
  Val(Trim(Copy(Line, 10, 9)), Size, Code);
  Result := Code = 0;
end;

{ What the block is, from its description: the class name, "string",
  "bytes", "unreadable". }
function KindOf(const Line: AnsiString): AnsiString;
var
  Mark: AnsiString;
begin
  Mark := Copy(Line, LeakLinePrefix + 1, 2);
  if Mark = MarkObject then
    Result := Copy(Line, LeakLinePrefix + 4, MaxInt)
  else if Mark = MarkString then
    Result := 'string'
  else if (Mark = MarkBytes) or (Mark = MarkNearString) then
    Result := 'bytes'
  else if Mark = MarkUnreadable then
    Result := 'unreadable'
  else
    Result := Mark;
end;

function KestrinAllocationText(Address: Pointer): AnsiString;
var
  Id: TKestrinStackId;
  Stack: TKestrinStack;
begin
  if not KestrinBlockStack(Address, Id) then
    Result := NotLive
  else if not KestrinGetStack(Id, Stack) then
    Result := NoStack
  else
    Result := 'allocated at ' + KestrinStackText(Stack);
end;

{ 1,032 }
function Thousands(N: Int64): AnsiString;
var
  I: Integer;
begin
  Result := IntToStr(N);
  I := Length(Result) - 3;
  while I > 0 do
  begin
    if (I = 1) and (Result[1] = '-') then
      Break;
    Insert(',', Result, I + 1);
    Dec(I, 3);
  end;
end;

function Blocks(N: Int64): AnsiString;
begin
  if N = 1 then
    Result := '1 block'
  else
    Result := Thousands(N) + ' blocks';
end;

type
  TGroup = class
    Kind, Site: AnsiString;
    Count: Integer;
    Bytes: Int64;
  end;

function Larger(A, B: Pointer): Integer;
begin
  if TGroup(A).Bytes <> TGroup(B).Bytes then
    Exit(Ord(TGroup(A).Bytes < TGroup(B).Bytes) * 2 - 1);
  if TGroup(A).Count <> TGroup(B).Count then
    Exit(Ord(TGroup(A).Count < TGroup(B).Count) * 2 - 1);
  Result := CompareStr(TGroup(A).Kind + #1 + TGroup(A).Site, TGroup(B).Kind + #1 + TGroup(B).Site);
end;

function KestrinGroupLeaks(Report, Into: TStrings; Top: Integer): Integer;
var
  Keys: TStringList;
  Groups: TList;
  Group: TGroup;
  I, At, RestCount: Integer;
  Address: PtrUInt;
  Size, RestBytes: Int64;
  Kind, Site: AnsiString;
begin
  Keys := TStringList.Create;
  Groups := TList.Create;
  try
    Keys.Sorted := True;
    Keys.CaseSensitive := True;
    for I := 0 to Report.Count - 1 do
      if ParseLeak(Report[I], Address, Size) then
      begin
        Kind := KindOf(Report[I]);
        Site := KestrinAllocationText(Pointer(Address));
        if Keys.Find(Kind + #1 + Site, At) then
          Group := TGroup(Keys.Objects[At])
        else
        begin
          Group := TGroup.Create;
          Group.Kind := Kind;
          Group.Site := Site;
          Keys.AddObject(Kind + #1 + Site, Group);
          Groups.Add(Group);
        end;
        Inc(Group.Count);
        Inc(Group.Bytes, Size);
      end;
    Groups.Sort(@Larger);
    Result := Groups.Count;
    RestCount := 0;
    RestBytes := 0;
    for I := 0 to Groups.Count - 1 do
    begin
      Group := TGroup(Groups[I]);
      if (Top > 0) and (I >= Top) then
      begin
        Inc(RestCount, Group.Count);
        Inc(RestBytes, Group.Bytes);
      end
      else
        Into.Add(Format('%s, %s bytes, %s, %s', [Blocks(Group.Count), Thousands(Group.Bytes),
          Group.Kind, Group.Site]));
    end;
    if RestCount > 0 then
      Into.Add(Format('and %s, %s bytes, at %d more sites', [Blocks(RestCount),
        Thousands(RestBytes), Groups.Count - Top]));
  finally
    for I := 0 to Groups.Count - 1 do
      TObject(Groups[I]).Free;
    Groups.Free;
    Keys.Free;
  end;
end;

procedure KestrinAddLeakStacks(Report: TStrings);
var
  I: Integer;
  Address: PtrUInt;
  Size: Int64;
begin
  Report.BeginUpdate;
  try
    I := 0;
    while I < Report.Count do
    begin
      if ParseLeak(Report[I], Address, Size) then
      begin
        Report.Insert(I + 1, '    ' + KestrinAllocationText(Pointer(Address)));
        Inc(I);
      end;
      Inc(I);
    end;
  finally
    Report.EndUpdate;
  end;
end;

procedure KestrinCountLeaks(Report: TStrings; out Blocks: Integer; out Bytes: Int64);
var
  I: Integer;
  Address: PtrUInt;
  Size: Int64;
begin
  Blocks := 0;
  Bytes := 0;
  for I := 0 to Report.Count - 1 do
    if ParseLeak(Report[I], Address, Size) then
    begin
      Inc(Blocks);
      Inc(Bytes, Size);
    end;
end;

{ --- the report at the end ----------------------------------------------- }

function Wide(const Gbk: AnsiString): UnicodeString;
var
  N: Integer;
begin
  Result := '';
  if Gbk = '' then
    Exit;
  N := MultiByteToWideChar(936, 0, PAnsiChar(Gbk), Length(Gbk), nil, 0);
  SetLength(Result, N);
  if N > 0 then
    MultiByteToWideChar(936, 0, PAnsiChar(Gbk), Length(Gbk), PWideChar(Result), N);
end;

function Utf8(const Text: UnicodeString): RawByteString;
var
  N: Integer;
begin
  Result := '';
  if Text = '' then
    Exit;
  N := WideCharToMultiByte(CP_UTF8, 0, PWideChar(Text), Length(Text), nil, 0, nil, nil);
  SetLength(Result, N);
  if N > 0 then
    WideCharToMultiByte(CP_UTF8, 0, PWideChar(Text), Length(Text), PAnsiChar(Result), N, nil, nil);
end;

{ Text on standard error: as characters on a console, UTF-8 bytes into a
  pipe or file. }
procedure WriteStdErr(const Text: UnicodeString);
var
  Handle: THandle;
  Mode, Written: DWORD;
  Bytes: RawByteString;
begin
  Handle := GetStdHandle(STD_ERROR_HANDLE);
  if (Handle = 0) or (Handle = INVALID_HANDLE_VALUE) or (Text = '') then
    Exit;
  if GetConsoleMode(Handle, Mode) then
    WriteConsoleW(Handle, PWideChar(Text), Length(Text), Written, nil)
  else
  begin
    Bytes := Utf8(Text);
    WriteFile(Handle, Bytes[1], Length(Bytes), Written, nil);
  end;
end;

function KestrinShutdownReportFile: AnsiString;
var
  Buffer: array[0..MAX_PATH] of AnsiChar;
  N: DWORD;
begin
  N := GetModuleFileNameA(0, Buffer, SizeOf(Buffer));
  SetString(Result, Buffer, N);
  Result := ChangeFileExt(Result, '.leaks.txt');
end;

{ Writes Report into FileName as UTF-8; '' or the error's text. }
function SaveReport(Report: TStrings; const FileName: AnsiString): AnsiString;
var
  Stream: TFileStream;
  Bytes: RawByteString;
begin
  Result := '';
  try
    Bytes := Utf8(Wide(Report.Text));
    Stream := TFileStream.Create(FileName, fmCreate);
    try
      if Bytes <> '' then
        Stream.WriteBuffer(Bytes[1], Length(Bytes));
    finally
      Stream.Free;
    end;
  except
    on E: Exception do
      Result := E.Message;
  end;
end;

function KestrinShowShutdownReport(Report: TStrings; const FileName: AnsiString;
  Top: Integer): AnsiString;
var
  Summary: TStringList;
  Count: Integer;
  Bytes: Int64;
  Saved: AnsiString;
  Text: UnicodeString;
begin
  Summary := TStringList.Create;
  try
    KestrinCountLeaks(Report, Count, Bytes);
    Summary.Add(Format('Kestrin: %s, %s bytes, never freed; by class and allocation site:',
      [Blocks(Count), Thousands(Bytes)]));
    KestrinGroupLeaks(Report, Summary, Top);
    Saved := SaveReport(Report, FileName);
    if Saved = '' then
      Summary.Add('The whole report, with each block''s stack: ' + FileName)
    else
      Summary.Add('The whole report could not be written to ' + FileName + ': ' + Saved);
    Result := Summary.Text;
  finally
    Summary.Free;
  end;
  Text := Wide(Result);
  OutputDebugStringW(PWideChar(Text));
  if IsConsole then
    WriteStdErr(Text)
  else
    MessageBoxW(0, PWideChar(Text), 'Kestrin: memory leaks', MB_OK or MB_ICONWARNING or
      MB_TASKMODAL);
end;

end.
