{ Kestrin.pas - Kestrin.dll for Free Pascal hosts (i386-win32).

  The three exports as kestrin.h declares them, the report list
  IKestrinLines and TKestrinLines over any TStrings, the library's errors as
  EKestrinError (class, message, number), and the names of this program's
  own objects and strings, which the library's describer does not know:
  a leak line whose block holds a Free Pascal object gets "Ｃ" and the class
  name, one that holds a Free Pascal string gets "Ｓ" and the text.

  Needs the structured exceptions of Free Pascal's i386-win32 run-time
  library (its default): the library's errors and the exceptions your list
  raises travel as Win32 exceptions through the library's frames. }
unit Kestrin;

{$mode objfpc}{$H+}
{$Q-}{$R-}

{$ifndef FPC_USE_WIN32_SEH}
  {$fatal Kestrin needs a compiler with structured exceptions (the default of i386-win32): without them an error of Kestrin.dll ends the program and an exception raised in the report list skips the library's clean-up}
{$endif}

interface

uses
  Windows, SysUtils, Classes;

const
  KestrinLibrary = 'Kestrin.dll';
  { The exception code of every error that leaves an export. }
  KESTRIN_EXCEPTION_CODE = DWORD($E04B5354);

type
  { The host's report list, in the slot order of kestrin.h. The library calls
    only the five methods below (never QueryInterface, _AddRef, _Release);
    texts are GBK bytes with their length, valid during the call only. A
    negative result is a failure of the list; an exception raised here comes
    back, after the library's clean-up, from the call to your own handler. }
  IKestrinLines = interface(IUnknown)
    ['{A4DC05AA-1E3F-4BBA-B11B-1DB67F2E0A18}']
    function GetCount(out Count: Integer): HRESULT; stdcall;
    function Add(Text: PAnsiChar; Length: Integer): HRESULT; stdcall;
    function Insert(Index: Integer; Text: PAnsiChar; Length: Integer): HRESULT; stdcall;
    function BeginUpdate: HRESULT; stdcall;
    function EndUpdate: HRESULT; stdcall;
  end;

  { An error of Kestrin.dll: Message is the library's GBK text, ErrorClass
    its class ("EWin32Error", "EWin32FileError", "EBtIdxError",
    "EAssertionFailed", "EOutOfMemory", "Exception"), ErrorCode the system
    error number (EWin32Error), else 0. The library raises EWin32FileError
    for what its file class finds by itself, without a system call (a log
    that does not exist or is a folder), with the number 0: from
    KestrinAnalyze and KestrinAnalyzeAndShow (and so from a check), such an
    error has the system's error for the first log that cannot be opened
    for reading instead (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
    ERROR_ACCESS_DENIED, ...), and 0 when both can. }
  EKestrinError = class(Exception)
  private
    FErrorClass: AnsiString;
    FErrorCode: DWORD;
  public
    constructor CreateFromRecord(const Rec: TExceptionRecord);
    property ErrorClass: AnsiString read FErrorClass;
    property ErrorCode: DWORD read FErrorCode;
  end;

  { IKestrinLines over a TStrings: Add and Insert add the line (bytes as
    they come), Begin/EndUpdate bracket the list's updates. With NameBlocks
    (the default) every leak line is given to KestrinNameLine first, so the
    program's own objects and strings are named. Exceptions of the TStrings
    (EStringListError, EOutOfMemory, those of a descendant) pass through. }
  TKestrinLines = class(TInterfacedObject, IKestrinLines)
  private
    FStrings: TStrings;
    FNameBlocks: Boolean;
    function LineOf(Text: PAnsiChar; Length: Integer): AnsiString;
  public
    constructor Create(AStrings: TStrings; ANameBlocks: Boolean = True);
    function GetCount(out Count: Integer): HRESULT; stdcall;
    function Add(Text: PAnsiChar; Length: Integer): HRESULT; stdcall;
    function Insert(Index: Integer; Text: PAnsiChar; Length: Integer): HRESULT; stdcall;
    function BeginUpdate: HRESULT; stdcall;
    function EndUpdate: HRESULT; stdcall;
    property Strings: TStrings read FStrings;
  end;

  { Describes the block at Address as an object or string of this program
    (Desc: the mark, a tab, the class name or text), or returns False. }
  TKestrinDescriber = function(Address: Pointer; out Desc: AnsiString): Boolean;

var
  { The describer KestrinNameLine uses. KestrinMemLog puts its own in
    place, which describes only blocks still live in its table and keeps
    them from being freed while it reads. }
  KestrinDescribeBlock: TKestrinDescriber = nil;

{ The exports (kestrin.h). Errors leave them as EExternalException with
  code KESTRIN_EXCEPTION_CODE; the Kestrin* calls below raise EKestrinError
  instead. }
function AnalyzeMemoryAndShow(LaterLog, BaselineLog: PAnsiChar; OwnerWnd: HWND): Boolean;
  stdcall; external KestrinLibrary;
function AnalyzeMemory(LaterLog, BaselineLog: PAnsiChar; Lines: IKestrinLines): Boolean;
  stdcall; external KestrinLibrary;
function GetMemoryDesc(Address: Pointer; Buffer: PAnsiChar; BufferSize: Integer): Integer;
  stdcall; external KestrinLibrary;

{ True when E is an error of Kestrin.dll (an EExternal of its code). }
function IsKestrinError(E: Exception): Boolean;
{ Raises EKestrinError for an error of Kestrin.dll; returns for any other
  exception (re-raise it yourself). }
procedure RaiseKestrinError(E: Exception);

{ AnalyzeMemory into Strings (through TKestrinLines, which names this
  program's objects and strings unless NameBlocks is False). }
function KestrinAnalyze(const LaterLog, BaselineLog: AnsiString; Strings: TStrings;
  NameBlocks: Boolean = True): Boolean;
{ AnalyzeMemoryAndShow: the library's window shows its own descriptions. }
function KestrinAnalyzeAndShow(const LaterLog, BaselineLog: AnsiString;
  Owner: HWND = 0): Boolean;
{ GetMemoryDesc's description, or this program's name for the block. }
function KestrinDescribe(Address: Pointer): AnsiString;

{ True and the block's address when Line is a leak line: eight hex digits,
  a tab, at least the nine bytes. }
function KestrinLeakLineAddress(const Line: AnsiString; out Address: PtrUInt): Boolean;

{ Replaces the description of a leak line ("XXXXXXXX<tab>" and nine bytes,
  then the library's description) by the one KestrinDescribeBlock gives;
  returns False and leaves Line as it is when there is none. }
function KestrinNameLine(var Line: AnsiString): Boolean;

const
  { Characters of a string shown at most. }
  KestrinMaxShownText = 8191;

type
  { What KestrinReadPascalBlock found: Mark is 'C' (an object: Text holds
    the class name) or 'S' (a string: Text holds its text in the ANSI code
    page), Length the bytes of Text. }
  TKestrinPascalBlock = record
    Mark: AnsiChar;
    Length: Integer;
    Text: array[0..2 * KestrinMaxShownText + 1] of AnsiChar;
  end;

{ The reader of Free Pascal's layouts, for a block of Size bytes (0:
  unknown). Reads only committed, readable pages and allocates nothing on
  the Pascal heap (so it may run under a memory manager's lock).
  An object: its first word is a class record inside this program's image
  (record+0 is the instance size, record+4 its negation, record+12 points at
  the class name, also inside the image), no larger than the block.
  A string: code page word, element size word (1 or 2), reference count,
  length, the characters and a zero character, all inside the block; texts
  of another code page are converted to the ANSI one. }
function KestrinReadPascalBlock(Address: Pointer; Size: PtrUInt;
  var Block: TKestrinPascalBlock): Boolean;

{ The description of such a block: "Ｃ<tab>name" or "Ｓ<tab>text". }
function KestrinPascalBlockDesc(const Block: TKestrinPascalBlock): AnsiString;

{ True when the Size bytes at P lie in committed, readable pages (neither
  no-access nor guard pages); False for Size 0. }
function KestrinReadable(P: Pointer; Size: PtrUInt): Boolean;

{ KestrinReadPascalBlock and its description, in one. }
function KestrinPascalDesc(Address: Pointer; Size: PtrUInt; out Desc: AnsiString): Boolean;

implementation

const
  MarkObject = #$A3#$C3; { Ｃ in GBK }
  MarkString = #$A3#$D3; { Ｓ in GBK }
  LeakLinePrefix = 18;   { address, tab, the log's nine bytes }

{ --- reading memory without faulting ------------------------------------- }

function Readable(P: Pointer; Size: PtrUInt): Boolean;
var
  Info: TMemoryBasicInformation;
  Cur, Last: PtrUInt;
begin
  Result := False;
  if (Size = 0) or (PtrUInt(P) < $10000) or (PtrUInt(P) + Size - 1 < PtrUInt(P)) then
    Exit;
  Cur := PtrUInt(P);
  Last := Cur + Size - 1;
  repeat
    if VirtualQuery(Pointer(Cur), @Info, SizeOf(Info)) <> SizeOf(Info) then
      Exit;
    if (Info.State <> MEM_COMMIT) or (Info.Protect and (PAGE_NOACCESS or PAGE_GUARD) <> 0) or
       (Info.Protect and (PAGE_READONLY or PAGE_READWRITE or PAGE_WRITECOPY or PAGE_EXECUTE_READ or
        PAGE_EXECUTE_READWRITE or PAGE_EXECUTE_WRITECOPY) = 0) then
      Exit;
    if PtrUInt(Info.BaseAddress) + Info.RegionSize - 1 >= Last then
      Break;
    Cur := PtrUInt(Info.BaseAddress) + Info.RegionSize;
  until False;
  Result := True;
end;

function KestrinReadable(P: Pointer; Size: PtrUInt): Boolean;
begin
  Result := Readable(P, Size);
end;

var
  ImageBase, ImageLimit: PtrUInt; { this program's image: [ImageBase, ImageLimit) }

procedure FindImage;
var
  Base, NtHeaders: PtrUInt;
begin
  Base := PtrUInt(GetModuleHandle(nil));
  if not Readable(Pointer(Base), $40) then
    Exit;
  NtHeaders := Base + PLongWord(Base + $3C)^;
  if not Readable(Pointer(NtHeaders), $54) or (PLongWord(NtHeaders)^ <> $00004550) then
    Exit;
  ImageLimit := Base + PLongWord(NtHeaders + $50)^; { OptionalHeader.SizeOfImage }
  ImageBase := Base;
end;

function InImage(P, Size: PtrUInt): Boolean;
begin
  Result := (P >= ImageBase) and (P < ImageLimit) and (ImageLimit - P >= Size) and
    Readable(Pointer(P), Size);
end;

{ --- the describer of Free Pascal's layouts ------------------------------ }

function ReadObject(Address: Pointer; Size: PtrUInt; var Block: TKestrinPascalBlock): Boolean;
var
  Vmt, NamePtr, InstanceSize: PtrUInt;
  Name: PShortString;
  I: Integer;
begin
  Result := False;
  Vmt := PPtrUInt(Address)^;
  if not InImage(Vmt, 16) then
    Exit;
  InstanceSize := PPtrUInt(Vmt)^;
  if (InstanceSize < SizeOf(Pointer)) or (PPtrInt(Vmt + 4)^ <> -PtrInt(InstanceSize)) or
     ((Size <> 0) and (InstanceSize > Size)) then
    Exit;
  NamePtr := PPtrUInt(Vmt + 12)^;
  if not InImage(NamePtr, 1) then
    Exit;
  Name := PShortString(NamePtr);
  if (Length(Name^) = 0) or not InImage(NamePtr, 1 + Length(Name^)) then
    Exit;
  for I := 1 to Length(Name^) do
    if not (Name^[I] in [#$21..#$7E]) then
      Exit;
  Block.Mark := 'C';
  Block.Length := Length(Name^);
  Move(Name^[1], Block.Text[0], Block.Length);
  Result := True;
end;

function ReadString(Address: Pointer; Size: PtrUInt; var Block: TKestrinPascalBlock): Boolean;
const
  HeaderSize = 12; { code page, element size, reference count, length }
var
  CodePage, ElementSize: Word;
  RefCount, Len, Shown, Wide: Integer;
  Text: PAnsiChar;
  Chars: array[0..KestrinMaxShownText] of WideChar;
begin
  Result := False;
  CodePage := PWord(Address)^;
  ElementSize := PWord(Address + 2)^;
  RefCount := PInteger(Address + 4)^;
  Len := PInteger(Address + 8)^;
  if not (ElementSize in [1, 2]) or (RefCount < 1) or (Len < 1) or (Len > MaxInt div 4) then
    Exit;
  if (Size <> 0) and (HeaderSize + PtrUInt(Len + 1) * ElementSize > Size) then
    Exit;
  if not Readable(Address, HeaderSize + PtrUInt(Len + 1) * ElementSize) then
    Exit;
  Text := PAnsiChar(Address) + HeaderSize;
  Shown := Len;
  if Shown > KestrinMaxShownText then
    Shown := KestrinMaxShownText;
  if ElementSize = 1 then
  begin
    if Text[Len] <> #0 then
      Exit;
    if (CodePage = 0) or (CodePage = $FFFF) or (CodePage = GetACP) then
    begin
      Move(Text^, Block.Text[0], Shown);
      Block.Length := Shown;
    end
    else
    begin
      { Another code page (UTF-8, say): the report is in the ANSI one. }
      Wide := MultiByteToWideChar(CodePage, 0, Text, Shown, @Chars[0], Length(Chars));
      if Wide <= 0 then
        Exit;
      Block.Length := WideCharToMultiByte(CP_ACP, 0, @Chars[0], Wide, @Block.Text[0],
        SizeOf(Block.Text), nil, nil);
    end;
  end
  else
  begin
    if PWideChar(Text)[Len] <> #0 then
      Exit;
    Block.Length := WideCharToMultiByte(CP_ACP, 0, PWideChar(Text), Shown, @Block.Text[0],
      SizeOf(Block.Text), nil, nil);
  end;
  if Block.Length <= 0 then
    Exit;
  Block.Mark := 'S';
  Result := True;
end;

function KestrinReadPascalBlock(Address: Pointer; Size: PtrUInt;
  var Block: TKestrinPascalBlock): Boolean;
begin
  Block.Mark := #0;
  Block.Length := 0;
  Result := False;
  if (Size <> 0) and (Size < SizeOf(Pointer)) then
    Exit;
  if not Readable(Address, SizeOf(Pointer)) then
    Exit;
  Result := ReadObject(Address, Size, Block);
  if not Result and ((Size = 0) or (Size >= 13)) and Readable(Address, 12) then
    Result := ReadString(Address, Size, Block);
end;

function KestrinPascalBlockDesc(const Block: TKestrinPascalBlock): AnsiString;
var
  Text: AnsiString;
begin
  SetString(Text, PAnsiChar(@Block.Text[0]), Block.Length);
  if Block.Mark = 'C' then
    Result := MarkObject + #9 + Text
  else
    Result := MarkString + #9 + Text;
end;

function KestrinPascalDesc(Address: Pointer; Size: PtrUInt; out Desc: AnsiString): Boolean;
var
  Block: TKestrinPascalBlock;
begin
  Desc := '';
  Result := KestrinReadPascalBlock(Address, Size, Block);
  if Result then
    Desc := KestrinPascalBlockDesc(Block);
end;

function DescribeAnyBlock(Address: Pointer; out Desc: AnsiString): Boolean;
begin
  Result := KestrinPascalDesc(Address, 0, Desc);
end;

function KestrinLeakLineAddress(const Line: AnsiString; out Address: PtrUInt): Boolean;
var
  I: Integer;
  Digit: Byte;
begin
  Result := False;
  Address := 0;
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
  Result := True;
end;

function KestrinNameLine(var Line: AnsiString): Boolean;
var
  Address: PtrUInt;
  Desc: AnsiString;
begin
  Result := False;
  if not Assigned(KestrinDescribeBlock) or not KestrinLeakLineAddress(Line, Address) then
    Exit;
  if not KestrinDescribeBlock(Pointer(Address), Desc) then
    Exit;
  Line := Copy(Line, 1, LeakLinePrefix) + Desc;
  Result := True;
end;

{ --- errors -------------------------------------------------------------- }

{ The text at P up to its zero byte, at most Max bytes, readable ones only. }
function BoundedText(P: PAnsiChar; Max: Integer): AnsiString;
var
  N: Integer;
begin
  N := 0;
  while (N < Max) and Readable(P + N, 1) and (P[N] <> #0) do
    Inc(N);
  SetString(Result, P, N);
end;

constructor EKestrinError.CreateFromRecord(const Rec: TExceptionRecord);
var
  Text: AnsiString;
  Len: PtrUInt;
begin
  { The texts are copied now: they are valid only until this thread calls
    the library again. A record of another program with this code may hold
    anything: only readable texts are taken. }
  Text := '';
  Len := PtrUInt(Rec.ExceptionInformation[1]);
  if (Len > 0) and Readable(Pointer(Rec.ExceptionInformation[0]), Len) then
    SetString(Text, PAnsiChar(Rec.ExceptionInformation[0]), Len);
  inherited Create(Text);
  FErrorClass := BoundedText(PAnsiChar(Rec.ExceptionInformation[2]), 64);
  FErrorCode := DWORD(PtrUInt(Rec.ExceptionInformation[3]));
end;

function IsKestrinError(E: Exception): Boolean;
begin
  Result := (E is EExternal) and (EExternal(E).ExceptionRecord^.ExceptionCode = KESTRIN_EXCEPTION_CODE)
    and (EExternal(E).ExceptionRecord^.NumberParameters >= 4);
end;

procedure RaiseKestrinError(E: Exception);
begin
  if IsKestrinError(E) then
    raise EKestrinError.CreateFromRecord(EExternal(E).ExceptionRecord^);
end;

{ --- TKestrinLines ------------------------------------------------------- }

constructor TKestrinLines.Create(AStrings: TStrings; ANameBlocks: Boolean);
begin
  inherited Create;
  FStrings := AStrings;
  FNameBlocks := ANameBlocks;
end;

function TKestrinLines.LineOf(Text: PAnsiChar; Length: Integer): AnsiString;
begin
  SetString(Result, Text, Length);
  if FNameBlocks then
    KestrinNameLine(Result);
end;

function TKestrinLines.GetCount(out Count: Integer): HRESULT; stdcall;
begin
  Count := FStrings.Count;
  Result := S_OK;
end;

function TKestrinLines.Add(Text: PAnsiChar; Length: Integer): HRESULT; stdcall;
begin
  FStrings.Add(LineOf(Text, Length));
  Result := S_OK;
end;

function TKestrinLines.Insert(Index: Integer; Text: PAnsiChar; Length: Integer): HRESULT; stdcall;
begin
  FStrings.Insert(Index, LineOf(Text, Length));
  Result := S_OK;
end;

function TKestrinLines.BeginUpdate: HRESULT; stdcall;
begin
  FStrings.BeginUpdate;
  Result := S_OK;
end;

function TKestrinLines.EndUpdate: HRESULT; stdcall;
begin
  FStrings.EndUpdate;
  Result := S_OK;
end;

{ --- the calls with EKestrinError ---------------------------------------- }

{ The system's error when FileName cannot be opened for reading as the
  library opens a log, else 0. }
function OpenError(const FileName: AnsiString): DWORD;
var
  Handle: THandle;
begin
  Handle := CreateFileA(PAnsiChar(FileName), GENERIC_READ, FILE_SHARE_READ or FILE_SHARE_WRITE,
    nil, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  if Handle = INVALID_HANDLE_VALUE then
    Exit(GetLastError);
  CloseHandle(Handle);
  Result := 0;
end;

{ As RaiseKestrinError for the error of a call on the two logs, with the
  system's error of a log for the library's own file errors. }
procedure RaiseLogsError(E: Exception; const LaterLog, BaselineLog: AnsiString);
var
  K: EKestrinError;
begin
  if not IsKestrinError(E) then
    Exit;
  K := EKestrinError.CreateFromRecord(EExternal(E).ExceptionRecord^);
  if (K.FErrorClass = 'EWin32FileError') and (K.FErrorCode = 0) then
  begin
    K.FErrorCode := OpenError(LaterLog);
    if K.FErrorCode = 0 then
      K.FErrorCode := OpenError(BaselineLog);
  end;
  raise K;
end;

function KestrinAnalyze(const LaterLog, BaselineLog: AnsiString; Strings: TStrings;
  NameBlocks: Boolean): Boolean;
var
  Lines: IKestrinLines;
begin
  Lines := TKestrinLines.Create(Strings, NameBlocks);
  try
    Result := AnalyzeMemory(PAnsiChar(LaterLog), PAnsiChar(BaselineLog), Lines);
  except
    on E: EExternal do
    begin
      RaiseLogsError(E, LaterLog, BaselineLog);
      raise;
    end;
  end;
end;

function KestrinAnalyzeAndShow(const LaterLog, BaselineLog: AnsiString; Owner: HWND): Boolean;
begin
  try
    Result := AnalyzeMemoryAndShow(PAnsiChar(LaterLog), PAnsiChar(BaselineLog), Owner);
  except
    on E: EExternal do
    begin
      RaiseLogsError(E, LaterLog, BaselineLog);
      raise;
    end;
  end;
end;

function KestrinDescribe(Address: Pointer): AnsiString;
var
  Len: Integer;
begin
  if Assigned(KestrinDescribeBlock) and KestrinDescribeBlock(Address, Result) then
    Exit;
  SetLength(Result, 256);
  Len := GetMemoryDesc(Address, PAnsiChar(Result), 255);
  if Len > 255 then
  begin
    SetLength(Result, Len);
    GetMemoryDesc(Address, PAnsiChar(Result), Len);
  end;
  SetLength(Result, Len);
end;

initialization
  FindImage;
  KestrinDescribeBlock := @DescribeAnyBlock;
end.
