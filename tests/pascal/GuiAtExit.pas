{ GuiAtExit: a program with windows (no console) whose check at exit finds
  a leak: the summary comes in a message box, which a watcher thread reads
  and closes; the program's exit code is the one asked for. An exit
  procedure registered before the check (so it runs after it) writes what
  it saw into the file named by the first argument, ending with
  "GuiAtExit: passed" when all is as it should be. }
program GuiAtExit;

{$mode objfpc}{$H+}
{$apptype gui}

uses
  KestrinMemLog, Windows, SysUtils, Classes, KestrinLeakReport;

type
  TOrder = class
    Id: Integer;
  end;

  { Waits for the message box of this process, keeps its text, closes it. }
  TWatcher = class(TThread)
  public
    Text: UnicodeString;
    Running: Boolean;
  protected
    procedure Execute; override;
  end;

const
  LeakExitCode = 5;

var
  Watcher: TWatcher;
  Leak: TOrder;
  LeakLine: Integer;

function ThisProcessBox: HWND;
var
  Process: DWORD;
begin
  Result := FindWindowW('#32770', 'Kestrin: memory leaks');
  while Result <> 0 do
  begin
    GetWindowThreadProcessId(Result, @Process);
    if Process = GetCurrentProcessId then
      Exit;
    Result := FindWindowExW(0, Result, '#32770', 'Kestrin: memory leaks');
  end;
end;

function ChildText(Parent, Child: HWND): UnicodeString;
var
  Buffer: array[0..4095] of WideChar;
begin
  Result := '';
  Child := FindWindowExW(Parent, 0, 'Static', nil);
  while Child <> 0 do
  begin
    if GetWindowTextW(Child, Buffer, Length(Buffer)) > 0 then
      Result := Result + UnicodeString(PWideChar(Buffer));
    Child := FindWindowExW(Parent, Child, 'Static', nil);
  end;
end;

procedure TWatcher.Execute;
var
  Box: HWND;
  I: Integer;
begin
  Running := True;
  Box := 0;
  for I := 1 to 600 do
  begin
    Box := ThisProcessBox;
    if (Box <> 0) and IsWindowVisible(Box) then
      Break;
    Sleep(100);
  end;
  if Box = 0 then
    Exit;
  Text := ChildText(Box, 0);
  PostMessageW(Box, WM_COMMAND, IDOK, 0);
end;

procedure Report;
var
  Lines: TStringList;
  Site: UnicodeString;
  Passed: Boolean;
begin
  Lines := TStringList.Create;
  Watcher.WaitFor;
  Site := UnicodeString(Format('1 block, %d bytes, TOrder, allocated at main (GuiAtExit.pas:%d)',
    [TOrder.InstanceSize, LeakLine]));
  Passed := (Pos(Site, Watcher.Text) > 0) and (ExitCode = LeakExitCode) and
    (Pos(UnicodeString(KestrinShutdownReportFile), Watcher.Text) > 0) and
    FileExists(KestrinShutdownReportFile);
  Lines.Add('the box: ' + UTF8Encode(Watcher.Text));
  Lines.Add('expected: ' + UTF8Encode(Site));
  Lines.Add(Format('the exit code: %d (expected %d)', [ExitCode, LeakExitCode]));
  if Passed then
    Lines.Add('GuiAtExit: passed');
  Lines.SaveToFile(ParamStr(1));
  Lines.Free;
  DeleteFile(KestrinShutdownReportFile);
  if not Passed then
    ExitCode := 1;
end;

begin
  AddExitProc(@Report);
  DeleteFile(KestrinShutdownReportFile);
  KestrinCheckAtExit(nil, LeakExitCode);
  Watcher := TWatcher.Create(False);
  { Running: the run-time library has freed the thread's start record. }
  while not Watcher.Running do
    Sleep(1);
  Leak := TOrder.Create; LeakLine := StrToInt({$I %LINE%});
end.
