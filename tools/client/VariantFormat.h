#pragma once
// Readable text for any VARIANT a server may return, the way a console
// shows a result:
//
//   VT_EMPTY          nothing (empty text)
//   VT_NULL           Null
//   numbers           decimal; reals as the shortest text that reads back
//   VT_BOOL           True or False
//   VT_BSTR           the text itself; inside an array "quoted", with \" \\ \n \r \t
//                     and \u escapes
//   VT_DATE           2024-01-31 13:45:00 (the date alone at midnight)
//   VT_CY, VT_DECIMAL a decimal number without trailing zeros
//   VT_ERROR          error 0x80020004 (DISP_E_PARAMNOTFOUND)
//   VT_DISPATCH       <Name object> from its type information, else <IDispatch object>
//   VT_UNKNOWN        <IUnknown object>; a null pointer: Nothing
//   VT_ARRAY          [a, b, c]; one level of brackets per dimension, the
//                     first dimension outermost
//   VT_BYREF          what it points to
//   anything else     <a value of type N>
#include <windows.h>
#include <oaidl.h>

#include <string>

std::wstring FormatVariant(const VARIANT& var);
