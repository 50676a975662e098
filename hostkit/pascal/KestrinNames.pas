{ KestrinNames.pas - the kit's name for a block whose size it knows (the
  block table of KestrinMemLog): what the block is, read from its own bytes
  only, never a byte past its end.

  Tried in this order: a Free Pascal object or string (Kestrin's reader of
  those layouts, bounded by the size), a Free Pascal dynamic array, the
  library's own string record, a zero-terminated text, and otherwise its
  first bytes. A block too small for a string record is never taken for
  one, and a description never shows what lies after the block (the
  library's describer reads 16 bytes and a string's text wherever they
  end). }
unit KestrinNames;

{$mode objfpc}{$H+}
{$Q-}{$R-}

interface

uses
  Windows, SysUtils, Kestrin;

type
  TKestrinBlockKind = (
    kbObject,        { a Free Pascal object: Block.Text is its class name }
    kbString,        { a Free Pascal string: Block.Text is its text }
    kbDynamicArray,  { reference count, high index, Count elements of ElementSize }
    kbCountedString, { the library's record: reference count, length, characters, a zero byte }
    kbText,          { a zero-terminated ASCII or GBK text from the block's start }
    kbBytes          { nothing better: Bytes alone }
  );

  TKestrinBlockNote = record
    Kind: TKestrinBlockKind;
    { Dynamic array: its elements and their size, and the first bytes of
      the elements (up to 16, none past the block). }
    Count, ElementSize: PtrUInt;
    ElementByteCount: Integer;
    ElementBytes: array[0..15] of Byte;
    { Counted string and text: Block.Text holds only its beginning. }
    Truncated: Boolean;
    { The block's first bytes: up to 16, none past its end. }
    ByteCount: Integer;
    Bytes: array[0..15] of Byte;
    { Object, string, counted string, text: Mark and Text. }
    Block: TKestrinPascalBlock;
  end;

const
  { The mark of a dynamic array's description (Ａ in GBK, beside the
    library's Ｂ, Ｃ, Ｓ). }
  KestrinMarkArray = #$A3#$C1;
  { Bytes of a counted string's or text's beginning shown at most. }
  KestrinMaxNoteText = 255;

{ What the block of Size bytes at Address is (Note). Every byte of the
  block must be readable: it is checked (committed, readable pages) and
  False returned otherwise. Allocates nothing on the Pascal heap. }
function KestrinNoteSizedBlock(Address: Pointer; Size: PtrUInt;
  var Note: TKestrinBlockNote): Boolean;

{ The description of a note, as a report line carries it after the nine
  bytes: "Ｃ<tab>TOrder", "Ｓ<tab>text",
  "Ａ<tab>dynamic array, 4 elements of 4 bytes: 01000000...",
  "Ｂ<tab>48656C6C6F... "Hello world"" (a text beside its bytes),
  "Ｂ<tab>0100000003000000" (at most 16 bytes, none past the block). }
function KestrinBlockNoteDesc(const Note: TKestrinBlockNote): AnsiString;

implementation

const
  MarkString = #$A3#$D3; { Ｓ }
  MarkBytes = #$A3#$C2;  { Ｂ }
  { A text shows at least this many characters, and is looked for its zero
    byte this far at most. }
  TextMinChars = 4;
  TextScanLimit = 65536;
  { The library's string record: its describer's bounds. }
  RecordMaxRefs = 9999;
  RecordMaxLength = 8191;
  { A dynamic array's reference count; a string's first word (code page
    and element size) is 65536 or more, so it is never taken for one. }
  ArrayMaxRefs = $FFFF;
  ArrayHeader = 2 * SizeOf(LongInt);

{ A Free Pascal dynamic array: reference count, high index, and exactly the
  elements after them, of 1, 2, 4, 8 or 16 bytes (what SetLength asks the
  memory manager for). }
function DynamicArray(Address: PByte; Size: PtrUInt; var Note: TKestrinBlockNote): Boolean;
var
  Refs, High: LongInt;
  Count, Payload: PtrUInt;
begin
  Result := False;
  if Size <= ArrayHeader then
    Exit;
  Refs := PLongInt(Address)^;
  High := PLongInt(Address + 4)^;
  if (Refs < 1) or (Refs > ArrayMaxRefs) or (High < 0) then
    Exit;
  Count := PtrUInt(High) + 1;
  Payload := Size - ArrayHeader;
  if Payload mod Count <> 0 then
    Exit;
  case Payload div Count of
    1, 2, 4, 8, 16: ;
  else
    Exit;
  end;
  Note.Count := Count;
  Note.ElementSize := Payload div Count;
  Note.ElementByteCount := SizeOf(Note.ElementBytes);
  if PtrUInt(Note.ElementByteCount) > Payload then
    Note.ElementByteCount := Payload;
  Move(Address[ArrayHeader], Note.ElementBytes[0], Note.ElementByteCount);
  Result := True;
end;

{ Up to KestrinMaxNoteText bytes of Text into the note, cut before a zero
  byte. }
procedure KeepText(Text: PAnsiChar; Length: PtrUInt; var Note: TKestrinBlockNote);
var
  Kept: PtrUInt;
begin
  Kept := 0;
  while (Kept < Length) and (Kept < KestrinMaxNoteText) and (Text[Kept] <> #0) do
    Inc(Kept);
  Move(Text^, Note.Block.Text[0], Kept);
  Note.Block.Length := Kept;
  Note.Truncated := Kept < Length;
end;

{ The library's record, all inside the block: reference count, length,
  the characters, a zero byte. }
function CountedString(Address: PByte; Size: PtrUInt; var Note: TKestrinBlockNote): Boolean;
var
  Refs, Len: LongWord;
begin
  Result := False;
  if Size < 10 then
    Exit;
  Refs := PLongWord(Address)^;
  Len := PLongWord(Address + 4)^;
  if (Refs > RecordMaxRefs) or (Len = 0) or (Len > RecordMaxLength) or (Size < 8 + Len + 1) or
     (Address[8 + Len] <> 0) or (Address[8] < $20) then
    Exit;
  Note.Block.Mark := 'S';
  KeepText(PAnsiChar(Address + 8), Len, Note);
  Result := True;
end;

{ A zero-terminated text from the block's start, its zero byte inside the
  block: ASCII letters and marks, tab and line ends, GBK's double bytes;
  it begins with a character to see. }
function TextInBlock(Address: PByte; Size: PtrUInt; var Note: TKestrinBlockNote): Boolean;
var
  I, Limit, Chars, Whole: PtrUInt;
  B: Byte;
  Lead: Boolean;
begin
  Result := False;
  if Size <= TextMinChars then
    Exit;
  Limit := Size;
  if Limit > TextScanLimit then
    Limit := TextScanLimit;
  Chars := 0;
  Whole := 0; { bytes of whole characters before the current one }
  Lead := False;
  I := 0;
  while I < Limit do
  begin
    B := Address[I];
    if Lead then
    begin
      Lead := False;
      if (B < $40) or (B = $7F) or (B = $FF) then
        Exit;
    end
    else if B = 0 then
      Break
    else if (B >= $81) and (B <= $FE) then
    begin
      Lead := True;
      Inc(Chars);
    end
    else if (B >= $20) and (B <= $7E) or (I > 0) and (B in [9, 10, 13]) then
      Inc(Chars)
    else
      Exit;
    Inc(I);
    if not Lead and (I <= KestrinMaxNoteText) then
      Whole := I;
  end;
  if (I = Limit) or Lead or (Chars < TextMinChars) then
    Exit;
  Move(Address^, Note.Block.Text[0], Whole);
  Note.Block.Length := Whole;
  Note.Truncated := Whole < I;
  Result := True;
end;

function KestrinNoteSizedBlock(Address: Pointer; Size: PtrUInt;
  var Note: TKestrinBlockNote): Boolean;
begin
  Note.Kind := kbBytes;
  Note.Count := 0;
  Note.ElementSize := 0;
  Note.ElementByteCount := 0;
  Note.Truncated := False;
  Note.Block.Mark := #0;
  Note.Block.Length := 0;
  Note.ByteCount := 0;
  Result := (Size = 0) or KestrinReadable(Address, Size);
  if not Result then
    Exit;
  Note.ByteCount := SizeOf(Note.Bytes);
  if PtrUInt(Note.ByteCount) > Size then
    Note.ByteCount := Size;
  Move(Address^, Note.Bytes[0], Note.ByteCount);
  if Size = 0 then
    Exit;
  if KestrinReadPascalBlock(Address, Size, Note.Block) then
  begin
    if Note.Block.Mark = 'C' then
      Note.Kind := kbObject
    else
      Note.Kind := kbString;
  end
  else if DynamicArray(Address, Size, Note) then
    Note.Kind := kbDynamicArray
  else if CountedString(Address, Size, Note) then
    Note.Kind := kbCountedString
  else if TextInBlock(Address, Size, Note) then
    Note.Kind := kbText;
end;

function Hex(const Bytes: array of Byte; Count: Integer): AnsiString;
const
  Digits: array[0..15] of AnsiChar = '0123456789ABCDEF';
var
  I: Integer;
begin
  SetLength(Result, 2 * Count);
  for I := 0 to Count - 1 do
  begin
    Result[2 * I + 1] := Digits[Bytes[I] shr 4];
    Result[2 * I + 2] := Digits[Bytes[I] and 15];
  end;
end;

{ The note's text, each byte below 0x20 shown as '.': a description stays
  one line. }
function NoteText(const Note: TKestrinBlockNote): AnsiString;
var
  I: Integer;
begin
  SetString(Result, PAnsiChar(@Note.Block.Text[0]), Note.Block.Length);
  for I := 1 to Length(Result) do
    if Result[I] < #$20 then
      Result[I] := '.';
  if Note.Truncated then
    Result := Result + '...';
end;

function Plural(N: PtrUInt; const One: AnsiString): AnsiString;
begin
  Result := IntToStr(N) + ' ' + One;
  if N <> 1 then
    Result := Result + 's';
end;

function KestrinBlockNoteDesc(const Note: TKestrinBlockNote): AnsiString;
begin
  case Note.Kind of
    kbObject, kbString:
      Result := KestrinPascalBlockDesc(Note.Block);
    kbCountedString:
      Result := MarkString + #9 + NoteText(Note);
    kbDynamicArray:
      begin
        Result := KestrinMarkArray + #9 + 'dynamic array, ' + Plural(Note.Count, 'element') +
          ' of ' + Plural(Note.ElementSize, 'byte') + ': ' +
          Hex(Note.ElementBytes, Note.ElementByteCount);
        if Note.Count * Note.ElementSize > PtrUInt(Note.ElementByteCount) then
          Result := Result + '...';
      end;
    kbText:
      Result := MarkBytes + #9 + Hex(Note.Bytes, Note.ByteCount) + ' "' + NoteText(Note) + '"';
  else
    Result := MarkBytes + #9 + Hex(Note.Bytes, Note.ByteCount);
  end;
end;

end.
