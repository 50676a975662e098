{ OrderJson.pas - the JSON document of the fcl-json test and benchmark:
  orders, each with a customer (name, city, tags) and two lines. }
unit OrderJson;

{$mode objfpc}{$H+}

interface

{ "Customer N" is the N-th order's customer; its id is N. }
function OrderDocument(Orders: Integer): AnsiString;

implementation

uses
  SysUtils;

function OrderDocument(Orders: Integer): AnsiString;
var
  I: Integer;
begin
  Result := '{"orders": [';
  for I := 1 to Orders do
  begin
    if I > 1 then
      Result := Result + ',';
    Result := Result + Format('{"id": %d, "customer": {"name": "Customer %d", "city": "Xi''an", ' +
      '"tags": ["new", "vip", "%d"]}, "lines": [{"sku": "A-%d", "qty": %d, "price": 12.5}, ' +
      '{"sku": "B-%d", "qty": 2, "price": 0.75}], "paid": %s, "note": null}',
      [I, I, I mod 7, I, I mod 5, I, BoolToStr(I mod 2 = 0, 'true', 'false')]);
  end;
  Result := Result + ']}';
end;

end.
