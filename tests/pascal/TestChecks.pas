{ TestChecks.pas - the Pascal test programs' checks: a failed one prints
  "FAILED: " and what was expected, and is counted in Failures. }
unit TestChecks;

{$mode objfpc}{$H+}

interface

var
  Failures: Integer = 0;

procedure Check(Condition: Boolean; const What: AnsiString);

implementation

procedure Check(Condition: Boolean; const What: AnsiString);
begin
  if not Condition then
  begin
    WriteLn('FAILED: ', What);
    Inc(Failures);
  end;
end;

end.
