/*
 * Turns a VARIANT into console text by recursion. FormatOne strips VT_BYREF and finds where the
 * value is stored. FormatValue then dispatches on the type to helpers for strings, reals,
 * fixed-point numbers, dates, decimals, objects and arrays. Arrays lock their SAFEARRAY and
 * recurse one dimension per bracket level, calling FormatValue for each element with bNested set,
 * which quotes strings and shows VT_EMPTY as Empty. FormatVariant is the entry point and turns any
 * exception into a placeholder text.
 */
#include "client/VariantFormat.h"

#include <cstdio>
#include <cwchar>
#include <vector>

#include "client/ServerCalls.h"
#include "common/Raii.h"

namespace {

std::wstring FormatValue(VARTYPE vt, const void* pv, bool bNested);
std::wstring FormatOne(const VARIANT& var, bool bNested);

std::wstring Quoted(const wchar_t* psz, UINT cch)
{
    std::wstring str = L"\"";
    for (UINT i = 0; i < cch; ++i) {
        const wchar_t ch = psz[i];
        switch (ch) {
        case L'"': str += L"\\\""; break;
        case L'\\': str += L"\\\\"; break;
        case L'\n': str += L"\\n"; break;
        case L'\r': str += L"\\r"; break;
        case L'\t': str += L"\\t"; break;
        default:
            if (ch < 0x20) {
                wchar_t szEscape[8];
                std::swprintf(szEscape, 8, L"\\u%04x", static_cast<unsigned>(ch));
                str += szEscape;
            } else {
                str += ch;
            }
        }
    }
    return str + L"\"";
}

std::wstring Text(BSTR bstr, bool bNested)
{
    const UINT cch = bstr ? ::SysStringLen(bstr) : 0;
    // A null BSTR counts as empty: a pair of quotes when nested, empty text at the top level.
    return bNested ? Quoted(bstr, cch) : std::wstring(bstr ? bstr : L"", cch);
}

// The shortest text that reads back as the same number.
template <class T>
std::wstring Real(T value, int nMaxDigits)
{
    wchar_t szText[64];
    // Tries 1, 2, ... digits until the text converts back to the same T. Comparing after the cast
    // to T lets a float stop at its own precision. A double 1.0/3 needs 16 digits:
    // 0.3333333333333333. A value that equals nothing, such as NaN, ends with the nMaxDigits text.
    for (int nDigits = 1; nDigits <= nMaxDigits; ++nDigits) {
        std::swprintf(szText, 64, L"%.*g", nDigits, static_cast<double>(value));
        if (static_cast<T>(std::wcstod(szText, nullptr)) == value) break;
    }
    return szText;
}

// A fixed-point number as text, without trailing zeros after the point.
std::wstring Fixed(LONGLONG nScaled, unsigned nScale)
{
    // The negation is done in unsigned arithmetic, so even the most negative value has an absolute
    // value.
    unsigned long long nAbs = nScaled < 0 ? 0ull - static_cast<unsigned long long>(nScaled) : nScaled;
    unsigned long long nDivisor = 1;
    for (unsigned i = 0; i < nScale; ++i) nDivisor *= 10;
    std::wstring str = (nScaled < 0 ? L"-" : L"") + std::to_wstring(nAbs / nDivisor);
    // Adding the divisor keeps the fraction's leading zeros. A CY of -0.0005 (scaled -5) gives
    // 10000 + 5 = 10005, then 0005, then -0.0005. A scaled 123400 gives 12 and 3400, trimmed to
    // 12.34.
    std::wstring strFraction = std::to_wstring(nDivisor + nAbs % nDivisor).substr(1);
    while (!strFraction.empty() && strFraction.back() == L'0') strFraction.pop_back();
    return strFraction.empty() ? str : str + L"." + strFraction;
}

std::wstring Date(DATE date)
{
    SYSTEMTIME st;
    if (!::VariantTimeToSystemTime(date, &st)) return L"<an invalid date>";
    wchar_t szText[32];
    // Exact midnight shows the date alone, so 45322 gives 2024-01-31.
    if (st.wHour == 0 && st.wMinute == 0 && st.wSecond == 0) {
        std::swprintf(szText, 32, L"%04u-%02u-%02u", st.wYear, st.wMonth, st.wDay);
    } else {
        std::swprintf(szText, 32, L"%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour,
                      st.wMinute, st.wSecond);
    }
    return szText;
}

std::wstring Decimal(const DECIMAL& dec)
{
    // A copy is made because VarBstrFromDec takes a non-const pointer.
    DECIMAL copy = dec;
    CComBSTR bstr;
    // The invariant locale gives a period as the decimal point whatever the user's settings are.
    if (FAILED(::VarBstrFromDec(&copy, LOCALE_INVARIANT, 0, &bstr))) return L"<an invalid decimal>";
    return Text(bstr.Get(), false);
}

// An object by the name its type information gives it.
std::wstring Object(IUnknown* pUnknown)
{
    if (pUnknown == nullptr) return L"Nothing";
    CComPtr<IDispatch> spDispatch;
    CComPtr<ITypeInfo> spTypeInfo;
    UINT cTypeInfo = 0;
    // Without IDispatch there is no type information to ask for.
    if (FAILED(pUnknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&spDispatch)))) {
        return L"<IUnknown object>";
    }
    CComBSTR bstrName;
    // The name is the type's own (MEMBERID_NIL). Any failing step, or an empty name, falls back to
    // <IDispatch object>.
    if (SUCCEEDED(spDispatch->GetTypeInfoCount(&cTypeInfo)) && cTypeInfo > 0 &&
        SUCCEEDED(spDispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, &spTypeInfo)) &&
        SUCCEEDED(spTypeInfo->GetDocumentation(MEMBERID_NIL, &bstrName, nullptr, nullptr, nullptr)) &&
        bstrName.Length() > 0) {
        return L"<" + Text(bstrName.Get(), false) + L" object>";
    }
    return L"<IDispatch object>";
}

class CArrayLock
{
public:
    // The lock keeps the array's data in place while element pointers are used. A failed lock
    // leaves m_psa null, so the destructor has nothing to unlock.
    explicit CArrayLock(SAFEARRAY* psa) : m_psa(SUCCEEDED(::SafeArrayLock(psa)) ? psa : nullptr) {}
    ~CArrayLock()
    {
        if (m_psa) ::SafeArrayUnlock(m_psa);
    }
    CArrayLock(const CArrayLock&) = delete;
    CArrayLock& operator=(const CArrayLock&) = delete;
    bool Locked() const noexcept { return m_psa != nullptr; }

private:
    SAFEARRAY* m_psa;
};

// Dimension nDim (1 = the first, outermost) and those inside it; the index
// of dimension d goes to rgIndices[d - 1], as SafeArrayPtrOfIndex reads it.
std::wstring Dimension(SAFEARRAY* psa, VARTYPE vtElement, UINT nDim, std::vector<LONG>& vecIndices)
{
    const UINT cDims = static_cast<UINT>(vecIndices.size());
    LONG nLower = 0, nUpper = -1;
    if (FAILED(::SafeArrayGetLBound(psa, nDim, &nLower)) || FAILED(::SafeArrayGetUBound(psa, nDim, &nUpper))) {
        return L"<an invalid array>";
    }
    std::wstring str = L"[";
    // An empty dimension has an upper bound of lower - 1, so the loop is skipped and gives [].
    for (LONG nIndex = nLower; nIndex <= nUpper; ++nIndex) {
        if (nIndex != nLower) str += L", ";
        // Each outer level fixes its index before recursing, so the innermost level sees a full
        // set of indices. Bounds {2,0},{3,1} give [[1, 2, 3], [4, 5, 6]].
        vecIndices[nDim - 1] = nIndex;
        if (nDim < cDims) {
            str += Dimension(psa, vtElement, nDim + 1, vecIndices);
            continue;
        }
        void* pvElement = nullptr;
        // A failure here replaces only this innermost level's text, and the outer levels keep
        // their brackets.
        if (FAILED(::SafeArrayPtrOfIndex(psa, vecIndices.data(), &pvElement))) return L"<an invalid array>";
        str += FormatValue(vtElement, pvElement, true);
    }
    return str + L"]";
}

std::wstring Array(SAFEARRAY* psa, VARTYPE vtElement)
{
    if (psa == nullptr) return L"Nothing";
    const UINT cDims = ::SafeArrayGetDim(psa);
    // An array with no dimensions shows as [].
    if (cDims == 0) return L"[]";
    CArrayLock lock(psa);
    if (!lock.Locked()) return L"<an invalid array>";
    std::vector<LONG> vecIndices(cDims, 0);
    return Dimension(psa, vtElement, 1, vecIndices);
}

// A value of type vt (no VT_BYREF) stored at pv: a VARIANT for VT_VARIANT,
// a SAFEARRAY* for VT_ARRAY types, the value itself otherwise.
std::wstring FormatValue(VARTYPE vt, const void* pv, bool bNested)
{
    // The element type drops VT_ARRAY and the other flag bits, and Dimension formats each element
    // as nested.
    if (vt & VT_ARRAY) return Array(*static_cast<SAFEARRAY* const*>(pv), vt & VT_TYPEMASK);
    switch (vt) {
    case VT_EMPTY: return bNested ? L"Empty" : L"";
    case VT_NULL: return L"Null";
    // Reached for elements of a VT_VARIANT array and for VT_BYREF | VT_VARIANT.
    case VT_VARIANT: return FormatOne(*static_cast<const VARIANT*>(pv), bNested);
    case VT_I1: return std::to_wstring(*static_cast<const signed char*>(pv));
    case VT_UI1: return std::to_wstring(*static_cast<const unsigned char*>(pv));
    case VT_I2: return std::to_wstring(*static_cast<const SHORT*>(pv));
    case VT_UI2: return std::to_wstring(*static_cast<const USHORT*>(pv));
    case VT_I4: return std::to_wstring(*static_cast<const LONG*>(pv));
    case VT_UI4: return std::to_wstring(*static_cast<const ULONG*>(pv));
    case VT_INT: return std::to_wstring(*static_cast<const INT*>(pv));
    case VT_UINT: return std::to_wstring(*static_cast<const UINT*>(pv));
    case VT_I8: return std::to_wstring(*static_cast<const LONGLONG*>(pv));
    case VT_UI8: return std::to_wstring(*static_cast<const ULONGLONG*>(pv));
    case VT_R4: return Real(*static_cast<const FLOAT*>(pv), 9);
    case VT_R8: return Real(*static_cast<const DOUBLE*>(pv), 17);
    // Any nonzero VARIANT_BOOL counts as True.
    case VT_BOOL: return *static_cast<const VARIANT_BOOL*>(pv) != VARIANT_FALSE ? L"True" : L"False";
    case VT_BSTR: return Text(*static_cast<const BSTR*>(pv), bNested);
    case VT_DATE: return Date(*static_cast<const DATE*>(pv));
    case VT_CY: return Fixed(static_cast<const CY*>(pv)->int64, 4);
    case VT_DECIMAL: return Decimal(*static_cast<const DECIMAL*>(pv));
    case VT_ERROR: return L"error " + DescribeHResult(*static_cast<const SCODE*>(pv));
    case VT_DISPATCH:
    // Both types go to Object, which asks either one for IDispatch.
    case VT_UNKNOWN: return Object(*static_cast<IUnknown* const*>(pv));
    // For example, VT_RECORD shows as <a value of type 36>.
    default: return L"<a value of type " + std::to_wstring(vt) + L">";
    }
}

std::wstring FormatOne(const VARIANT& var, bool bNested)
{
    const VARTYPE vt = V_VT(&var);
    if (vt & VT_BYREF) {
        if (V_BYREF(&var) == nullptr) return L"<a null reference>";
        return FormatValue(vt & ~VT_BYREF, V_BYREF(&var), bNested);
    }
    if (vt == VT_VARIANT) return L"<a value of type " + std::to_wstring(vt) + L">";  // only valid by reference
    // A DECIMAL fills the whole VARIANT; every other value sits in its union.
    const void* pv = vt == VT_DECIMAL ? static_cast<const void*>(&V_DECIMAL(&var)) : &V_UI1(&var);
    return FormatValue(vt, pv, bNested);
}

}  // namespace

std::wstring FormatVariant(const VARIANT& var)
{
    // Formatting allocates strings, and any exception becomes the placeholder instead of leaving
    // this call.
    try {
        return FormatOne(var, false);
    } catch (...) {
        return L"<a value that cannot be shown>";
    }
}
