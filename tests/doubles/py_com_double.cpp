// Stand-in for the Python COM-support DLL: the two VARIANT conversions, on
// objects of the runtime double, with the lock required as pywin32 needs it.
#define PYDOUBLE_BUILD_COM
#include "py_double_api.h"

#include <oleauto.h>

#include <climits>

extern "C" {

PyObject* __cdecl PyCom_PyObjectFromVariant(const VARIANT* pVar)
{
    TestPy_RequireLock();
    switch (pVar != nullptr ? V_VT(pVar) : VARTYPE(VT_ILLEGAL)) {
    case VT_EMPTY: return TestPy_NewNone();
    case VT_I2: return TestPy_NewInt(V_I2(pVar));
    case VT_I4: return TestPy_NewInt(V_I4(pVar));
    case VT_BOOL: return TestPy_NewInt(V_BOOL(pVar) != VARIANT_FALSE ? 1 : 0);  // Python's bool is an int
    case VT_BSTR: return TestPy_NewStrN(V_BSTR(pVar), int(SysStringLen(V_BSTR(pVar))));  // by length: embedded nulls survive
    default: TestPy_SetError(); return nullptr;
    }
}

BOOL __cdecl PyCom_VariantFromPyObject(PyObject* pObj, VARIANT* pVar)
{
    TestPy_RequireLock();
    long long nValue = 0;
    const wchar_t* psz = nullptr;
    int cch = 0;
    const int nKind = pVar != nullptr ? TestPy_Kind(pObj, &nValue, &psz, &cch) : PYDOUBLE_KIND_INVALID;
    BSTR bstr = nKind == PYDOUBLE_KIND_STR ? SysAllocStringLen(psz, static_cast<UINT>(cch)) : nullptr;
    if (nKind == PYDOUBLE_KIND_NONE) V_VT(pVar) = VT_EMPTY;
    else if (nKind == PYDOUBLE_KIND_INT && nValue >= LONG_MIN && nValue <= LONG_MAX) V_VT(pVar) = VT_I4, V_I4(pVar) = LONG(nValue);
    else if (bstr != nullptr) V_VT(pVar) = VT_BSTR, V_BSTR(pVar) = bstr;
    else return TestPy_SetError(), FALSE;
    return TRUE;
}

}  // extern "C"
