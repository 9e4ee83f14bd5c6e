// Python bindings of the expression tree: the operation enumerations, the node classes with their
// four methods, and get_build_info. Every callable forwards to the core; errors raised there reach
// Python through pybind11's standard exception translation.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ast/ast.hpp"
#include "module/entry_point.hpp"

namespace py = pybind11;
using namespace ravelin;

#ifndef RAVELIN_BUILD_TYPE
#define RAVELIN_BUILD_TYPE ""
#endif
// The project's version, which CMake takes from pyproject.toml.
#ifndef RAVELIN_VERSION
#define RAVELIN_VERSION "0+unknown"
#endif

#if defined(__clang__)
#define RAVELIN_COMPILER "Clang " __clang_version__
#elif defined(__GNUC__)
#define RAVELIN_COMPILER "GCC " __VERSION__
#else
#define RAVELIN_COMPILER "unknown"
#endif

namespace {

#if defined(__OPTIMIZE__)
constexpr const char* build_opt = "on";
#else
constexpr const char* build_opt = "off";
#endif

#if defined(__FAST_MATH__)
constexpr bool build_fast_math = true;
#else
constexpr bool build_fast_math = false;
#endif

#if defined(__AVX512F__)
constexpr bool build_avx512 = true;
#else
constexpr bool build_avx512 = false;
#endif

#if defined(__AVX2__)
constexpr bool build_avx2 = true;
#else
constexpr bool build_avx2 = false;
#endif

#if defined(__FMA__)
constexpr bool build_fma = true;
#else
constexpr bool build_fma = false;
#endif

// The operation arrives as a pointer so that None reaches us (as nullptr) instead of being refused by
// the enum caster with a TypeError; None is an argument of the right kind that names no operation.
template <typename Op>
Op operation(const Op* op, const char* where, const char* enumname) {
    if (op == nullptr) {
        throw std::runtime_error(std::string(where) + ": op must be a member of " + enumname + ", not None");
    }
    return *op;
}

// A node with an absent operand could be neither listed nor translated, so None is refused here.
std::shared_ptr<ASTnode> operand(std::shared_ptr<ASTnode> node, const char* what) {
    if (!node) {
        throw py::type_error(std::string(what) + " operand is None");
    }
    return node;
}

// An unbound method called with None for the node reaches the binding as a null pointer.
ASTnode& self(ASTnode* node) {
    if (node == nullptr) throw py::type_error("a ravelin node is needed, not None");
    return *node;
}

// The values as a list of floats; a failed allocation is Python's MemoryError.
py::typing::List<float> floatlist(const std::vector<double>& values) {
    auto list = py::reinterpret_steal<py::typing::List<float>>(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) throw py::error_already_set();
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* value = PyFloat_FromDouble(values[i]);
        if (value == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), value);
    }
    return list;
}

py::typing::List<float> evaluate(ASTnode* node) {
    ASTnode& root = self(node);
    std::vector<double> values;
    {
        py::gil_scoped_release released;
        values = root.creval();
    }
    return floatlist(values);
}

// Pickle protocols 0 and 1 rebuild an object through object.__new__, which a bound type refuses by
// aborting the interpreter; for them a member is rebuilt from its value instead. Protocols 2 and up
// keep the default, which goes through __getstate__ and __setstate__.
template <typename Enum>
void pickle_by_value(py::enum_<Enum>& e) {
    e.def(
        "__reduce_ex__",
        [](const py::object& self, int protocol) -> py::object {
            if (protocol >= 2)
                return py::module_::import("builtins").attr("object").attr("__reduce_ex__")(self, protocol);
            return py::make_tuple(py::type::of(self), py::make_tuple(py::int_(self)));
        },
        py::arg("protocol"));
}

void register_enums(py::module_& m) {
    py::enum_<bt> binary(m, "bt");
    binary.value("ADD", bt::ADD)
        .value("SUB", bt::SUB)
        .value("MUL", bt::MUL)
        .value("DIV", bt::DIV)
        .value("POW", bt::POW)
        .export_values();
    pickle_by_value(binary);
    py::enum_<ut> unary(m, "ut");
    unary.value("NEG", ut::NEG)
        .value("FAC", ut::FAC)
        .value("EXP", ut::EXP)
        .value("LN", ut::LN)
        .value("SIN", ut::SIN)
        .value("COS", ut::COS)
        .value("TAN", ut::TAN)
        .value("COT", ut::COT)
        .export_values();
    pickle_by_value(unary);
}

void register_nodes(py::module_& m) {
    py::class_<ASTnode, std::shared_ptr<ASTnode>>(m, "ASTnode")
        .def(
            "crinit", [](ASTnode* node, std::vector<std::size_t> params) { self(node).crinit(std::move(params)); },
            py::arg("params"))
        .def("creval", &evaluate)
        .def("view", [](ASTnode* node) { self(node).view(); })
        .def("crgen", [](ASTnode* node) { return self(node).crgen(); });

    py::class_<ASTnum, ASTnode, std::shared_ptr<ASTnum>>(m, "ASTnum").def(py::init<double>(), py::arg("value"));

    py::class_<ASTvar, ASTnode, std::shared_ptr<ASTvar>>(m, "ASTvar")
        .def(py::init<std::size_t, double, double>(), py::arg("index"), py::arg("start"), py::arg("step"));

    py::class_<ASTbin, ASTnode, std::shared_ptr<ASTbin>>(m, "ASTbin", py::dynamic_attr())
        .def(py::init([](const bt* op, std::shared_ptr<ASTnode> left, std::shared_ptr<ASTnode> right) {
                 bt o = operation(op, "ASTbin", "bt");
                 auto l = operand(std::move(left), "ASTbin: left");
                 auto r = operand(std::move(right), "ASTbin: right");
                 return std::make_shared<ASTbin>(o, std::move(l), std::move(r));
             }),
             py::arg("op"), py::arg("left"), py::arg("right"));

    py::class_<ASTun, ASTnode, std::shared_ptr<ASTun>>(m, "ASTun", py::dynamic_attr())
        .def(py::init([](const ut* op, std::shared_ptr<ASTnode> child) {
                 ut o = operation(op, "ASTun", "ut");
                 auto c = operand(std::move(child), "ASTun: child");
                 return std::make_shared<ASTun>(o, std::move(c));
             }),
             py::arg("op"), py::arg("child"));
}

void register_build_info(py::module_& m) {
    m.def("get_build_info", []() {
        py::dict info;
        info["build_type"] = py::str(RAVELIN_BUILD_TYPE);
        info["opt"] = py::str(build_opt);
        info["fast_math"] = py::bool_(build_fast_math);
        info["avx512"] = py::bool_(build_avx512);
        info["avx2"] = py::bool_(build_avx2);
        info["fma"] = py::bool_(build_fma);
        info["compiler"] = py::str(RAVELIN_COMPILER);
        return info;
    });
}

}  // namespace

RAVELIN_MAIN_INTERPRETER_MODULE(ravelin, "ravelin", m) {
    m.doc() = "";
    m.attr("__version__") = RAVELIN_VERSION;
    register_enums(m);
    register_nodes(m);
    register_build_info(m);
}
