/*
 * Looks up each entry point by exported name into a local table and copies it to the caller's
 * table only when every required one was found; otherwise the caller's table is reset to null.
 */
#include "python/PythonFunctions.h"

void BindPythonFunctions(PythonFunctions& python, HMODULE hPythonDLL, HMODULE hPythonComDLL) noexcept
{
    // A null handle returns before any lookup, so the caller's table keeps whatever it held.
    if (hPythonComDLL == nullptr || hPythonDLL == nullptr) {
        return;
    }
    PythonFunctions bound;
    bound.Py_DecRef = GetPythonProc<PFN_Py_DecRef>(hPythonDLL, "Py_DecRef");
    bound.PyGILState_Ensure = GetPythonProc<PFN_PyGILState_Ensure>(hPythonDLL, "PyGILState_Ensure");
    bound.PyGILState_Release = GetPythonProc<PFN_PyGILState_Release>(hPythonDLL, "PyGILState_Release");
    bound.PyErr_SetInterrupt = GetPythonProc<PFN_PyErr_SetInterrupt>(hPythonDLL, "PyErr_SetInterrupt");
    bound.PyCom_PyObjectFromVariant =
        GetPythonProc<PFN_PyCom_PyObjectFromVariant>(hPythonComDLL, "PyCom_PyObjectFromVariant");
    bound.PyCom_VariantFromPyObject =
        GetPythonProc<PFN_PyCom_VariantFromPyObject>(hPythonComDLL, "PyCom_VariantFromPyObject");

    // A partial table never stays: any missing name leaves all six null.
    bool bComplete = bound.Py_DecRef && bound.PyGILState_Ensure && bound.PyGILState_Release &&
                     bound.PyErr_SetInterrupt && bound.PyCom_PyObjectFromVariant &&
                     bound.PyCom_VariantFromPyObject;
    // PyErr_Clear is optional: when missing, the table is still stored and ClearErrorLocked does
    // nothing.
    if (bComplete) bound.PyErr_Clear = GetPythonProc<PFN_PyErr_Clear>(hPythonDLL, "PyErr_Clear");
    // A table that was bound before is cleared too, so IsBound turns false.
    python = bComplete ? bound : PythonFunctions();
}
