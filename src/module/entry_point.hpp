// The entry point of both extension modules: PyInit_<name>, which loads the module into the interpreter
// it was built for and into the main interpreter only.
#pragma once

#include <pybind11/pybind11.h>

// pybind11's check of the interpreter's version in PyInit_<name> has to run before anything of the
// interpreter's API that differs between versions is needed. pybind11 calls a few functions that exist
// in some of the versions the modules are built for and not in others (one that 3.13 removed, four that
// it added); a strong reference to them would make the dynamic loader refuse the file under another
// version with "undefined symbol" before the check could report the mismatch. Referenced weakly, they
// stay unresolved there, and are only called once the check has accepted the interpreter the module was
// built for, which has them.
#if defined(__ELF__)
#if PY_VERSION_HEX < 0x030D0000
#pragma weak _PyThreadState_UncheckedGet
#else
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyDict_GetItemStringRef
#pragma weak PyObject_VisitManagedDict
#pragma weak PyObject_ClearManagedDict
#endif
#endif

namespace ravelin::bindings {

// Python 3.12 and later refuse a sub-interpreter themselves, from the module's Py_mod_multiple_interpreters
// slot. Python 3.11 has no such slot, and there pybind11's set-up would wait forever in a sub-interpreter
// for the GIL through the main interpreter's thread state (PyGILState_Ensure): the module refuses the
// sub-interpreter first, with the ImportError that 3.12 raises. True, with that error set, when it does.
inline bool refuse_subinterpreter([[maybe_unused]] const char* qualified_name) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters", qualified_name);
        return true;
    }
#endif
    return false;
}

}  // namespace ravelin::bindings

// PYBIND11_MODULE(name, variable, py::multiple_interpreters::not_supported()) with the refusal above. The
// statements given as pybind11's pre-init step run in PyInit_<name> after its version check and before
// anything else of pybind11's; the second one is the step PYBIND11_MODULE gives.
#define RAVELIN_MAIN_INTERPRETER_MODULE(name, qualified_name, variable)                                          \
    PYBIND11_MODULE_PYINIT(name, if (::ravelin::bindings::refuse_subinterpreter(qualified_name)) return nullptr; \
                           (::pybind11::detail::get_num_interpreters_seen() += 1),                               \
                           ::pybind11::multiple_interpreters::not_supported())                                   \
    PYBIND11_MODULE_EXEC(name, variable)
