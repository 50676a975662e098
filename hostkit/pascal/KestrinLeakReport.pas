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

{ Adds to Into one line per group of Report's leaks, largest total first,
  at most Top groups (0: all; the rest summed up in one line). A leaked
  block that another leaked block refers to (a word of it holds its
  address, or that of its elements or characters) is counted with that
  one (leaks that only refer to each other are counted with the one that
  most of them refer to, an owner its parts point back to): a group is the
  leaks whose roots have the same kind and allocation site, with all they
  hold:
    "12 blocks, 1,032 bytes, TOrder, allocated at DoTheWork (Work.pas:46)
     ← Main (Work.pas:80) ← ..."
    "1,104 blocks, 41,230 bytes, 1 TJSONObject and 1,103 blocks it holds,
     allocated at ..."
  Blocks without a recorded stack say so. Returns the number of groups. }
function KestrinGroupLeaks(Report, Into: TStrings; Top: Integer = 0): Integer;

{ Adds to Into one line per group of Report's leaks by what they are, each
  leak counted by itself, as the console printer groups them: the objects
  of one class, or the blocks of one other kind (string, dynamic array,
  bytes) and one size; count and bytes, the largest total first (then the
  most blocks), at most Top groups (0: all; the rest summed up in one
  line "and 4 blocks, 64 bytes, in 3 more groups"):
    "2 blocks, 48 bytes, TOrder"
    "3 blocks, 96 bytes, bytes of size 32"
  Reads only the report's lines. Returns the number of groups. }
function KestrinGroupLeaksByKind(Report, Into: TStrings; Top: Integer = 0): Integer;

{ The same by size alone: "5 blocks, 80 bytes, size 16". }
function KestrinGroupLeaksBySize(Report, Into: TStrings; Top: Integer = 0): Integer;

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
  whole report in FileName (UTF-8, by KestrinGbkToUtf8's rule). Returns
  the summary. }
function KestrinShowShutdownReport(Report: TStrings; const FileName: AnsiString;
  Top: Integer = 10): AnsiString;

{ Writes Report into FileName as UTF-8 (KestrinGbkToUtf8), replacing what
  was there; returns 0 or the Win32 error, and leaves no file on an
  error. }
function KestrinSaveReport(Report: TStrings; const FileName: AnsiString): DWORD;

{ The file beside the program for its report at the end: the program's
  name with ".leaks.txt" in place of ".exe". }
function KestrinShutdownReportFile: AnsiString;

implementation

uses
  Kestrin, KestrinStacks, KestrinSites, KestrinMemLog, KestrinUtf8;

const
  MarkObject = #$A3#$C3;     { Ｃ }
  MarkString = #$A3#$D3;     { Ｓ }
  MarkNearString = #$A3#$F3; { ｓ }
  MarkBytes = #$A3#$C2;      { Ｂ }
  MarkUnreadable = #$A3#$D8; { Ｘ }
  MarkArray = #$A3#$C1;      { Ａ: KestrinNames' dynamic array }
  LeakLinePrefix = 18; { address, tab, the log's nine bytes }
  NoStack = 'no stack recorded (allocated before KestrinMemLog recorded stacks, or with none)';
  NotLive = 'no longer live, its stack unknown';

{ A leak line: eight hex digits, a tab, the nine bytes. }
function ParseLeak(const Line: AnsiString; out Address: PtrUInt; out Size: Int64): Boolean;
var
  Code: Integer;
begin
  Size := 0;
  Result := KestrinLeakLineAddress(Line, Address);
  if Result then
  begin
    Val(Trim(Copy(Line, 10, 9)), Size, Code);
    Result := Code = 0;
  end;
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
  else if Mark = MarkArray then
    Result := 'dynamic array'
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
  { Blocks counted together: Kind is what they are, Site where they were
    allocated ('' for groups without a site); Roots of Count blocks are
    counted for themselves, the others as held by those. }
  TGroup = class
    Kind, Site: AnsiString;
    Roots, Count: Integer;
    Bytes: Int64;
  end;

  { The groups, found by kind and site, freed with the table. }
  TGroupTable = class
  private
    FKeys: TStringList;
    FGroups: TList;
  public
    constructor Create;
    destructor Destroy; override;
    function Get(const Kind, Site: AnsiString): TGroup;
    property Groups: TList read FGroups;
  end;

  { A leak line's block. Owner: the leak whose tree it is counted in (its
    root's index), -1 before that is known. }
  TLeak = record
    Address: PtrUInt;
    Size: Int64;
    Line: Integer;
    Held: Boolean;
    HeldBy: Integer; { words of other leaks that refer to it }
    Owner: Integer;
  end;
  TLeaks = array of TLeak;
  TIndexes = array of Integer;

function Larger(A, B: Pointer): Integer;
begin
  if TGroup(A).Bytes <> TGroup(B).Bytes then
    Exit(Ord(TGroup(A).Bytes < TGroup(B).Bytes) * 2 - 1);
  if TGroup(A).Count <> TGroup(B).Count then
    Exit(Ord(TGroup(A).Count < TGroup(B).Count) * 2 - 1);
  Result := CompareStr(TGroup(A).Kind + #1 + TGroup(A).Site, TGroup(B).Kind + #1 + TGroup(B).Site);
end;

constructor TGroupTable.Create;
begin
  inherited Create;
  FKeys := TStringList.Create;
  FKeys.Sorted := True;
  FKeys.CaseSensitive := True;
  FGroups := TList.Create;
end;

destructor TGroupTable.Destroy;
var
  I: Integer;
begin
  if FGroups <> nil then
    for I := 0 to FGroups.Count - 1 do
      TObject(FGroups[I]).Free;
  FGroups.Free;
  FKeys.Free;
  inherited Destroy;
end;

function TGroupTable.Get(const Kind, Site: AnsiString): TGroup;
var
  At: Integer;
begin
  if FKeys.Find(Kind + #1 + Site, At) then
    Exit(TGroup(FKeys.Objects[At]));
  Result := TGroup.Create;
  Result.Kind := Kind;
  Result.Site := Site;
  FGroups.Add(Result);
  FKeys.AddObject(Kind + #1 + Site, Result);
end;

{ The groups' lines into Into, the largest total first, at most Top (0:
  all), the rest summed up in one line that ends in Rest (a format with
  the number of groups left out: "at %d more sites"). Returns the number
  of groups. }
function AddGroupLines(Table: TGroupTable; Into: TStrings; Top: Integer;
  const Rest: AnsiString): Integer;
var
  Group: TGroup;
  I, RestCount: Integer;
  RestBytes: Int64;
  Held: AnsiString;
begin
  Table.Groups.Sort(@Larger);
  Result := Table.Groups.Count;
  RestCount := 0;
  RestBytes := 0;
  for I := 0 to Table.Groups.Count - 1 do
  begin
    Group := TGroup(Table.Groups[I]);
    if (Top > 0) and (I >= Top) then
    begin
      Inc(RestCount, Group.Count);
      Inc(RestBytes, Group.Bytes);
      Continue;
    end;
    if Group.Count = Group.Roots then
      Held := Group.Kind
    else
      Held := Format('%d %s and %s it holds', [Group.Roots, Group.Kind,
        Blocks(Group.Count - Group.Roots)]);
    if Group.Site <> '' then
      Held := Held + ', ' + Group.Site;
    Into.Add(Format('%s, %s bytes, %s', [Blocks(Group.Count), Thousands(Group.Bytes), Held]));
  end;
  if RestCount > 0 then
    Into.Add(Format('and %s, %s bytes, ', [Blocks(RestCount), Thousands(RestBytes)]) +
      Format(Rest, [Table.Groups.Count - Top]));
end;

{ Groups Report's leaks each by itself, by what Key makes of its line and
  size. }
type
  TLeakKey = function(const Line: AnsiString; Size: Int64): AnsiString;

function GroupEach(Report, Into: TStrings; Top: Integer; Key: TLeakKey): Integer;
var
  Table: TGroupTable;
  Group: TGroup;
  I: Integer;
  Address: PtrUInt;
  Size: Int64;
begin
  Table := TGroupTable.Create;
  try
    for I := 0 to Report.Count - 1 do
      if ParseLeak(Report[I], Address, Size) then
      begin
        Group := Table.Get(Key(Report[I], Size), '');
        Inc(Group.Roots);
        Inc(Group.Count);
        Inc(Group.Bytes, Size);
      end;
    Result := AddGroupLines(Table, Into, Top, 'in %d more groups');
  finally
    Table.Free;
  end;
end;

{ An object by its class, anything else by its kind and size. }
function KindKey(const Line: AnsiString; Size: Int64): AnsiString;
begin
  Result := KindOf(Line);
  if Copy(Line, LeakLinePrefix + 1, 2) <> MarkObject then
    Result := Format('%s of size %d', [Result, Size]);
end;

function SizeKey(const Line: AnsiString; Size: Int64): AnsiString;
begin
  Result := Format('size %d', [Size]);
end;

function KestrinGroupLeaksByKind(Report, Into: TStrings; Top: Integer): Integer;
begin
  Result := GroupEach(Report, Into, Top, @KindKey);
end;

function KestrinGroupLeaksBySize(Report, Into: TStrings; Top: Integer): Integer;
begin
  Result := GroupEach(Report, Into, Top, @SizeKey);
end;

{ The leaks sorted by address, for FindLeak. }
procedure SortByAddress(const Leaks: TLeaks; var Order: array of Integer);
  procedure Sort(L, R: Integer);
  var
    I, J, T: Integer;
    Pivot: PtrUInt;
  begin
    repeat
      I := L;
      J := R;
      Pivot := Leaks[Order[(L + R) div 2]].Address;
      repeat
        while Leaks[Order[I]].Address < Pivot do
          Inc(I);
        while Leaks[Order[J]].Address > Pivot do
          Dec(J);
        if I <= J then
        begin
          T := Order[I];
          Order[I] := Order[J];
          Order[J] := T;
          Inc(I);
          Dec(J);
        end;
      until I > J;
      if L < J then
        Sort(L, J);
      L := I;
    until I >= R;
  end;
var
  I: Integer;
begin
  for I := 0 to High(Order) do
    Order[I] := I;
  if Length(Order) > 1 then
    Sort(0, High(Order));
end;

{ The leak whose block begins at Address, or -1. }
function FindLeak(const Leaks: TLeaks; const Order: array of Integer; Address: PtrUInt): Integer;
var
  L, R, M: Integer;
begin
  L := 0;
  R := High(Order);
  while L <= R do
  begin
    M := (L + R) div 2;
    if Leaks[Order[M]].Address = Address then
      Exit(Order[M]);
    if Leaks[Order[M]].Address < Address then
      L := M + 1
    else
      R := M - 1;
  end;
  Result := -1;
end;

const
  { Where a reference to a block points into it: its start (objects,
    records, buffers), a dynamic array's elements, a string's characters. }
  ReferenceOffsets: array[0..2] of PtrUInt = (0, 8, 12);

{ The leaks that the block of leak Index refers to, by a word of its
  content: each is held (not a root). Buffer holds at least Size bytes. }
procedure FindHeld(var Leaks: TLeaks; const Order: array of Integer; Index: Integer;
  Buffer: PPtrUInt; var Children: array of Integer; out ChildCount: Integer);
var
  Words, W, K, Found: Integer;
  Value: PtrUInt;
begin
  ChildCount := 0;
  Words := KestrinCopyLiveBlock(Pointer(Leaks[Index].Address), Buffer, Leaks[Index].Size) div
    SizeOf(PtrUInt);
  for W := 0 to Words - 1 do
  begin
    Value := Buffer[W];
    for K := 0 to High(ReferenceOffsets) do
    begin
      Found := FindLeak(Leaks, Order, Value - ReferenceOffsets[K]);
      if (Found >= 0) and (Found <> Index) then
      begin
        if ChildCount <= High(Children) then
        begin
          Children[ChildCount] := Found;
          Inc(ChildCount);
        end;
        Leaks[Found].Held := True;
        Break;
      end;
    end;
  end;
end;

{ Leaks[Root] and every leak it holds, directly or through others, not
  counted in another tree before, get Root as Owner. }
procedure Gather(var Leaks: TLeaks; const Order: array of Integer; Root: Integer;
  Buffer: PPtrUInt; var Queue, Children: array of Integer);
var
  Head, Tail, C, ChildCount: Integer;
begin
  Leaks[Root].Owner := Root;
  Queue[0] := Root;
  Head := 0;
  Tail := 1;
  while Head < Tail do
  begin
    FindHeld(Leaks, Order, Queue[Head], Buffer, Children, ChildCount);
    Inc(Head);
    for C := 0 to ChildCount - 1 do
      if Leaks[Children[C]].Owner < 0 then
      begin
        Leaks[Children[C]].Owner := Root;
        Queue[Tail] := Children[C];
        Inc(Tail);
      end;
  end;
end;

{ The leaks of no tree yet, those that more words of other leaks refer to
  first, in the report's order among equals (a counting sort: stable, and
  linear however many there are). }
function UnownedByHolders(const Leaks: TLeaks; N: Integer): TIndexes;
const
  Most = 1023; { more holders than this count as this many }
var
  Starts: array[0..Most + 1] of Integer;
  I, K, Count: Integer;

  function Bucket(const Leak: TLeak): Integer;
  begin
    if Leak.HeldBy >= Most then
      Result := 0
    else
      Result := Most - Leak.HeldBy;
  end;

begin
  FillChar(Starts, SizeOf(Starts), 0);
  Count := 0;
  for I := 0 to N - 1 do
    if Leaks[I].Owner < 0 then
    begin
      Inc(Starts[Bucket(Leaks[I]) + 1]);
      Inc(Count);
    end;
  for K := 1 to Most + 1 do
    Inc(Starts[K], Starts[K - 1]);
  Result := nil;
  SetLength(Result, Count);
  for I := 0 to N - 1 do
    if Leaks[I].Owner < 0 then
    begin
      K := Bucket(Leaks[I]);
      Result[Starts[K]] := I;
      Inc(Starts[K]);
    end;
end;

function KestrinGroupLeaks(Report, Into: TStrings; Top: Integer): Integer;
var
  Leaks: TLeaks;
  Order, Queue, Children: array of Integer;
  RootGroups: array of TGroup; { by leak: the group of a root }
  Buffer: PPtrUInt;
  Table: TGroupTable;
  Group: TGroup;
  Unowned: TIndexes;
  I, C, N, ChildCount: Integer;
  Address: PtrUInt;
  Size, Largest: Int64;
begin
  { The leaks, and which of them another one refers to. }
  SetLength(Leaks, Report.Count);
  N := 0;
  Largest := 0;
  for I := 0 to Report.Count - 1 do
    if ParseLeak(Report[I], Address, Size) then
    begin
      Leaks[N].Address := Address;
      Leaks[N].Size := Size;
      Leaks[N].Line := I;
      Leaks[N].Held := False;
      Leaks[N].HeldBy := 0;
      Leaks[N].Owner := -1;
      if Size > Largest then
        Largest := Size;
      Inc(N);
    end;
  SetLength(Leaks, N);
  SetLength(Order, N);
  SetLength(Queue, N);
  SetLength(Children, 4096);
  SortByAddress(Leaks, Order);
  Buffer := GetMem(Largest + SizeOf(PtrUInt));
  Table := TGroupTable.Create;
  try
    for I := 0 to N - 1 do
    begin
      FindHeld(Leaks, Order, I, Buffer, Children, ChildCount);
      for C := 0 to ChildCount - 1 do
        Inc(Leaks[Children[C]].HeldBy);
    end;
    { Each tree counted at its root: a leak no other leak refers to, or,
      for leaks that only refer to each other, the one most of them refer
      to (whatever order their addresses put them in). }
    for I := 0 to N - 1 do
      if not Leaks[I].Held then
        Gather(Leaks, Order, I, Buffer, Queue, Children);
    Unowned := UnownedByHolders(Leaks, N);
    for I := 0 to High(Unowned) do
      if Leaks[Unowned[I]].Owner < 0 then
        Gather(Leaks, Order, Unowned[I], Buffer, Queue, Children);

    { The trees grouped by their roots' kind and site. }
    SetLength(RootGroups, N);
    for I := 0 to N - 1 do
      if Leaks[I].Owner = I then
      begin
        Group := Table.Get(KindOf(Report[Leaks[I].Line]),
          KestrinAllocationText(Pointer(Leaks[I].Address)));
        Inc(Group.Roots);
        RootGroups[I] := Group;
      end;
    for I := 0 to N - 1 do
    begin
      Group := RootGroups[Leaks[I].Owner];
      Inc(Group.Count);
      Inc(Group.Bytes, Leaks[I].Size);
    end;
    Result := AddGroupLines(Table, Into, Top, 'at %d more sites');
  finally
    FreeMem(Buffer);
    Table.Free;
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

function KestrinSaveReport(Report: TStrings; const FileName: AnsiString): DWORD;
var
  Bytes: RawByteString;
  Handle: THandle;
  Written: DWORD;
begin
  Bytes := KestrinGbkToUtf8(Report.Text);
  Handle := CreateFileA(PAnsiChar(FileName), GENERIC_WRITE, 0, nil, CREATE_ALWAYS,
    FILE_ATTRIBUTE_NORMAL, 0);
  if Handle = INVALID_HANDLE_VALUE then
    Exit(GetLastError);
  Result := ERROR_SUCCESS;
  if (Bytes <> '') and not WriteFile(Handle, Bytes[1], Length(Bytes), Written, nil) then
    Result := GetLastError
  else if (Bytes <> '') and (Written <> DWORD(Length(Bytes))) then
    Result := ERROR_DISK_FULL;
  if not CloseHandle(Handle) and (Result = ERROR_SUCCESS) then
    Result := GetLastError;
  if Result <> ERROR_SUCCESS then
    DeleteFileA(PAnsiChar(FileName));
end;

function KestrinShowShutdownReport(Report: TStrings; const FileName: AnsiString;
  Top: Integer): AnsiString;
var
  Summary: TStringList;
  Count: Integer;
  Bytes: Int64;
  Saved: DWORD;
  Text: UnicodeString;
begin
  Summary := TStringList.Create;
  try
    KestrinCountLeaks(Report, Count, Bytes);
    Summary.Add(Format('Kestrin: %s, %s bytes, never freed; by class and allocation site:',
      [Blocks(Count), Thousands(Bytes)]));
    KestrinGroupLeaks(Report, Summary, Top);
    Saved := KestrinSaveReport(Report, FileName);
    if Saved = ERROR_SUCCESS then
      Summary.Add('The whole report, with each block''s stack: ' + FileName)
    else
      Summary.Add('The whole report could not be written to ' + FileName + ': ' +
        SysErrorMessage(Saved));
    Result := Summary.Text;
  finally
    Summary.Free;
  end;
  Text := KestrinGbkToWide(Result);
  OutputDebugStringW(PWideChar(Text));
  if IsConsole then
    WriteStdErr(Text)
  else
    MessageBoxW(0, PWideChar(Text), 'Kestrin: memory leaks', MB_OK or MB_ICONWARNING or
      MB_TASKMODAL);
end;

end.
