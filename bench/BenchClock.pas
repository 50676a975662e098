{ BenchClock.pas - the Pascal benchmarks' clock: seconds from the
  performance counter. }
unit BenchClock;

{$mode objfpc}{$H+}

interface

function Seconds: Double;

implementation

uses
  Windows;

function Seconds: Double;
var
  Now, Frequency: Int64;
begin
  QueryPerformanceCounter(Now);
  QueryPerformanceFrequency(Frequency);
  Result := Now / Frequency;
end;

end.
