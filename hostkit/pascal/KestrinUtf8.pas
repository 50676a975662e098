{ KestrinUtf8.pas - the report's GBK text as UTF-8, valid whatever the
  bytes: what a report shows may come from any memory, and a pipe through
  a converter that stops at the first byte it cannot read would lose the
  rest of the report. The same rule as the console tools: a byte that
  begins no GBK character (0x80, 0xFF, a lead byte without its trail byte)
  is written as \xNN, and the text goes on with the next byte. }
unit KestrinUtf8;

{$mode objfpc}{$H+}
{$Q-}{$R-}

interface

uses
  Windows;

{ Gbk as UTF-8 (the result's code page is CP_UTF8). }
function KestrinGbkToUtf8(const Gbk: RawByteString): RawByteString;

{ One line of a report for a terminal: as KestrinGbkToUtf8, with each byte
  below 0x20 but the tab shown as '.', so that the line stays one line and
  no control byte read from memory reaches the terminal. }
function KestrinGbkLineToUtf8(const Gbk: RawByteString): RawByteString;

{ Gbk as UTF-16 by the same rule (\xNN for a byte that begins no GBK
  character), for the system's wide calls. }
function KestrinGbkToWide(const Gbk: RawByteString): UnicodeString;

implementation

const
  GbkCodePage = 936;

{ Whole GBK characters of Gbk[From..From+Count-1] appended to Wide. }
procedure AppendRun(var Wide: UnicodeString; const Gbk: RawByteString; From, Count: Integer);
var
  N, At: Integer;
begin
  if Count <= 0 then
    Exit;
  N := MultiByteToWideChar(GbkCodePage, 0, @Gbk[From], Count, nil, 0);
  if N <= 0 then
    Exit;
  At := Length(Wide);
  SetLength(Wide, At + N);
  MultiByteToWideChar(GbkCodePage, 0, @Gbk[From], Count, @Wide[At + 1], N);
end;

function KestrinGbkToWide(const Gbk: RawByteString): UnicodeString;
const
  Digits: array[0..15] of WideChar = '0123456789ABCDEF';
var
  I, Run, Size: Integer;
  B, Trail: Byte;
begin
  Result := '';
  Size := Length(Gbk);
  Run := 1; { where the characters not yet converted begin }
  I := 1;
  while I <= Size do
  begin
    B := Ord(Gbk[I]);
    if B < $80 then
    begin
      Inc(I);
      Continue;
    end;
    if (B >= $81) and (B <= $FE) and (I < Size) then
    begin
      Trail := Ord(Gbk[I + 1]);
      if (Trail >= $40) and (Trail <= $FE) and (Trail <> $7F) then
      begin
        Inc(I, 2);
        Continue;
      end;
    end;
    AppendRun(Result, Gbk, Run, I - Run);
    Result := Result + '\x' + Digits[B shr 4] + Digits[B and 15];
    Inc(I);
    Run := I;
  end;
  AppendRun(Result, Gbk, Run, Size + 1 - Run);
end;

function KestrinGbkToUtf8(const Gbk: RawByteString): RawByteString;
var
  Wide: UnicodeString;
  N: Integer;
begin
  Result := '';
  Wide := KestrinGbkToWide(Gbk);
  if Wide <> '' then
  begin
    N := WideCharToMultiByte(CP_UTF8, 0, PWideChar(Wide), Length(Wide), nil, 0, nil, nil);
    SetLength(Result, N);
    if N > 0 then
      WideCharToMultiByte(CP_UTF8, 0, PWideChar(Wide), Length(Wide), PAnsiChar(Result), N,
        nil, nil);
  end;
  SetCodePage(Result, CP_UTF8, False);
end;

function KestrinGbkLineToUtf8(const Gbk: RawByteString): RawByteString;
var
  Line: RawByteString;
  I: Integer;
begin
  { No GBK trail byte is below 0x40: the stand-ins split no character. }
  Line := Gbk;
  UniqueString(Line);
  for I := 1 to Length(Line) do
    if (Line[I] < #$20) and (Line[I] <> #9) then
      Line[I] := '.';
  Result := KestrinGbkToUtf8(Line);
end;

end.
