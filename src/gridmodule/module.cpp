// Python bindings of the grid evaluator, the native part of ravelin_grid: a plan made from the records of
// an expression (its operations in post-order) and the grid's axes, and its evaluation into a NumPy array.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "grid/plan.hpp"

namespace py = pybind11;
using ravelin::grid::Axis;
using ravelin::grid::Plan;
using ravelin::grid::Record;

namespace {

using Coordinates = py::array_t<double, py::array::c_style | py::array::forcecast>;

// An axis is (start, stop, num), the points of numpy.linspace, or an array of its points.
Axis axisof(const py::handle& spec) {
    if (py::isinstance<py::tuple>(spec)) {
        const auto t = spec.cast<py::tuple>();
        if (t.size() != 3) throw py::type_error("Plan: an axis tuple is (start, stop, num)");
        return Axis::linspace(t[0].cast<double>(), t[1].cast<double>(), t[2].cast<std::size_t>());
    }
    const auto points = spec.cast<Coordinates>();
    if (points.ndim() != 1) throw std::invalid_argument("Plan: the points of an axis are one-dimensional");
    return Axis::points(std::vector<double>(points.data(), points.data() + points.size()));
}

// A record is (operation name, operand a, operand b, value), operands indexing earlier records or -1.
Record recordof(const py::handle& item) {
    const auto t = item.cast<std::tuple<std::string, std::int32_t, std::int32_t, double>>();
    return Record{ravelin::grid::operationnamed(std::get<0>(t)), std::get<1>(t), std::get<2>(t), std::get<3>(t)};
}

std::unique_ptr<Plan> makeplan(const py::sequence& items, const py::sequence& specs) {
    std::vector<Record> records;
    records.reserve(items.size());
    for (const py::handle item : items) records.push_back(recordof(item));
    std::vector<Axis> axes;
    for (const py::handle spec : specs) axes.push_back(axisof(spec));
    py::gil_scoped_release released;
    return std::make_unique<Plan>(records, std::move(axes));
}

// `out` must be the box's own array: float64, C order, writeable, of the box's shape.
double* boxarray(py::array& out, const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi) {
    if (!out.dtype().is(py::dtype::of<double>())) throw py::type_error("evaluate: out must have dtype float64");
    if (!out.writeable()) throw std::invalid_argument("evaluate: out is read-only");
    if (!(out.flags() & py::array::c_style)) throw std::invalid_argument("evaluate: out must be C-contiguous");
    if (lo.size() != hi.size() || static_cast<std::size_t>(out.ndim()) != lo.size())
        throw std::invalid_argument("evaluate: out must have one dimension per axis of the box");
    for (std::size_t d = 0; d < lo.size(); ++d)
        if (hi[d] < lo[d] || static_cast<std::size_t>(out.shape(static_cast<py::ssize_t>(d))) != hi[d] - lo[d])
            throw std::invalid_argument("evaluate: out must have the shape of the box");
    return static_cast<double*>(out.mutable_data());
}

void evaluate(const Plan& plan, py::array out, const std::vector<std::size_t>& lo,
              const std::vector<std::size_t>& hi, std::size_t threads) {
    if (threads < 1) throw std::invalid_argument("evaluate: threads must be at least 1");
    double* values = boxarray(out, lo, hi);
    bool finished;
    {
        py::gil_scoped_release released;
        finished = plan.evaluate(values, lo, hi, threads, [] {
            py::gil_scoped_acquire acquired;
            return PyErr_CheckSignals() != 0;
        });
    }
    if (!finished) throw py::error_already_set();
}

void register_plan(py::module_& m) {
    py::class_<Plan>(m, "Plan")
        .def(py::init(&makeplan), py::arg("records"), py::arg("axes"))
        .def_property_readonly("ndim", &Plan::ndim)
        .def("evaluate", &evaluate, py::arg("out"), py::arg("lo"), py::arg("hi"), py::arg("threads"));
}

}  // namespace

PYBIND11_MODULE(_native, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "The grid evaluator of ravelin_grid.";
    register_plan(m);
}
