{ PascalHost: a Free Pascal host of Kestrin.dll that checks the Pascal host
  kit as its users meet it, one behaviour per command (each run alone by
  CTest under Wine):
    describe    this program's objects and strings named, everything else
                as the library describes it, the string layout of the
                run-time library the names rely on, and strings the
                run-time library grows in place (Format, appending)
    names       blocks of known size named from their own bytes only (8-byte
                blocks, dynamic arrays of bytes and integers, texts), in
                a report too, its groups by class or type and by size,
                and the report's text as valid UTF-8
    compare     the logs of the memory-manager wrapper: their lines, the
                comparison of equal and of different logs, threads that
                allocate while logs are written, a block that moves to and
                fro while logs are written
    leaks       a check that finds two TOrder objects and a string named
    check-end   the end of a check after the current folder changed (a
                relative check folder) and after the list raised: no log
                left, and the check can start again
    chain       a memory manager put above the wrapper and left there: the
                wrapper's uninstall leaves it in place (ManagerAbove checks
                that after the wrapper's finalization, and says "passed")
    exceptions  the list's own exceptions from Add and Insert, a failing
                list and the library's errors, each followed by a call that
                works
    window      the report in the library's window, read and closed by a
                watcher thread (with a file name: the watcher creates that
                file once the window shows and closes the window when the
                file is deleted, for a screenshot meanwhile)
    at-exit     the check made when the program ends
  Prints one line per failed check and "PascalHost: <command> passed" at
  the end; the exit code is the number of failed checks (at most 100). }
program PascalHost;

{$mode objfpc}{$H+}
{$codepage utf8}

uses
  ManagerAbove, { before the wrapper: it checks what the wrapper's uninstall leaves }
  KestrinMemLog, Windows, SysUtils, Classes, Kestrin, KestrinStacks, KestrinLeakReport,
  KestrinNames, KestrinUtf8, TestChecks;

type
  TOrder = class
    Id: Integer;
    Amount: Double;
  end;

  TConnection = class
    Host: AnsiString;
    Port: Word;
  end;

var
  Scratch: AnsiString;

{ The GBK bytes of a text (the report's code page). }
function Gbk(const Text: UnicodeString): AnsiString;
var
  N: Integer;
begin
  N := WideCharToMultiByte(936, 0, PWideChar(Text), Length(Text), nil, 0, nil, nil);
  SetLength(Result, N);
  WideCharToMultiByte(936, 0, PWideChar(Text), Length(Text), PAnsiChar(Result), N, nil, nil);
end;

function Shown(const S: AnsiString): AnsiString;
var
  I: Integer;
begin
  Result := '';
  for I := 1 to Length(S) do
    if S[I] in [#$20..#$7E] then
      Result := Result + S[I]
    else
      Result := Result + '<' + IntToHex(Ord(S[I]), 2) + '>';
end;

procedure CheckEqual(const Expected, Actual, What: AnsiString);
begin
  Check(Expected = Actual, What + ': expected "' + Shown(Expected) + '", got "' +
    Shown(Actual) + '"');
end;

function Contains(Strings: TStrings; const Line: AnsiString): Boolean;
begin
  Result := Strings.IndexOf(Line) >= 0;
end;

function CountEnding(Strings: TStrings; const Tail: AnsiString): Integer;
var
  I: Integer;
begin
  Result := 0;
  for I := 0 to Strings.Count - 1 do
    if (Length(Strings[I]) >= Length(Tail)) and
       (Copy(Strings[I], Length(Strings[I]) - Length(Tail) + 1, Length(Tail)) = Tail) then
      Inc(Result);
end;

{ The report line of a leaked block as the wrapper's log and the library
  make it: address, tab, the size in nine bytes, the description. }
function LeakLine(Block: Pointer; Size: PtrUInt; const Desc: AnsiString): AnsiString;
begin
  Result := IntToHex(PtrUInt(Block), 8) + #9 + Format('%8u ', [Size]) + Desc;
end;

function ObjectDesc(const Name: AnsiString): AnsiString;
begin
  Result := Gbk('Ｃ') + #9 + Name;
end;

function StringDesc(const Text: AnsiString): AnsiString;
begin
  Result := Gbk('Ｓ') + #9 + Text;
end;

{ The files of Folder whose names match Pattern. }
function FilesIn(const Folder, Pattern: AnsiString): Integer;
var
  Found: TSearchRec;
begin
  Result := 0;
  if FindFirst(IncludeTrailingPathDelimiter(Folder) + Pattern, faAnyFile, Found) = 0 then
  begin
    repeat
      if (Found.Name <> '.') and (Found.Name <> '..') then
        Inc(Result);
    until FindNext(Found) <> 0;
    FindClose(Found);
  end;
end;

{ Deletes the files of Folder. }
procedure EmptyFolder(const Folder: AnsiString);
var
  Found: TSearchRec;
begin
  if FindFirst(IncludeTrailingPathDelimiter(Folder) + '*', faAnyFile and not faDirectory,
    Found) = 0 then
  begin
    repeat
      DeleteFile(IncludeTrailingPathDelimiter(Folder) + Found.Name);
    until FindNext(Found) <> 0;
    FindClose(Found);
  end;
end;

{ Deletes Folder with everything in it (the run's scratch folder, at its end). }
procedure RemoveTree(const Folder: AnsiString);
var
  Found: TSearchRec;
  Path: AnsiString;
begin
  if FindFirst(IncludeTrailingPathDelimiter(Folder) + '*', faAnyFile, Found) = 0 then
  begin
    repeat
      Path := IncludeTrailingPathDelimiter(Folder) + Found.Name;
      if (Found.Attr and faDirectory) = 0 then
        DeleteFile(Path)
      else if (Found.Name <> '.') and (Found.Name <> '..') then
        RemoveTree(Path);
    until FindNext(Found) <> 0;
    FindClose(Found);
  end;
  RemoveDir(Folder);
end;

{ True when nobody holds File open: it can be opened for writing, unshared. }
function Closed(const FileName: AnsiString): Boolean;
var
  H: THandle;
begin
  H := CreateFileA(PAnsiChar(FileName), GENERIC_READ or GENERIC_WRITE, 0, nil, OPEN_EXISTING,
    0, 0);
  Result := H <> INVALID_HANDLE_VALUE;
  if Result then
    CloseHandle(H);
end;

function ReadFileText(const FileName: AnsiString): AnsiString;
var
  Stream: TFileStream;
begin
  Stream := TFileStream.Create(FileName, fmOpenRead or fmShareDenyNone);
  try
    SetLength(Result, Stream.Size);
    if Length(Result) > 0 then
      Stream.ReadBuffer(Result[1], Length(Result));
  finally
    Stream.Free;
  end;
end;

{ The UTF-8 bytes of Text, in an AnsiString that no conversion touches
  when it is compared with a file's bytes. }
function RawUtf8(const Text: UnicodeString): AnsiString;
var
  Utf8: UTF8String;
begin
  Utf8 := UTF8Encode(Text);
  SetString(Result, PAnsiChar(Utf8), Length(Utf8));
end;

{ How often Part stands in Text. }
function CountOf(const Part, Text: AnsiString): Integer;
var
  At: Integer;
begin
  Result := 0;
  At := Pos(Part, Text);
  while At > 0 do
  begin
    Inc(Result);
    At := Pos(Part, Text, At + Length(Part));
  end;
end;

{ A string of the heap (not a constant), with Text in it. }
function HeapString(const Text: AnsiString): AnsiString;
begin
  Result := Text;
  UniqueString(Result);
end;

{ --- describe ------------------------------------------------------------ }

{ A string the run-time library has grown: its block in the table holds
  its header, its characters and the zero character (Bytes in all), and it
  is named with its whole text. }
procedure CheckGrown(const What: AnsiString; Chars: Pointer; Bytes: PtrUInt;
  const Text: AnsiString);
var
  Size: PtrUInt;
  Live: Boolean;
begin
  Live := KestrinLiveBlock(Chars - 12, Size);
  Check(Live and (Size = Bytes), What + ': the table''s size is ' + IntToStr(Size) +
    ', the string needs ' + IntToStr(Bytes));
  CheckEqual(StringDesc(Text), KestrinDescribe(Chars - 12), What + ': named');
end;

{ The run-time library asks the memory manager how much a block holds
  (MemSize) and grows a string in place as long as it fits. }
procedure TestGrownStrings;
var
  Formatted, Appended, Lengthened: AnsiString;
  Wide: UnicodeString;
  I: Integer;
begin
  Formatted := Format('order %d of %s: %s', [42, 'customer', StringOfChar('x', 30)]);
  CheckGrown('Format''s result', Pointer(Formatted), 12 + Length(Formatted) + 1, Formatted);
  Appended := HeapString('a');
  for I := 1 to 100 do
    Appended := Appended + 'b';
  CheckGrown('a string appended to', Pointer(Appended), 12 + 101 + 1, Appended);
  Lengthened := HeapString('abc');
  SetLength(Lengthened, 20);
  FillChar(Lengthened[4], 17, 'z');
  CheckGrown('SetLength a little longer', Pointer(Lengthened), 12 + 20 + 1, Lengthened);
  Wide := 'w';
  UniqueString(Wide);
  for I := 1 to 50 do
    Wide := Wide + 'v';
  CheckGrown('a UnicodeString appended to', Pointer(Wide), 12 + 2 * (51 + 1),
    AnsiString(Wide));
end;

procedure TestDescribe;
var
  Order: TOrder;
  Connection: TConnection;
  Ansi: AnsiString;
  Utf8: UTF8String;
  Wide: UnicodeString;
  Bytes: PByte;
  FakeObject: PPointer;
  Size: PtrUInt;
  I: Integer;
begin
  Order := TOrder.Create;
  Connection := TConnection.Create;
  Ansi := HeapString(Gbk('未关闭的连接'));
  Utf8 := UTF8Encode(UnicodeString('conn: 服务器'));
  Wide := '宽字符串';
  UniqueString(Wide);
  Bytes := GetMem(32);
  for I := 0 to 31 do
    Bytes[I] := I;
  { A block whose first word points at a block of the heap: no class record. }
  FakeObject := GetMem(16);
  FakeObject^ := Bytes;

  { The layout the names rely on, in the run-time library this program uses:
    a string's block begins 12 bytes before its characters. }
  Check(KestrinLiveBlock(Pointer(Ansi) - 12, Size) and (Size = PtrUInt(12 + Length(Ansi) + 1)),
    'an AnsiString is one block from its code page word to its zero byte');
  Check(PWord(Pointer(Ansi) - 12)^ = StringCodePage(Ansi), 'the code page word at +0');
  Check(PWord(Pointer(Ansi) - 10)^ = 1, 'the element size word at +2');
  Check(PInteger(Pointer(Ansi) - 8)^ >= 1, 'the reference count at +4');
  Check(PInteger(Pointer(Ansi) - 4)^ = Length(Ansi), 'the length at +8');
  Check(KestrinLiveBlock(Order, Size) and (Size = PtrUInt(TOrder.InstanceSize)),
    'an object is a block of its instance size');

  CheckEqual(ObjectDesc('TOrder'), KestrinDescribe(Order), 'TOrder');
  CheckEqual(ObjectDesc('TConnection'), KestrinDescribe(Connection), 'TConnection');
  CheckEqual(ObjectDesc('TStringList'), KestrinDescribe(TStringList.Create), 'a class of the RTL');
  CheckEqual(StringDesc(Gbk('未关闭的连接')), KestrinDescribe(Pointer(Ansi) - 12), 'an AnsiString');
  CheckEqual(StringDesc(Gbk('conn: 服务器')), KestrinDescribe(Pointer(Utf8) - 12),
    'a UTF-8 string, shown in the ANSI code page');
  CheckEqual(StringDesc(Gbk('宽字符串')), KestrinDescribe(Pointer(Wide) - 12), 'a UnicodeString');
  { Not this program's layouts: its bytes, at most 16 (KestrinNames). }
  CheckEqual(Gbk('Ｂ') + #9'000102030405060708090A0B0C0D0E0F', KestrinDescribe(Bytes), 'bytes');
  Check(Copy(KestrinDescribe(FakeObject), 1, 2) <> Gbk('Ｃ'), 'a pointer into the heap is no class');
  CheckEqual(Gbk('Ｘ'), KestrinDescribe(Pointer($100)), 'an unreadable address');
  { A block no longer live is read by the library, not named from the table. }
  Check(not KestrinDescribeBlock(Pointer(PtrUInt(Order) + 4), Ansi),
    'an address inside a block is no block');
  TestGrownStrings;
end;

{ --- names ------------------------------------------------------------------ }

{ A text of these bytes, in the ANSI code page (no conversion when joined
  to another). }
function ByteText(const Values: array of Byte): AnsiString;
begin
  SetString(Result, PAnsiChar(@Values[0]), Length(Values));
end;

{ The kit's description of Size bytes at Address (a block it knows the size
  of). }
function SizedDesc(Address: Pointer; Size: PtrUInt): AnsiString;
var
  Note: TKestrinBlockNote;
begin
  if KestrinNoteSizedBlock(Address, Size, Note) then
    Result := KestrinBlockNoteDesc(Note)
  else
    Result := '(unreadable)';
end;

function BytesDesc(const HexText: AnsiString): AnsiString;
begin
  Result := Gbk('Ｂ') + #9 + HexText;
end;

function ArrayDesc(const Text: AnsiString): AnsiString;
begin
  Result := Gbk('Ａ') + #9'dynamic array, ' + Text;
end;

{ What a block of known size is, from its bytes only: the case's bytes lie
  in a buffer with more after them, which the description must not show. }
procedure TestSizedNames;
type
  TCase = record
    What: AnsiString;
    Data: AnsiString; { the buffer's first bytes; 'XYZ', zero and 'Q's after them }
    Size: PtrUInt;
    Desc: AnsiString; { after the mark's GBK and the tab; see below }
    Mark: AnsiString;
  end;
const
  Header13 = #1#0#0#0#3#0#0#0; { a count of 1 and a length of 3 }
var
  Cases: array[0..9] of TCase;
  Buffer: array[0..63] of AnsiChar;
  Text: AnsiString;
  I: Integer;
  procedure Add(N: Integer; const What, Data: AnsiString; Size: PtrUInt;
    const Mark, Desc: AnsiString);
  begin
    Cases[N].What := What;
    Cases[N].Data := Data;
    Cases[N].Size := Size;
    Cases[N].Mark := Mark;
    Cases[N].Desc := Desc;
  end;
begin
  Text := Gbk('未关闭的');
  Add(0, 'an 8-byte block whose words look like a string record''s', Header13, 8, 'Ｂ',
    '0100000003000000');
  Add(1, 'a 12-byte block: 12 bytes', #0#1#2#3#4#5#6#7#8#9#10#11, 12, 'Ｂ',
    '000102030405060708090A0B');
  Add(2, 'the library''s string record inside the block', #1#0#0#0#5#0#0#0'hello'#0#0#0, 16,
    'Ｓ', 'hello');
  Add(3, 'a string record whose text runs past the block', #1#0#0#0#20#0#0#0'abcdefgh', 16, 'Ｂ',
    '010000001400000061626364656667680');
  Add(4, 'a C text ending in the block', 'hello world'#0, 12, 'Ｂ',
    '68656C6C6F20776F726C6400 "hello world"');
  Add(5, 'a text without its zero byte in the block', 'abcdefgh', 8, 'Ｂ', '6162636465666768');
  Add(6, 'a GBK text', Text + #0, Length(Text) + 1, 'Ｂ', 'CEB4B9D8B1D5B5C400 "' + Text + '"');
  Add(7, 'a text too short', 'abc'#0, 4, 'Ｂ', '61626300');
  Add(8, 'a zero-size block', '', 0, 'Ｂ', '');
  Add(9, 'a header and 3 words: an array', #1#0#0#0#2#0#0#0#7#0#0#0#8#0#0#0#9#0#0#0, 20, 'Ａ',
    'dynamic array, 3 elements of 4 bytes: 070000000800000009000000');
  { Case 3's bytes: 16 of the block, none of what follows. }
  Cases[3].Desc := '01000000140000006162636465666768';
  for I := 0 to High(Cases) do
  begin
    FillChar(Buffer, SizeOf(Buffer), 'Q');
    Move(PAnsiChar(Cases[I].Data)^, Buffer[0], Length(Cases[I].Data));
    Move(PAnsiChar('XYZ'#0)^, Buffer[Cases[I].Size], 4);
    CheckEqual(Gbk(UnicodeString(UTF8Decode(Cases[I].Mark))) + #9 + Cases[I].Desc,
      SizedDesc(@Buffer[0], Cases[I].Size), Cases[I].What);
  end;
  CheckEqual('(unreadable)', SizedDesc(Pointer($100), 8), 'an unreadable block');
end;

type
  TBytes8 = array of Byte;
  TWords = array of Word;
  TIntegers = array of Integer;
  TInt64s = array of Int64;

{ An 8-byte block whose words look like the start of the library's string
  record: a count of 1, a length of 3 (its text would lie in the next
  block). }
function NewSmallBlock: PLongWord;
begin
  Result := GetMem(8);
  Result[0] := 1;
  Result[1] := 3;
end;

{ The live blocks of the table, named through KestrinDescribe: 8-byte
  blocks and dynamic arrays. }
procedure TestLiveNames;
var
  Small: PLongWord;
  Bytes: TBytes8;
  Words: TWords;
  Ints: TIntegers;
  Longs: TInt64s;
  I: Integer;
begin
  Small := NewSmallBlock;
  CheckEqual(BytesDesc('0100000003000000'), KestrinDescribe(Small), 'an 8-byte block');
  SetLength(Bytes, 10);
  for I := 0 to High(Bytes) do
    Bytes[I] := Ord('A') + I;
  CheckEqual(ArrayDesc('10 elements of 1 byte: 4142434445464748494A'),
    KestrinDescribe(Pointer(Bytes) - 8), 'an array of bytes');
  SetLength(Bytes, 1);
  CheckEqual(ArrayDesc('1 element of 1 byte: 41'), KestrinDescribe(Pointer(Bytes) - 8),
    'an array of one byte, shrunk');
  SetLength(Words, 3);
  Words[0] := $102;
  CheckEqual(ArrayDesc('3 elements of 2 bytes: 020100000000'),
    KestrinDescribe(Pointer(Words) - 8), 'an array of words');
  Ints := TIntegers.Create(1, 2, 3, 4);
  CheckEqual(ArrayDesc('4 elements of 4 bytes: 01000000020000000300000004000000'),
    KestrinDescribe(Pointer(Ints) - 8), 'an array of integers');
  SetLength(Ints, 100);
  CheckEqual(ArrayDesc('100 elements of 4 bytes: 01000000020000000300000004000000...'),
    KestrinDescribe(Pointer(Ints) - 8), 'an array of integers, grown');
  SetLength(Longs, 3);
  CheckEqual(ArrayDesc('3 elements of 8 bytes: 00000000000000000000000000000000...'),
    KestrinDescribe(Pointer(Longs) - 8), 'an array of Int64');
  FreeMem(Small);
end;

{ The same in a check's report: the leak lines name an 8-byte block and
  arrays of bytes and of integers, and the groups by class or type and by
  size count them. }
procedure LeakSmallAndArrays(Kept: TList);
var
  Small: PLongWord;
  Bytes: TBytes8;
  Ints: TIntegers;
begin
  Small := NewSmallBlock;
  Kept.Add(Small);
  SetLength(Bytes, 5);
  FillChar(Bytes[0], 5, $41);
  Kept.Add(Pointer(Bytes));
  Pointer(Bytes) := nil;
  Ints := TIntegers.Create(7, 8);
  Kept.Add(Pointer(Ints));
  Pointer(Ints) := nil;
  Kept.Add(TOrder.Create);
  Kept.Add(TOrder.Create);
end;

procedure TestReportNames;
var
  Report, Groups: TStringList;
  Kept: TList;
  LeakCheck: TKestrinMemCheck;
  Bytes, Ints: Pointer;
begin
  Report := TStringList.Create;
  Groups := TStringList.Create;
  Kept := TList.Create;
  Kept.Capacity := 8;
  LeakCheck := TKestrinMemCheck.Create(Scratch);
  LeakCheck.GroupBySite := False;
  LeakCheck.Start;
  LeakSmallAndArrays(Kept);
  Check(not LeakCheck.Check(Report), 'the leaks are found');
  Bytes := Kept[1];
  Ints := Kept[2];
  Check(Report.Count = 1 + 5 + 1, 'a header, five leaks, an empty line: ' + Shown(Report.Text));
  Check(Contains(Report, LeakLine(Kept[0], 8, BytesDesc('0100000003000000'))),
    'the 8-byte block: ' + Shown(Report.Text));
  Check(Contains(Report, LeakLine(Bytes - 8, 13, ArrayDesc('5 elements of 1 byte: 4141414141'))),
    'the array of bytes: ' + Shown(Report.Text));
  Check(Contains(Report, LeakLine(Ints - 8, 16, ArrayDesc('2 elements of 4 bytes: 0700000008000000'))),
    'the array of integers: ' + Shown(Report.Text));

  Check(KestrinGroupLeaksByKind(Report, Groups) = 4, 'four kinds: ' + Shown(Groups.Text));
  CheckEqual('2 blocks, 32 bytes, TOrder'#13#10'1 block, 16 bytes, dynamic array of size 16'#13#10 +
    '1 block, 13 bytes, dynamic array of size 13'#13#10'1 block, 8 bytes, bytes of size 8'#13#10,
    Groups.Text, 'the groups by class or type');
  Groups.Clear;
  Check(KestrinGroupLeaksBySize(Report, Groups, 2) = 3, 'three sizes: ' + Shown(Groups.Text));
  CheckEqual('3 blocks, 48 bytes, size 16'#13#10'1 block, 13 bytes, size 13'#13#10 +
    'and 1 block, 8 bytes, in 1 more groups'#13#10, Groups.Text, 'the groups by size, Top 2');

  FreeMem(Kept[0]);
  FreeMem(Bytes - 8);
  FreeMem(Ints - 8);
  TObject(Kept[3]).Free;
  TObject(Kept[4]).Free;
  Kept.Free;
  LeakCheck.Free;
  Report.Free;
  Groups.Free;
end;

{ Text that is no GBK comes out as valid UTF-8, each such byte as \xNN. }
procedure TestUtf8;
type
  TCase = record
    Gbk, Utf8: RawByteString;
  end;
var
  Cases: array[0..7] of TCase;
  I: Integer;
  procedure Add(N: Integer; const G, U: RawByteString);
  begin
    Cases[N].Gbk := G;
    Cases[N].Utf8 := U;
  end;
  function Raw(const S: RawByteString): AnsiString;
  begin
    SetString(Result, PAnsiChar(S), Length(S));
  end;
begin
  Add(0, '', '');
  Add(1, 'abc'#9'd', 'abc'#9'd');
  Add(2, Gbk('未关闭的连接'), UTF8Encode(UnicodeString('未关闭的连接')));
  Add(3, 'OK '#$80#$FF' 200', 'OK \x80\xFF 200');
  Add(4, 'a'#$B0, 'a\xB0');
  Add(5, #$B0' b', '\xB0 b');
  Add(6, ByteText([$B0, $7F]) + Gbk('连'), '\xB0'#$7F + UTF8Encode(UnicodeString('连')));
  Add(7, Gbk('连') + ByteText([$81, $FF]), UTF8Encode(UnicodeString('连')) + '\x81\xFF');
  for I := 0 to High(Cases) do
  begin
    CheckEqual(Raw(Cases[I].Utf8), Raw(KestrinGbkToUtf8(Cases[I].Gbk)),
      'UTF-8 of ' + Shown(Cases[I].Gbk));
    Check(KestrinGbkToWide(Cases[I].Gbk) = UTF8Decode(Cases[I].Utf8),
      'UTF-16 of ' + Shown(Cases[I].Gbk));
  end;
  CheckEqual('a.b'#9'c.', Raw(KestrinGbkLineToUtf8('a'#10'b'#9'c'#13)), 'a line for a terminal');
end;

procedure TestNames;
begin
  TestSizedNames;
  TestLiveNames;
  TestReportNames;
  TestUtf8;
end;

{ --- compare ------------------------------------------------------------- }

type
  TChurn = class(TThread)
  protected
    procedure Execute; override;
  end;

procedure TChurn.Execute;
var
  Blocks: array[0..63] of Pointer;
  I, J: Integer;
begin
  FillChar(Blocks, SizeOf(Blocks), 0);
  for I := 1 to 40000 do
  begin
    J := (I * 7919) and 63;
    if Blocks[J] = nil then
      Blocks[J] := GetMem(1 + (I mod 200))
    else if I mod 3 = 0 then
      ReAllocMem(Blocks[J], 1 + (I mod 500))
    else
    begin
      FreeMem(Blocks[J]);
      Blocks[J] := nil;
    end;
  end;
  for J := 0 to 63 do
    FreeMem(Blocks[J]);
end;

var
  BaselineLog, LaterLog: AnsiString;

{ The changes between two logs, in procedures of their own: the temporary
  strings a procedure makes live until it returns, and would stand in the
  later log as leaks. }
procedure ReplaceAnOrder(var Gone, Order: TOrder);
begin
  Check(KestrinWriteMemLog(BaselineLog) = 0, 'the baseline is written');
  Order := TOrder.Create; { first, so that it cannot take Gone's address }
  FreeAndNil(Gone);
  Check(KestrinWriteMemLog(LaterLog) = 0, 'the later log is written');
end;

type
  { Names an object over and over, as a report list does, while other
    threads allocate and write logs. }
  TNamer = class(TThread)
  public
    Target: TObject;
    Named: Integer;
  protected
    procedure Execute; override;
  end;

procedure TNamer.Execute;
var
  I: Integer;
  Desc: AnsiString;
begin
  for I := 1 to 20000 do
    if KestrinDescribeBlock(Target, Desc) and (Desc = ObjectDesc('TOrder')) then
      Inc(Named);
end;

procedure ChurnWhileLogging(Order: TOrder);
var
  Threads: array[0..3] of TChurn;
  Namer: TNamer;
  I: Integer;
begin
  Check(KestrinWriteMemLog(BaselineLog) = 0, 'the baseline before the threads');
  for I := 0 to High(Threads) do
    Threads[I] := TChurn.Create(False);
  Namer := TNamer.Create(True);
  Namer.Target := Order;
  Namer.Start;
  for I := 1 to 20 do
    Check(KestrinWriteMemLog(LaterLog) = 0, 'a log written while threads allocate');
  for I := 0 to High(Threads) do
  begin
    Threads[I].WaitFor;
    Threads[I].Free;
  end;
  Namer.WaitFor;
  Check(Namer.Named = 20000, 'the object is named every time meanwhile');
  Namer.Free;
  Check(KestrinWriteMemLog(LaterLog) = 0, 'the later log after the threads');
end;

type
  { Moves one block to and fro between 64 and 300,000 bytes (it moves
    nearly every time), once Go is set, until Stop is. }
  TMover = class(TThread)
  public
    Block: Pointer;
    Ready, Go, Stop: Boolean;
    Moves: Integer;
  protected
    procedure Execute; override;
  end;

procedure TMover.Execute;
begin
  Ready := True;
  while not Go do
    Sleep(0);
  repeat
    ReAllocMem(Block, 300000);
    ReAllocMem(Block, 64);
    Inc(Moves, 2);
  until Stop;
end;

{ The lines of a log; what it reads is freed again when it returns. }
{ The block lines of a log (its stacks' table left out). }
function LogLines(const FileName: AnsiString): Integer;
var
  Text: AnsiString;
  I: Integer;
begin
  Text := ReadFileText(FileName);
  Result := 0;
  for I := 1 to Length(Text) - 9 do
    if ((I = 1) or (Text[I - 1] = #10)) and (Text[I + 8] = #9) then
      Inc(Result);
end;

{ A block that moves while logs are written and blocks are counted is
  live all the time: each log has a line for it, each count counts it.
  Meanwhile this thread allocates nothing that outlives a log. }
procedure MoveWhileLogging;
const
  Logs = 1000;
  Counts = 100000;
var
  Mover: TMover;
  Lines, Live, LogsShort, CountsShort, I: Integer;
  Size: PtrUInt;
begin
  Mover := TMover.Create(True);
  Mover.Block := GetMem(64);
  Mover.Start;
  while not Mover.Ready do
    Sleep(1);
  Check(KestrinWriteMemLog(LaterLog) = 0, 'the log before the moves');
  Lines := LogLines(LaterLog);
  Live := KestrinLiveBlockCount;
  Mover.Go := True;
  LogsShort := 0;
  I := 0;
  { Until the block has moved at least as often as there are logs. }
  while (I < Logs) or (Mover.Moves < Logs) do
  begin
    if (KestrinWriteMemLog(LaterLog) <> 0) or (LogLines(LaterLog) <> Lines) then
      Inc(LogsShort);
    Inc(I);
  end;
  CountsShort := 0;
  for I := 1 to Counts do
    if KestrinLiveBlockCount <> Live then
      Inc(CountsShort);
  Mover.Stop := True;
  Mover.WaitFor;
  Check(LogsShort = 0, IntToStr(LogsShort) + ' logs of ' + IntToStr(Logs) +
    ' lack a line or fail while a block moves (' + IntToStr(Mover.Moves) + ' moves)');
  Check(CountsShort = 0, IntToStr(CountsShort) + ' counts of ' + IntToStr(Counts) +
    ' are off while a block moves');
  Check(KestrinLiveBlock(Mover.Block, Size) and (Size = 64), 'the block is in the table, 64 bytes');
  FreeMem(Mover.Block);
  Mover.Free;
end;

{ A move the memory manager cannot make: raised (EOutOfMemory), the block
  stays where it was, in the table with its size; refused (nil, when
  ReturnNilIfGrowHeapFails is set), the run-time library has freed it, and
  it is gone from the table. }
procedure RefusedMoves;
const
  TooLarge = $7FFF0000;
var
  Block, Old: Pointer;
  Size: PtrUInt;
  Raised, Live: Boolean;
begin
  Block := GetMem(64);
  Old := Block;
  Raised := False;
  try
    ReAllocMem(Block, TooLarge);
  except
    on EOutOfMemory do
      Raised := True;
  end;
  Live := KestrinLiveBlock(Old, Size);
  Check(Raised and (Block = Old), 'a move out of memory raises EOutOfMemory, the block unmoved');
  Check(Live and (Size = 64), 'and the block is in the table with its size');
  FreeMem(Block);

  Block := GetMem(64);
  Old := Block;
  ReturnNilIfGrowHeapFails := True;
  ReAllocMem(Block, TooLarge);
  ReturnNilIfGrowHeapFails := False;
  Live := KestrinLiveBlock(Old, Size);
  Check(Block = nil, 'a refused move gives nil');
  Check(not Live, 'and the block the run-time library freed is gone from the table');
end;

{ A log line: address, tab, the nine bytes (18 in all), then CR LF, or
  "@", one to eight hex digits (not 0 alone) and CR LF. }
function IsLogLine(const Line: AnsiString): Boolean;
var
  I: Integer;
begin
  Result := (Length(Line) >= 20) and (Line[9] = #9) and (Line[18] = ' ') and
    (Copy(Line, Length(Line) - 1, 2) = #13#10);
  if not Result or (Length(Line) = 20) then
    Exit;
  Result := (Line[19] = '@') and (Length(Line) <= 29) and (Length(Line) >= 22) and
    (Line[20] <> '0');
  for I := 20 to Length(Line) - 2 do
    Result := Result and (Line[I] in ['0'..'9', 'A'..'F']);
end;

{ A line of a log's stacks' table: the mark, an id in hex (not 0), and
  at least one frame after a tab each, none empty nor with a control
  character; Id is the id's text. }
function IsTableLine(const Line: AnsiString; out Id: AnsiString): Boolean;
const
  Mark = 'Kestrin-stack @';
var
  I, Tab: Integer;
begin
  Id := '';
  Result := (Copy(Line, 1, Length(Mark)) = Mark) and (Copy(Line, Length(Line) - 1, 2) = #13#10);
  if not Result then
    Exit;
  Tab := Pos(#9, Line);
  Id := Copy(Line, Length(Mark) + 1, Tab - Length(Mark) - 1);
  Result := (Tab > 0) and (Id <> '') and (Length(Id) <= 8) and (Id[1] <> '0') and
    (Line[Length(Line) - 2] <> #9) and (Pos(#9#9, Line) = 0);
  for I := 1 to Length(Id) do
    Result := Result and (Id[I] in ['0'..'9', 'A'..'F']);
  for I := Tab to Length(Line) - 2 do
    Result := Result and ((Line[I] >= ' ') or (Line[I] = #9));
end;

{ The id of a block line ("@1A3F" at its end), '' when it has none. }
function LineId(const Line: AnsiString): AnsiString;
begin
  Result := '';
  if Length(Line) > 20 then
    Result := Copy(Line, 20, Length(Line) - 21);
end;

{ The lines of a log a block each, then the stacks' table: one line per
  distinct id of those lines, each of a stack the lines use. }
procedure CheckLogLayout(const Log: AnsiString);
var
  Used, Named: TStringList;
  Line, Id: AnsiString;
  I, Start: Integer;
  InTable: Boolean;
begin
  Used := TStringList.Create;
  Named := TStringList.Create;
  Used.Sorted := True;
  Used.Duplicates := dupIgnore;
  Named.Sorted := True;
  InTable := False;
  Start := 1;
  for I := 1 to Length(Log) do
    if Log[I] = #10 then
    begin
      Line := Copy(Log, Start, I - Start + 1);
      Start := I + 1;
      if not InTable and IsLogLine(Line) then
      begin
        if LineId(Line) <> '' then
          Used.Add(LineId(Line));
        Continue;
      end;
      InTable := True;
      if not IsTableLine(Line, Id) then
        Check(False, 'a log line: "' + Shown(Line) + '"')
      else if Named.IndexOf(Id) >= 0 then
        Check(False, 'a stack named twice: "' + Shown(Line) + '"')
      else
        Named.Add(Id);
    end;
  Check(Start = Length(Log) + 1, 'the log ends with a line end');
  Check(Used.Count >= 1, 'the log has lines with stacks');
  CheckEqual(Used.Text, Named.Text, 'the stacks of the table are those of the lines');
  Used.Free;
  Named.Free;
end;

procedure TestCompare;
var
  Report, Expected: TStringList;
  Log, Line: AnsiString;
  Order, Gone: TOrder;
  GoneAddress: PtrUInt;
  GoneStack: TKestrinStackId;
  Live: Integer;
  LeakCheck: TKestrinMemCheck;
begin
  Report := TStringList.Create;
  Expected := TStringList.Create;
  BaselineLog := Scratch + '\baseline.log';
  LaterLog := Scratch + '\later.log';
  Gone := TOrder.Create;
  GoneAddress := PtrUInt(Gone);
  Check(KestrinBlockStack(Gone, GoneStack) and (GoneStack <> 0), 'an object has a stack');
  ReplaceAnOrder(Gone, Order);

  { Every line: eight hex digits, a tab, the size right-aligned in eight,
    a space, "@" and the stack's id in hex, CR LF; one line per live
    block; then the table of the stacks, the object's named where it was
    made. }
  Log := ReadFileText(BaselineLog);
  Line := IntToHex(GoneAddress, 8) + #9 + Format('%8u @%x', [TOrder.InstanceSize, GoneStack]) +
    #13#10;
  Check(Pos(Line, Log) > 0, 'the log holds "' + Shown(Line) + '"');
  CheckLogLayout(Log);
  Line := Format(#10'Kestrin-stack @%x'#9'TESTCOMPARE (PascalHost.pas:', [GoneStack]);
  Check(Pos(Line, Log) > 0, 'the table names the object''s stack: ' + Shown(Line));

  { A block gone, one new: exactly that, the new one named. }
  Check(not KestrinAnalyze(LaterLog, BaselineLog, Report), 'a new block and a gone one differ');
  Expected.Add(Gbk('未释放的内存：'));
  Expected.Add(LeakLine(Order, TOrder.InstanceSize, ObjectDesc('TOrder')));
  Expected.Add('');
  Expected.Add(Gbk('之前分配的内存：'));
  Expected.Add(IntToHex(GoneAddress, 8));
  Expected.Add('');
  CheckEqual(Expected.Text, Report.Text, 'the report');

  { The same log twice: nothing differs. }
  Report.Clear;
  Check(KestrinAnalyze(BaselineLog, BaselineLog, Report), 'a log compared with itself is the same');
  CheckEqual(Gbk('内存使用正常！') + #13#10#13#10, Report.Text, 'the all-clear report');

  { The logs of a check, when it keeps them, carry the table as well, and
    without it (the writer the check uses otherwise) the block lines are
    the same. }
  LeakCheck := TKestrinMemCheck.Create(Scratch);
  LeakCheck.KeepLogs := True;
  LeakCheck.Start;
  Check(KestrinWriteMemLog(LaterLog, False) = 0, 'a log without the table');
  Check(KestrinWriteMemLog(BaselineLog) = 0, 'the same with it');
  Check(Pos('Kestrin-stack', ReadFileText(LaterLog)) = 0, 'the first has no table');
  Check(LogLines(LaterLog) = LogLines(BaselineLog), 'and the same block lines');
  Check(Pos(#10'Kestrin-stack @', ReadFileText(LeakCheck.BaselineLog)) > 0,
    'the kept baseline has the table');
  DeleteFile(LeakCheck.BaselineLog);
  LeakCheck.Free;

  { Threads allocate, reallocate and free while the logs are written and
    another names an object; when they are done, their blocks are gone
    from the table. }
  Live := KestrinLiveBlockCount;
  ChurnWhileLogging(Order);
  Check(KestrinLiveBlockCount = Live, 'as many live blocks after the threads as before: ' +
    IntToStr(Live) + ' and ' + IntToStr(KestrinLiveBlockCount));
  Report.Clear;
  Check(KestrinAnalyze(LaterLog, BaselineLog, Report),
    'the threads'' blocks all are gone: ' + Shown(Report.Text));
  MoveWhileLogging;
  RefusedMoves;

  { A log that cannot be written leaves nothing and says why. }
  Check(KestrinWriteMemLog(Scratch + '\no such folder\x.log') = ERROR_PATH_NOT_FOUND,
    'a log in a missing folder is refused');
  Report.Free;
  Expected.Free;
  Order.Free;
end;

{ --- leaks --------------------------------------------------------------- }

var
  LeakTextLine: Integer;

{ The program's leaks: two orders and a string; a connection made and freed. }
procedure Leak(out First, Second: TOrder; out Text: AnsiString);
begin
  First := TOrder.Create;
  Second := TOrder.Create;
  Text := Gbk('订单未保存'); UniqueString(Text); LeakTextLine := StrToInt({$I %LINE%});
  TConnection.Create.Free;
end;

procedure TestLeaks;
var
  Report: TStringList;
  LeakCheck: TKestrinMemCheck;
  First, Second: TOrder;
  Text: AnsiString;
  I: Integer;
begin
  Report := TStringList.Create;
  LeakCheck := TKestrinMemCheck.Create(Scratch);
  LeakCheck.Start;
  Leak(First, Second, Text);
  Check(not LeakCheck.Check(Report), 'the leaks are found');

  { Exactly the three, in the log's order; then the three sites. }
  Check(Report.Count = 10, 'a header, three leaks, an empty line, the sites: ' +
    Shown(Report.Text));
  CheckEqual(Gbk('未释放的内存：'), Report[0], 'the report''s first line');
  CheckEqual('', Report[4], 'the report''s last line');
  CheckEqual('Leaks by allocation site, largest total first:', Report[5], 'the sites'' header');
  CheckEqual('', Report[Report.Count - 1], 'the sites'' last line');
  for I := 6 to 8 do
    Check(Pos(', allocated at LEAK (PascalHost.pas:', Report[I]) > 0,
      'a site in the procedure that leaked: ' + Shown(Report[I]));
  Check(Pos('1 block, 23 bytes, string, allocated at LEAK (PascalHost.pas:' +
    IntToStr(LeakTextLine) + ')', Report[6]) = 1, 'the largest first, the string''s own line: ' +
    Shown(Report[6]));
  Check(CountEnding(Report, ObjectDesc('TOrder')) = 2, 'TOrder twice: ' + Shown(Report.Text));
  for I := 1 to 3 do
    Check((Report[I] = LeakLine(First, TOrder.InstanceSize, ObjectDesc('TOrder'))) or
      (Report[I] = LeakLine(Second, TOrder.InstanceSize, ObjectDesc('TOrder'))) or
      (Report[I] = LeakLine(Pointer(Text) - 12, 12 + Length(Text) + 1,
        StringDesc(Gbk('订单未保存')))), 'a leak line: ' + Shown(Report[I]));
  Check(Contains(Report, LeakLine(Pointer(Text) - 12, 12 + Length(Text) + 1,
    StringDesc(Gbk('订单未保存')))), 'the string''s text: ' + Shown(Report.Text));
  Check(not FileExists(LeakCheck.BaselineLog) and not FileExists(LeakCheck.LaterLog),
    'both logs are deleted after the check');
  try
    LeakCheck.Check(Report);
    Check(False, 'a second Check without Start is refused');
  except
    on E: Exception do
      Check(Pos('Start', E.Message) > 0, 'the refusal says why: ' + E.Message);
  end;
  LeakCheck.Free;
  First.Free;
  Second.Free;
end;

{ --- stacks ---------------------------------------------------------------- }

type
  { A block allocated in a procedure of its own (Proc, as the debug
    information names it) at the line Line. }
  TSiteCase = record
    Proc: AnsiString;
    Block: Pointer;
    Line: Integer;
  end;

var
  Kept: array of AnsiString;   { strings made by the cases }
  KeptArray: array of Integer;

procedure ByGetMem(out C: TSiteCase);
begin
  C.Block := GetMem(40); C.Line := StrToInt({$I %LINE%});
end;

procedure ByAllocMem(out C: TSiteCase);
begin
  C.Block := AllocMem(40); C.Line := StrToInt({$I %LINE%});
end;

procedure ByMove(out C: TSiteCase);
begin
  C.Block := GetMem(16);
  ReAllocMem(C.Block, 200000); C.Line := StrToInt({$I %LINE%});
end;

{ Grown within what the block holds: the block stays, with the stack of
  its allocation. }
procedure ByGrowInPlace(out C: TSiteCase);
begin
  C.Block := GetMem(17); C.Line := StrToInt({$I %LINE%});
  ReAllocMem(C.Block, 18);
end;

procedure ByObject(out C: TSiteCase);
begin
  C.Block := TOrder.Create; C.Line := StrToInt({$I %LINE%});
end;

procedure ByUniqueString(out C: TSiteCase);
var
  S: AnsiString;
begin
  S := Kept[0];
  UniqueString(S); C.Line := StrToInt({$I %LINE%});
  C.Block := Pointer(S) - 12;
  Kept[1] := S;
end;

procedure BySetLength(out C: TSiteCase);
var
  S: AnsiString;
begin
  SetLength(S, 100); C.Line := StrToInt({$I %LINE%});
  FillChar(S[1], 100, 'x');
  C.Block := Pointer(S) - 12;
  Kept[2] := S;
end;

procedure ByConcat(out C: TSiteCase);
var
  S: AnsiString;
begin
  S := Kept[0] + Kept[1]; C.Line := StrToInt({$I %LINE%});
  C.Block := Pointer(S) - 12;
  Kept[3] := S;
end;

procedure ByDynArray(out C: TSiteCase);
begin
  SetLength(KeptArray, 1000); C.Line := StrToInt({$I %LINE%});
  C.Block := Pointer(KeptArray) - 8;
end;

type
  TSiteMaker = procedure(out C: TSiteCase);

{ Each way of allocating is named at the procedure and line that did it. }
procedure TestSites;
const
  Makers: array[0..8] of record
    Proc: AnsiString;
    Make: TSiteMaker;
  end = (
    (Proc: 'BYGETMEM'; Make: @ByGetMem),
    (Proc: 'BYALLOCMEM'; Make: @ByAllocMem),
    (Proc: 'BYMOVE'; Make: @ByMove),
    (Proc: 'BYGROWINPLACE'; Make: @ByGrowInPlace),
    (Proc: 'BYOBJECT'; Make: @ByObject),
    (Proc: 'BYUNIQUESTRING'; Make: @ByUniqueString),
    (Proc: 'BYSETLENGTH'; Make: @BySetLength),
    (Proc: 'BYCONCAT'; Make: @ByConcat),
    (Proc: 'BYDYNARRAY'; Make: @ByDynArray));
var
  C: TSiteCase;
  I: Integer;
  Text, Expected: AnsiString;
begin
  SetLength(Kept, 4);
  Kept[0] := HeapString('a string of the heap');
  for I := 0 to High(Makers) do
  begin
    Makers[I].Make(C);
    Text := KestrinAllocationText(C.Block);
    { What follows depends on the frames: the compiler leaves the simplest
      of these procedures without one, and their caller does not show. }
    Expected := Format('allocated at %s (PascalHost.pas:%d) ', [Makers[I].Proc, C.Line]);
    Check(Pos(Expected, Text) = 1, Makers[I].Proc + ': expected "' + Shown(Expected) +
      '...", got "' + Shown(Text) + '"');
  end;
end;

var
  Recursions: Integer;

{ Recursion: Depth calls deep, then a block. With a frame of its own at
  each level: at -O2 the compiler leaves a procedure as simple as this
  without one, and the caller of a procedure without a frame is not in a
  stack (-OoNOSTACKFRAME keeps them all). }
{$push}{$stackframes on}
procedure Recurse(Depth: Integer; out Block: Pointer);
begin
  if Depth = 0 then
    Block := GetMem(8)
  else
    Recurse(Depth - 1, Block);
  Inc(Recursions); { no tail call }
end;
{$pop}

{ Recursion deeper than the frame limit: the stack has the limit's frames,
  innermost first, and says it goes on; at 0 no stack at all, and the log
  line is as without stacks. }
procedure TestDepths;
const
  Depths: array[0..4] of record
    Asked, Kept: Integer;
  end = ((Asked: 8; Kept: 8), (Asked: 32; Kept: 32), (Asked: 1; Kept: 1),
         (Asked: 40; Kept: 32), (Asked: -1; Kept: 0));
var
  I, F: Integer;
  Block: Pointer;
  Id: TKestrinStackId;
  Stack: TKestrinStack;
  Log: AnsiString;
begin
  for I := 0 to High(Depths) do
  begin
    KestrinSetStackDepth(Depths[I].Asked);
    Recurse(50, Block);
    KestrinSetStackDepth(KestrinDefaultFrames);
    Check(KestrinBlockStack(Block, Id), 'the recursion''s block is live');
    if Depths[I].Kept = 0 then
    begin
      Check(Id = 0, 'no stack at depth 0');
      Check(Pos('no stack recorded', KestrinAllocationText(Block)) = 1,
        'and the report says so: ' + KestrinAllocationText(Block));
      Check(KestrinWriteMemLog(LaterLog) = 0, 'a log at depth 0');
      Log := ReadFileText(LaterLog);
      Check(Pos(IntToHex(PtrUInt(Block), 8) + #9 + '       8 '#13#10, Log) > 0,
        'its line as without stacks');
    end
    else
    begin
      Check(KestrinGetStack(Id, Stack), 'depth ' + IntToStr(Depths[I].Asked) + ': a stack');
      Check((Stack.Count = Depths[I].Kept) and Stack.Truncated, 'depth ' +
        IntToStr(Depths[I].Asked) + ': ' + IntToStr(Stack.Count) + ' frames, cut');
      { The first in Recurse's GetMem, the others its recursive call. }
      for F := 2 to Stack.Count - 1 do
        Check(Stack.Frames[F] = Stack.Frames[1], 'frame ' + IntToStr(F) + ' is the recursion');
      Check(Pos('allocated at RECURSE (PascalHost.pas:', KestrinAllocationText(Block)) = 1,
        'named: ' + KestrinAllocationText(Block));
      Check(Copy(KestrinAllocationText(Block), Length(KestrinAllocationText(Block)) - 2, 3) =
        '...', 'it goes on: ' + KestrinAllocationText(Block));
    end;
    FreeMem(Block);
  end;
end;

{ One site a thousand times is one stack of the table. }
procedure TestOneStack;
var
  Blocks: array[0..999] of Pointer;
  Before, After, I: Integer;
begin
  Before := KestrinStackCount;
  for I := 0 to High(Blocks) do
    Blocks[I] := GetMem(24);
  After := KestrinStackCount;
  Check(After = Before + 1, 'a thousand blocks of one site make one stack: ' +
    IntToStr(After - Before));
  for I := 0 to High(Blocks) do
    FreeMem(Blocks[I]);
end;

{ A log without the stacks' ids and their table: the same bytes up to the
  line end. }
procedure StripIds(const FileName, Plain: AnsiString);
var
  Text, Stripped: AnsiString;
  I, At: Integer;
begin
  Text := ReadFileText(FileName);
  Stripped := '';
  I := 1;
  while I <= Length(Text) do
  begin
    At := I;
    while Text[At] <> #10 do
      Inc(At);
    if Text[I + 18] = '@' then
      Stripped := Stripped + Copy(Text, I, 18) + #13#10
    else if Text[I + 8] <> #9 then
      { a line of the table }
    else
      Stripped := Stripped + Copy(Text, I, At - I + 1);
    I := At + 1;
  end;
  with TFileStream.Create(Plain, fmCreate) do
    try
      WriteBuffer(Stripped[1], Length(Stripped));
    finally
      Free;
    end;
end;

procedure LeakThree(Gone: TObject; out A, B, C: TOrder);
begin
  Check(KestrinWriteMemLog(BaselineLog) = 0, 'the baseline with stacks');
  A := TOrder.Create;
  B := TOrder.Create;
  C := TOrder.Create;
  Gone.Free;
  Check(KestrinWriteMemLog(LaterLog) = 0, 'the later log with stacks');
end;

{ The library alone reads nothing after the nine bytes: logs with stacks
  give the very lines of the same logs without them, and of one with and
  one without. }
procedure TestLibraryReadsNoIds;
var
  A, B, C: TOrder;
  WithIds, Plain, Mixed: TStringList;
begin
  LeakThree(TConnection.Create, A, B, C);
  Check(Pos('@', ReadFileText(LaterLog)) > 0, 'the later log has ids');
  Check(Pos(#10'Kestrin-stack @', ReadFileText(LaterLog)) > 0, 'and their table');
  StripIds(BaselineLog, Scratch + '\baseline-plain.log');
  StripIds(LaterLog, Scratch + '\later-plain.log');
  Check(Pos('@', ReadFileText(Scratch + '\later-plain.log')) = 0, 'the copy has none');
  WithIds := TStringList.Create;
  Plain := TStringList.Create;
  Mixed := TStringList.Create;
  KestrinAnalyze(LaterLog, BaselineLog, WithIds, False);
  KestrinAnalyze(Scratch + '\later-plain.log', Scratch + '\baseline-plain.log', Plain, False);
  KestrinAnalyze(LaterLog, Scratch + '\baseline-plain.log', Mixed, False);
  Check(WithIds.Count = 8, 'three leaks and one block gone: ' + Shown(WithIds.Text));
  CheckEqual(Plain.Text, WithIds.Text, 'the report of logs with stacks');
  CheckEqual(Plain.Text, Mixed.Text, 'the report of one log with, one without');
  WithIds.Free;
  Plain.Free;
  Mixed.Free;
  A.Free;
  B.Free;
  C.Free;
end;

{ Leaks of one site, leaks held by another leak, a block of before the
  stacks, the largest first, Top. }
procedure MakeTree(out List: TList; out Lone: TOrder);
var
  I: Integer;
begin
  List := TList.Create;
  for I := 1 to 3 do
    List.Add(TOrder.Create);
  Lone := TOrder.Create;
end;

procedure TestGroups;
var
  Report, Groups: TStringList;
  LeakCheck: TKestrinMemCheck;
  List: TList;
  Lone, Early: TOrder;
  I, Count: Integer;
  Bytes: Int64;
begin
  Report := TStringList.Create;
  Groups := TStringList.Create;
  KestrinSetStackDepth(0);
  Early := TOrder.Create;
  KestrinSetStackDepth(KestrinDefaultFrames);
  LeakCheck := TKestrinMemCheck.Create(Scratch);
  LeakCheck.GroupBySite := False;
  LeakCheck.Start;
  MakeTree(List, Lone);
  LeakCheck.Check(Report);
  { The list, what it is made of (its items' array and whatever else), the
    three orders it holds, the lone one. }
  KestrinCountLeaks(Report, Count, Bytes);
  Check((Count >= 6) and (Report.Count = 1 + Count + 1), 'the leaks: ' + Shown(Report.Text));

  { The early order is the baseline's: put it in the report as a leak. }
  Report.Insert(1, LeakLine(Early, TOrder.InstanceSize, ObjectDesc('TOrder')));
  Check(KestrinGroupLeaks(Report, Groups) = 3, 'three groups: ' + Shown(Groups.Text));
  Check(Pos(Format('%d blocks, %d bytes, 1 TList and %d blocks it holds, allocated at MAKETREE ' +
    '(PascalHost.pas:', [Count - 1, Bytes - TOrder.InstanceSize, Count - 2]), Groups[0]) = 1,
    'the list with its array and orders: ' + Shown(Groups[0]));
  Check(Pos('1 block, 16 bytes, TOrder, allocated at MAKETREE (PascalHost.pas:', Groups[1]) = 1,
    'the lone order: ' + Shown(Groups[1]));
  CheckEqual('1 block, 16 bytes, TOrder, no stack recorded (allocated before KestrinMemLog ' +
    'recorded stacks, or with none)', Groups[2], 'the order of before');

  Groups.Clear;
  Check(KestrinGroupLeaks(Report, Groups, 1) = 3, 'Top 1 of three groups');
  Check(Groups.Count = 2, 'one group and the rest: ' + Shown(Groups.Text));
  CheckEqual('and 2 blocks, 32 bytes, at 2 more sites', Groups[1], 'the rest');

  { Each leak line followed by its stack. }
  KestrinAddLeakStacks(Report);
  for I := 0 to Report.Count - 1 do
    if (Length(Report[I]) > 18) and (Report[I][9] = #9) then
      Check((I + 1 < Report.Count) and (Pos('    allocated at MAKETREE', Report[I + 1]) = 1) or
        (Pos('    no stack recorded', Report[I + 1]) = 1),
        'a leak line and its stack: ' + Shown(Report[I]) + ' / ' + Shown(Report[I + 1]));

  for I := 0 to List.Count - 1 do
    TObject(List[I]).Free;
  List.Free;
  Lone.Free;
  Early.Free;
  LeakCheck.Free;
  Report.Free;
  Groups.Free;
end;

type
  { An owner and its parts, each part pointing back to it: leaked
    together, no block of them is held by none of the others. }
  TPartOwner = class
    Parts: TList;
  end;
  TOwnedPart = class
    Owner: TPartOwner;
    Id: Integer;
  end;

{ The leak lines of Report in reverse order, the other lines as they are. }
procedure ReverseLeakLines(Report: TStrings);
var
  First, Last: Integer;
begin
  First := 0;
  while (First < Report.Count) and not ((Length(Report[First]) > 18) and (Report[First][9] = #9)) do
    Inc(First);
  Last := First;
  while (Last + 1 < Report.Count) and (Length(Report[Last + 1]) > 18) and (Report[Last + 1][9] = #9) do
    Inc(Last);
  while First < Last do
  begin
    Report.Exchange(First, Last);
    Inc(First);
    Dec(Last);
  end;
end;

{ Leaks that only refer to each other are counted with the owner they all
  point back to, whichever of them the report names first. }
procedure TestOwnerGroups;
var
  Report, Groups: TStringList;
  LeakCheck: TKestrinMemCheck;
  Owner: TPartOwner;
  Part: TOwnedPart;
  Round, I, Count: Integer;
  Bytes: Int64;
begin
  Report := TStringList.Create;
  Groups := TStringList.Create;
  LeakCheck := TKestrinMemCheck.Create(Scratch);
  LeakCheck.Start;
  Owner := TPartOwner.Create;
  Owner.Parts := TList.Create;
  for I := 1 to 5 do
  begin
    Part := TOwnedPart.Create;
    Part.Owner := Owner;
    Part.Id := I;
    Owner.Parts.Add(Part);
  end;
  LeakCheck.Check(Report);
  KestrinCountLeaks(Report, Count, Bytes);
  for Round := 1 to 2 do
  begin
    Groups.Clear;
    Check(KestrinGroupLeaks(Report, Groups) = 1, 'one group: ' + Shown(Groups.Text));
    Check((Groups.Count = 1) and (Pos(Format('%d blocks, %d bytes, 1 TPartOwner and %d blocks it ' +
      'holds, allocated at TESTOWNERGROUPS (PascalHost.pas:', [Count, Bytes, Count - 1]),
      Groups[0]) = 1), 'at the owner, round ' + IntToStr(Round) + ': ' + Shown(Groups.Text));
    ReverseLeakLines(Report);
  end;
  for I := 0 to Owner.Parts.Count - 1 do
    TObject(Owner.Parts[I]).Free;
  Owner.Parts.Free;
  Owner.Free;
  LeakCheck.Free;
  Report.Free;
  Groups.Free;
end;

procedure TestStacks;
begin
  BaselineLog := Scratch + '\baseline.log';
  LaterLog := Scratch + '\later.log';
  TestSites;
  TestDepths;
  TestOneStack;
  TestLibraryReadsNoIds;
  TestGroups;
  TestOwnerGroups;
end;

{ --- exceptions ---------------------------------------------------------- }

type
  { A list that raises in Add or Insert when told to; it notes whether the
    library's index file exists in the temporary folder at that moment. }
  TRaisingList = class(TStringList)
  public
    RaiseInAdd, RaiseInInsert: Boolean;
    IndexSeen: Boolean;
    Raised: Exception;
    function Add(const S: string): Integer; override;
    procedure Insert(Index: Integer; const S: string); override;
  end;

  { A list whose Add fails with an HRESULT. }
  TFailingLines = class(TInterfacedObject, IKestrinLines)
    function GetCount(out Count: Integer): HRESULT; stdcall;
    function Add(Text: PAnsiChar; Length: Integer): HRESULT; stdcall;
    function Insert(Index: Integer; Text: PAnsiChar; Length: Integer): HRESULT; stdcall;
    function BeginUpdate: HRESULT; stdcall;
    function EndUpdate: HRESULT; stdcall;
  end;

var
  TempFolder: AnsiString;

function TRaisingList.Add(const S: string): Integer;
begin
  if RaiseInAdd then
  begin
    IndexSeen := FilesIn(TempFolder, '*.TMP') > 0;
    Raised := EStringListError.Create('the list refuses ' + S);
    raise Raised;
  end;
  Result := inherited Add(S);
end;

procedure TRaisingList.Insert(Index: Integer; const S: string);
begin
  if RaiseInInsert then
  begin
    IndexSeen := FilesIn(TempFolder, '*.TMP') > 0;
    Raised := EOutOfMemory.Create('no room for the header');
    raise Raised;
  end;
  inherited Insert(Index, S);
end;

function TFailingLines.GetCount(out Count: Integer): HRESULT; stdcall;
begin
  Count := 0;
  Result := S_OK;
end;

function TFailingLines.Add(Text: PAnsiChar; Length: Integer): HRESULT; stdcall;
begin
  Result := E_FAIL;
end;

function TFailingLines.Insert(Index: Integer; Text: PAnsiChar; Length: Integer): HRESULT; stdcall;
begin
  Result := S_OK;
end;

function TFailingLines.BeginUpdate: HRESULT; stdcall;
begin
  Result := S_OK;
end;

function TFailingLines.EndUpdate: HRESULT; stdcall;
begin
  Result := S_OK;
end;

procedure TestExceptions;
type
  TCase = record
    Name: AnsiString;
    InAdd, InInsert: Boolean;
    Expected: ExceptClass;
  end;
const
  Cases: array[0..1] of TCase = (
    (Name: 'Add'; InAdd: True; InInsert: False; Expected: EStringListError),
    (Name: 'Insert'; InAdd: False; InInsert: True; Expected: EOutOfMemory));
type
  TMissing = record
    Later, Baseline: AnsiString; { in the scratch folder }
    Error: DWORD;
  end;
const
  MissingLogs: array[0..2] of TMissing = (
    (Later: '\missing.log'; Baseline: '\baseline.log'; Error: ERROR_FILE_NOT_FOUND),
    (Later: '\baseline.log'; Baseline: '\missing\baseline.log'; Error: ERROR_PATH_NOT_FOUND),
    (Later: '\missing-folder'; Baseline: '\baseline.log'; Error: ERROR_ACCESS_DENIED));
var
  I: Integer;
  Baseline, Later: AnsiString;
  List: TRaisingList;
  Report: TStringList;
  Leak: TOrder;
  C: TCase;
  Caught: Exception;
  Lines: IKestrinLines;
  Junk: array[0..3] of DWORD;
begin
  Baseline := Scratch + '\baseline.log';
  Later := Scratch + '\later.log';
  Check(KestrinWriteMemLog(Baseline) = 0, 'baseline');
  ForceDirectories(Scratch + '\missing-folder');
  Leak := TOrder.Create;
  Check(KestrinWriteMemLog(Later) = 0, 'later');
  Report := TStringList.Create;

  for C in Cases do
  begin
    List := TRaisingList.Create;
    List.RaiseInAdd := C.InAdd;
    List.RaiseInInsert := C.InInsert;
    Caught := nil;
    try
      try
        KestrinAnalyze(Later, Baseline, List);
      except
        on E: Exception do
        begin
          Caught := E;
          Check(E is C.Expected, C.Name + ': the list''s own ' + C.Expected.ClassName +
            ' comes back, not ' + E.ClassName);
          Check(E = List.Raised, C.Name + ': the very object the list raised');
          Check((Pos('refuses', E.Message) > 0) or (Pos('no room', E.Message) > 0),
            C.Name + ': with its message: ' + E.Message);
        end;
      end;
      Check(Caught <> nil, C.Name + ': the exception reaches the host''s handler');
      Check(List.IndexSeen, C.Name + ': the index file existed while the list raised');
      Check(FilesIn(TempFolder, '*.TMP') = 0, C.Name + ': no *.TMP left');
      Check(Closed(Later) and Closed(Baseline), C.Name + ': both logs are closed');
      { The next call works. }
      Report.Clear;
      Check(not KestrinAnalyze(Later, Baseline, Report), C.Name + ': the next call finds the leak');
      Check(Contains(Report, LeakLine(Leak, TOrder.InstanceSize, ObjectDesc('TOrder'))),
        C.Name + ': and names it: ' + Shown(Report.Text));
    finally
      List.Free;
    end;
  end;

  { A failing list: the library's error, with the HRESULT as its number. }
  Lines := TFailingLines.Create;
  try
    AnalyzeMemory(PAnsiChar(Later), PAnsiChar(Baseline), Lines);
    Check(False, 'a failing list raises');
  except
    on E: Exception do
    begin
      Check(E is EExternalException, 'the export raises EExternalException, not ' + E.ClassName);
      Check(IsKestrinError(E), 'with the library''s code');
      try
        RaiseKestrinError(E);
        Check(False, 'RaiseKestrinError raises');
      except
        on K: EKestrinError do
        begin
          CheckEqual('EWin32Error', K.ErrorClass, 'the class of a failing list''s error');
          Check(K.ErrorCode = DWORD(E_FAIL), 'its number is the HRESULT: ' + IntToHex(K.ErrorCode, 8));
          Check(Pos(Gbk('报告列表操作错误'), K.Message) = 1, 'its message: ' + Shown(K.Message));
        end;
      end;
    end;
  end;

  { The library's own error, as EKestrinError, with the system's error of
  the log that cannot be read; then a call that works. }
  for I := 0 to High(MissingLogs) do
    try
      KestrinAnalyze(Scratch + MissingLogs[I].Later, Scratch + MissingLogs[I].Baseline, Report);
      Check(False, 'a missing log raises: ' + MissingLogs[I].Later);
    except
      on E: EKestrinError do
      begin
        CheckEqual('EWin32FileError', E.ErrorClass, 'a missing log''s class');
        Check(Pos('missing', E.Message) > 0, 'the message names the log: ' + Shown(E.Message));
        Check(E.ErrorCode = MissingLogs[I].Error, Format('the system''s error for %s: %d, not %d',
          [MissingLogs[I].Later + ' ' + MissingLogs[I].Baseline, MissingLogs[I].Error,
          E.ErrorCode]));
      end;
    end;
  RemoveDir(Scratch + '\missing-folder');
  Check(FilesIn(TempFolder, '*.TMP') = 0, 'no *.TMP left after the library''s error');
  Report.Clear;
  Check(KestrinAnalyze(Baseline, Baseline, Report), 'the call after the error works');

  { Another program's exception with the library's code and junk in its
    parameters: an EKestrinError of what can be read, no fault. }
  Junk[0] := 0;
  Junk[1] := 100;
  Junk[2] := $10;
  Junk[3] := 7;
  try
    RaiseException(KESTRIN_EXCEPTION_CODE, 0, 4, @Junk[0]);
  except
    on E: Exception do
      try
        RaiseKestrinError(E);
      except
        on K: EKestrinError do
          Check((K.Message = '') and (K.ErrorClass = '') and (K.ErrorCode = 7),
            'a foreign record''s unreadable texts are left empty: ' + Shown(K.Message));
      end;
  end;

  { The host's exception machinery after all of it. }
  try
    raise EAbort.Create('the host''s own');
  except
    on E: EAbort do
      Caught := E;
  end;
  Check(Caught <> nil, 'the host raises and handles its own exception afterwards');
  Report.Free;
  Leak.Free;
end;

{ --- check-end ----------------------------------------------------------- }

{ The end of a TKestrinMemCheck, however it goes, leaves no log in its
  folder, and the same object can check again. }
procedure TestCheckEnd;
var
  Folder, Elsewhere, LongTemp, SavedTemp: AnsiString;
  Report: TStringList;
  List: TRaisingList;
  LeakCheck: TKestrinMemCheck;
  First, Second: TOrder;
  Text: AnsiString;
  Raised: Boolean; { also: the check's result }
begin
  Folder := Scratch + '\checks';
  Elsewhere := Scratch + '\elsewhere';
  ForceDirectories(Folder);
  ForceDirectories(Elsewhere);
  { Wine gives process ids again: what a run of before left in them. }
  EmptyFolder(Folder);
  EmptyFolder(Elsewhere);
  Report := TStringList.Create;

  { A relative folder, and the current folder changes before the check
    ends (a file dialog does that). }
  Check(SetCurrentDir(Scratch), 'into the scratch folder');
  LeakCheck := TKestrinMemCheck.Create('checks');
  Check(SameText(ExtractFilePath(LeakCheck.BaselineLog), Folder + '\'),
    'the relative folder is made absolute at once: ' + LeakCheck.BaselineLog);
  LeakCheck.Start;
  SetCurrentDir(Elsewhere);
  Leak(First, Second, Text);
  Check(not LeakCheck.Check(Report), 'the leaks are found after the current folder changed');
  Check(CountEnding(Report, ObjectDesc('TOrder')) = 2, 'both orders: ' + Shown(Report.Text));
  Check(FilesIn(Folder, '*') = 0, 'no log left in the check folder');
  Check(FilesIn(Elsewhere, '*') = 0, 'none in the new current folder');
  LeakCheck.Free;
  First.Free;
  Second.Free;
  Text := '';

  { No folder, and a temporary folder longer than MAX_PATH: its whole
    name (Windows), or the system's refusal of it (Wine), never bytes
    past a buffer. }
  LongTemp := Scratch + '\' + StringOfChar('t', 300);
  SavedTemp := GetEnvironmentVariable('TMP');
  Windows.SetEnvironmentVariableA('TMP', PAnsiChar(LongTemp));
  try
    try
      LeakCheck := TKestrinMemCheck.Create('');
      Check(SameText(ExtractFilePath(LeakCheck.BaselineLog), LongTemp + '\'),
        'a long temporary folder is taken whole: ' + LeakCheck.BaselineLog);
      LeakCheck.Free;
    except
      on E: EKestrinLogError do
        Check(Pos('no temporary folder', E.Message) > 0, 'refused as such: ' + E.Message);
    end;
  finally
    if SavedTemp = '' then
      Windows.SetEnvironmentVariableA('TMP', nil)
    else
      Windows.SetEnvironmentVariableA('TMP', PAnsiChar(SavedTemp));
  end;

  { The list raises: its exception comes out of Check, no log stays, and
    a new Start and Check of the same object work. }
  List := TRaisingList.Create;
  List.RaiseInAdd := True;
  LeakCheck := TKestrinMemCheck.Create(Folder);
  LeakCheck.Start;
  Leak(First, Second, Text);
  Raised := False;
  try
    LeakCheck.Check(List);
  except
    on E: EStringListError do
      Raised := E = List.Raised;
  end;
  Check(Raised, 'the list''s own exception comes out of Check');
  Check(FilesIn(Folder, '*') = 0, 'no log left after the list raised');
  Check(FilesIn(TempFolder, '*.TMP') = 0, 'no index file left after the list raised');
  Report.Clear;
  LeakCheck.Start;
  Raised := LeakCheck.Check(Report);
  Check(Raised, 'a check started again finds nothing new: ' + Shown(Report.Text));
  Check(FilesIn(Folder, '*') = 0, 'and leaves no log');

  { The window's report file cannot be written: the check raises with the
    system's error before any window, and leaves no log. }
  LeakCheck.ReportFile := Scratch + '\no-such-folder\report.txt';
  LeakCheck.Start;
  Raised := False;
  try
    LeakCheck.Check(nil);
  except
    on E: EKestrinLogError do
      Raised := E.ErrorCode = ERROR_PATH_NOT_FOUND;
  end;
  Check(Raised, 'a report file that cannot be written raises with the system''s error');
  Check(FilesIn(Folder, '*') = 0, 'and leaves no log');
  LeakCheck.Free;
  List.Free;
  Report.Free;
  First.Free;
  Second.Free;
end;

{ --- chain --------------------------------------------------------------- }

{ A manager put above the wrapper hands its blocks on to it; it stays
  there to the end, where ManagerAbove checks the wrapper's uninstall. }
procedure TestChain;
var
  P: Pointer;
  Size: PtrUInt;
  Before: LongInt;
begin
  InstallAbove(@KestrinLiveBlock);
  Before := CallsAbove;
  P := GetMem(40);
  Check(KestrinLiveBlock(P, Size) and (Size = 40),
    'a block through the manager above is in the wrapper''s table');
  FreeMem(P);
  Check(CallsAbove = Before + 2, 'the manager above is the current one');
end;

{ --- window -------------------------------------------------------------- }

type
  TWatcher = class(TThread)
  public
    ShotFile: AnsiString;
    Text: AnsiString;
    Seen: Boolean;
  protected
    procedure Execute; override;
  end;

function ResultWindow: HWND;
var
  Process: DWORD;
begin
  Result := FindWindowA('TKestrinForm', nil);
  while Result <> 0 do
  begin
    GetWindowThreadProcessId(Result, @Process);
    if Process = GetCurrentProcessId then
      Exit;
    Result := FindWindowExA(0, Result, 'TKestrinForm', nil);
  end;
end;

procedure TWatcher.Execute;
var
  Form, Child: HWND;
  I, Len: Integer;
  Marker: THandle;
begin
  Form := 0;
  for I := 1 to 300 do
  begin
    Form := ResultWindow;
    if (Form <> 0) and IsWindowVisible(Form) then
      Break;
    Sleep(100);
  end;
  if Form = 0 then
    Exit;
  Seen := True;
  Child := GetWindow(Form, GW_CHILD);
  Len := SendMessageA(Child, WM_GETTEXTLENGTH, 0, 0);
  SetLength(Text, Len + 1);
  SetLength(Text, SendMessageA(Child, WM_GETTEXT, Len + 1, LPARAM(PAnsiChar(Text))));
  if ShotFile <> '' then
  begin
    Marker := CreateFileA(PAnsiChar(ShotFile), GENERIC_WRITE, 0, nil, CREATE_ALWAYS, 0, 0);
    CloseHandle(Marker);
    for I := 1 to 300 do
    begin
      if not FileExists(ShotFile) then
        Break;
      Sleep(100);
    end;
  end;
  PostMessageA(Form, WM_CLOSE, 0, 0);
end;

procedure TestWindow(const ShotFile: AnsiString);
var
  LeakCheck: TKestrinMemCheck;
  Watcher: TWatcher;
  First, Second: TOrder;
  Text: AnsiString;
  Report: TStringList;
  Same: Boolean;
  I, From, At: Integer;
  Named: AnsiString;
begin
  Watcher := TWatcher.Create(True);
  Watcher.ShotFile := ShotFile;
  Report := TStringList.Create;
  LeakCheck := TKestrinMemCheck.Create(Scratch);
  LeakCheck.KeepLogs := True;
  LeakCheck.ReportFile := Scratch + '\window-report.txt';
  LeakCheck.Start;
  Leak(First, Second, Text);
  Watcher.Start;
  Same := LeakCheck.Check(nil);
  Watcher.WaitFor;
  { Beside the window, this program's report: named, with its sites. }
  Named := ReadFileText(LeakCheck.ReportFile);
  Check(CountOf(RawUtf8('Ｃ'#9'TOrder'), Named) = 2, 'the report file names the orders: ' +
    Shown(Named));
  Check(Pos(RawUtf8('Ｓ'#9'订单未保存'), Named) > 0, 'and the string');
  Check(Pos('Leaks by allocation site', Named) > 0, 'and groups them by site');
  DeleteFile(LeakCheck.ReportFile);
  Check(Watcher.Seen, 'the result window shows');
  Check(not Same, 'the window''s call reports the difference');
  { The window shows the library's own report of the same logs, each line
    ended by CR LF: the header first, then each leak line's address, nine
    bytes and mark, in the report's order (the rest is the library's
    description, which the window shows in its own way: its bytes may even
    hold line ends). }
  KestrinAnalyze(LeakCheck.LaterLog, LeakCheck.BaselineLog, Report, False);
  Check(Report.Count = 5, 'three leaks: ' + Shown(Report.Text));
  Check(Pos(Report[0] + #13#10, Watcher.Text) = 1, 'the window''s header: ' + Shown(Watcher.Text));
  From := 1;
  for I := 1 to Report.Count - 2 do
  begin
    At := Pos(#13#10 + Copy(Report[I], 1, 20), Watcher.Text, From);
    Check(At > 0, 'the window''s line ' + IntToStr(I) + ', ' + Shown(Copy(Report[I], 1, 20)) +
      ', in order: ' + Shown(Watcher.Text));
    if At > 0 then
      From := At + 22;
  end;
  Check(Copy(Watcher.Text, Length(Watcher.Text) - 3, 4) = #13#10#13#10,
    'the window''s text ends with the empty line');
  Check(Pos(IntToHex(PtrUInt(First), 8) + #9, Watcher.Text) > 0, 'with the first order''s line');
  Check(Pos(IntToHex(PtrUInt(Second), 8) + #9, Watcher.Text) > 0, 'and the second''s');
  Check(Pos(IntToHex(PtrUInt(Pointer(Text) - 12), 8) + #9, Watcher.Text) > 0, 'and the string''s');
  Check(ResultWindow = 0, 'the window is gone after the call');
  DeleteFile(LeakCheck.LaterLog);
  DeleteFile(LeakCheck.BaselineLog);
  Watcher.Free;
  LeakCheck.Free;
  Report.Free;
  First.Free;
  Second.Free;
end;

{ --- at exit ------------------------------------------------------------- }

var
  AtExitReport: TStringList;
  AtExitLeak: TOrder;
  AtExitLine: Integer;

const
  LeakExitCode = 3;

{ Runs after the check at exit (exit procedures run last registered first):
  the report with the leak's stack, the file beside the program, the exit
  code asked for. }
procedure PrintAtExitReport;
var
  Site, Saved: AnsiString;
  ReportFile: AnsiString;
begin
  Site := Format('allocated at TESTATEXIT (PascalHost.pas:%d)', [AtExitLine]);
  Check(CountEnding(AtExitReport, ObjectDesc('TOrder')) = 1, 'the check at exit names the leak: ' +
    Shown(AtExitReport.Text));
  Check(Contains(AtExitReport, LeakLine(AtExitLeak, TOrder.InstanceSize, ObjectDesc('TOrder'))),
    'with its address and size');
  Check(Pos('    ' + Site, AtExitReport.Text) > 0, 'its stack after it: ' + Shown(AtExitReport.Text));
  Check(Pos('1 block, 16 bytes, TOrder, ' + Site, AtExitReport.Text) > 0, 'and its group');
  Check(KestrinLeaksAtExit = 1, 'one block leaked at exit: ' + IntToStr(KestrinLeaksAtExit));
  Check(ExitCode = LeakExitCode, 'the exit code asked for: ' + IntToStr(ExitCode));
  ReportFile := ChangeFileExt(ParamStr(0), '.leaks.txt');
  CheckEqual(ReportFile, KestrinShutdownReportFile, 'the report''s file beside the program');
  Check(FileExists(ReportFile), 'the report''s file is written');
  if FileExists(ReportFile) then
  begin
    Saved := ReadFileText(ReportFile);
    Check(Pos(Site, Saved) > 0, 'the file holds the leak''s site: ' + Shown(Saved));
    Check(Pos(UTF8Encode(UnicodeString('未释放的内存：')), Saved) = 1, 'as UTF-8');
    DeleteFile(ReportFile);
  end;
  SetCurrentDir(ExtractFilePath(ParamStr(0)));
  RemoveTree(Scratch);
  Check(not DirectoryExists(Scratch), 'the scratch folder goes: ' + Scratch);
  if Failures = 0 then
    WriteLn('PascalHost: at-exit passed');
  ExitCode := Failures;
end;

procedure TestAtExit;
begin
  AtExitReport := TStringList.Create;
  AddExitProc(@PrintAtExitReport);
  DeleteFile(KestrinShutdownReportFile);
  KestrinCheckAtExit(AtExitReport, LeakExitCode);
  AtExitLeak := TOrder.Create; AtExitLine := StrToInt({$I %LINE%});
  WriteLn('PascalHost: the program ends');
end;

{ --- main ---------------------------------------------------------------- }

var
  Command: AnsiString;
  Buffer: array[0..MAX_PATH] of AnsiChar;
begin
  Command := ParamStr(1);
  { A scratch folder of its own, and the temporary folder inside it, where
    the library makes its index file. }
  SetString(Scratch, Buffer, GetTempPathA(SizeOf(Buffer), Buffer));
  Scratch := Format('%skestrin-pascal-%s-%u', [Scratch, Command, GetCurrentProcessId]);
  TempFolder := Scratch + '\temp';
  ForceDirectories(TempFolder);
  SetEnvironmentVariableA('TMP', PAnsiChar(TempFolder));
  SetEnvironmentVariableA('TEMP', PAnsiChar(TempFolder));

  if Command = 'describe' then
    TestDescribe
  else if Command = 'names' then
    TestNames
  else if Command = 'compare' then
    TestCompare
  else if Command = 'leaks' then
    TestLeaks
  else if Command = 'stacks' then
    TestStacks
  else if Command = 'exceptions' then
    TestExceptions
  else if Command = 'check-end' then
    TestCheckEnd
  else if Command = 'chain' then
    TestChain
  else if Command = 'window' then
    TestWindow(ParamStr(2))
  else if Command = 'at-exit' then
  begin
    TestAtExit;
    Exit;
  end
  else
  begin
    WriteLn('usage: PascalHost describe|names|compare|leaks|stacks|exceptions|check-end|chain|window [FILE]|at-exit');
    Halt(100);
  end;
  SetCurrentDir(ExtractFilePath(ParamStr(0))); { a test may have left it in the scratch folder }
  RemoveTree(Scratch);
  Check(not DirectoryExists(Scratch), 'the scratch folder goes: ' + Scratch);
  { chain: ManagerAbove says it at the very end. }
  if (Failures = 0) and (Command <> 'chain') then
    WriteLn('PascalHost: ', Command, ' passed');
  if Failures > 100 then
    Failures := 100;
  Halt(Failures);
end.
