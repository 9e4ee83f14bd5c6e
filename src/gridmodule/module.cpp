// Python bindings of the grid evaluator, the native part of ravelin_grid: a plan made from the records of
// an expression (its operations in post-order) and the grid's axes, and its evaluation into a NumPy array.
#include <pybind11/native_enum.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "grid/elementary.hpp"
#include "grid/kernels.hpp"
#include "grid/plan.hpp"
#include "grid/reduce.hpp"
#include "module/entry_point.hpp"

namespace py = pybind11;
using ravelin::grid::Axis;
using ravelin::grid::Fold;
using ravelin::grid::OutputView;
using ravelin::grid::Plan;
using ravelin::grid::Record;
using ravelin::grid::Reduction;
using ravelin::grid::Rule;

namespace {

using Coordinates = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The type of `value` as Python names it, for the errors.
std::string pytypename(const py::handle& value) { return Py_TYPE(value.ptr())->tp_name; }

// Every refusal by type ends here, so the wording stays uniform: `what` gives the place,
// `expected` the wish. Being noreturn, it can stand as a guard, and callers go on with a value
// that has passed their check.
[[noreturn]] void wrongtype(const std::string& what, const char* expected, const py::handle& value) {
    throw py::type_error(what + " must be " + expected + ", got " + pytypename(value));
}

// item("Plan: axes", 2) gives "Plan: axes[2]"; axisof then adds " num", so the error names the
// exact entry of the caller's argument.
std::string item(const std::string& what, std::size_t i) { return what + "[" + std::to_string(i) + "]"; }

// A list or tuple (a str, also a sequence, is neither records nor axes).
py::sequence sequenceof(const py::handle& value, const std::string& what) {
    if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value))
        wrongtype(what, "a list or tuple", value);
    // Borrowing only adds a reference and converts nothing, which is why the type has to be tested
    // first.
    return py::reinterpret_borrow<py::sequence>(value);
}

// A Python int (or anything with __index__ but a float) as a long long.
long long integerof(const py::handle& value, const std::string& what) {
    // The float test also stops float subclasses that define __index__. NumPy integers pass, and
    // so does a bool, which callers that mind must refuse themselves.
    if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) wrongtype(what, "an int", value);
    // PyNumber_Index returns a new reference, hence steal; it is null when the object's own
    // __index__ raised, and that exception is passed on.
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    // -1 is both a valid result and the error mark, so only PyErr_Occurred tells them apart. An
    // int beyond 64 bits, such as 2**63, sets `overflow` without raising anything, and so needs
    // the separate test below.
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) throw py::value_error(what + " is out of range");
    return n;
}

// Takes float and int with their subclasses, so numpy.float64 passes but numpy.float32 does not.
// NaN and infinities go through unchanged.
double realof(const py::handle& value, const std::string& what) {
    if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()))
        wrongtype(what, "a real number (float or int)", value);
    const double x = PyFloat_AsDouble(value.ptr());
    // -1.0 may be a real value; an exception is pending only when the conversion failed, as for an
    // int too large for a double (10**400).
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

// Points the plan may read in place: float64 in native byte order, C order, aligned and read-only. The
// plan keeps a reference to the array, released under the GIL when the last copy of the axis goes, and
// reads its buffer without a copy. Any other array is copied.
bool readableinplace(const py::array& points) {
    // is() compares the dtype objects themselves, so a byte-swapped float64 fails it; a mismatch
    // here costs a copy, not an error. Writeable arrays are left out because later writes through
    // them would change the points under a finished plan.
    return points.dtype().is(py::dtype::of<double>()) && (points.flags() & py::array::c_style) != 0 &&
           (points.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0 && !points.writeable();
}

// An axis is (start, stop, num), the points of numpy.linspace, or a 1-D array of its points.
Axis axisof(const py::handle& spec, const std::string& what) {
    if (py::isinstance<py::tuple>(spec)) {
        const auto t = py::reinterpret_borrow<py::tuple>(spec);
        if (t.size() != 3)
            throw py::value_error(what + " is (start, stop, num), got a tuple of " + std::to_string(t.size()) +
                                  " items");
        const double start = realof(t[0], what + " start");
        const double stop = realof(t[1], what + " stop");
        const long long num = integerof(t[2], what + " num");
        // Tested while still signed: cast to size_t, -1 would become an enormous number of points.
        if (num < 1) throw py::value_error(what + " num must be at least 1, got " + std::to_string(num));
        return Axis::linspace(start, stop, static_cast<std::size_t>(num));
    }
    if (!py::isinstance<py::array>(spec))
        wrongtype(what, "a tuple (start, stop, num) or a 1-D NumPy array of points", spec);
    const auto array = py::reinterpret_borrow<py::array>(spec);
    // Kinds f, i and u are floats, signed and unsigned integers of any width. The test comes
    // before the cast to Coordinates, whose forcecast would otherwise force complex numbers into
    // doubles and lose their imaginary parts.
    const char kind = array.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u')
        throw py::type_error(what + ": the points must be real numbers, got an array of dtype " +
                             py::str(array.dtype()).cast<std::string>());
    if (array.ndim() != 1) throw py::value_error(what + ": the points must be a 1-D array");
    if (array.size() == 0) throw py::value_error(what + " must hold at least one point");
    const auto n = static_cast<std::size_t>(array.size());
    if (readableinplace(array)) {
        const auto* points = static_cast<const double*>(array.data());
        // The array's Python reference count moves only twice: here, with the GIL held, and in the
        // deleter, which takes the GIL itself because the last axis copy may go while it is
        // released. Copies in between touch only the shared_ptr's own count, so they need no GIL.
        std::shared_ptr<const void> owner(new py::array(array), [](const py::array* held) {
            const py::gil_scoped_acquire acquired;
            delete held;
        });
        return Axis::points(points, n, std::move(owner));
    }
    // The cast may hand back the same array when only its being writeable ruled out reading in
    // place; copying into the vector is what separates the plan's points from the caller's.
    const auto points = array.cast<Coordinates>();
    return Axis::points(std::vector<double>(points.data(), points.data() + n));
}

// A record is (operation, operand a, operand b, operand c, value), the operation its code (its index in
// OPERATIONS), operands indexing earlier records or -1; (operation, a, b, value) is one without a third
// operand.
Record recordof(const py::handle& value, const std::string& what) {
    if (!py::isinstance<py::tuple>(value)) wrongtype(what, "a tuple (operation, a, b, c, value)", value);
    const auto t = py::reinterpret_borrow<py::tuple>(value);
    if (t.size() != 4 && t.size() != 5)
        throw py::value_error(what + " is (operation, a, b, c, value) or (operation, a, b, value), got a tuple of " +
                              std::to_string(t.size()) + " items");
    const long long code = integerof(t[0], what + " operation");
    if (code < 0 || static_cast<unsigned long long>(code) >= ravelin::grid::operationcount)
        throw py::value_error(what + " operation must be the index of an operation in OPERATIONS, got " +
                              std::to_string(code));
    auto operand = [&](std::size_t k, const char* name) {
        const long long i = integerof(t[k], what + " " + name);
        if (i < -1 || i > std::numeric_limits<std::int32_t>::max())
            throw py::value_error(what + " " + name + " must be -1 or the index of an earlier record");
        return static_cast<std::int32_t>(i);
    };
    const std::size_t last = t.size() - 1;
    Record record{static_cast<ravelin::grid::Operation>(code), operand(1, "a"), operand(2, "b"),
                  realof(t[last], what + " value")};
    if (t.size() == 5) record.c = operand(3, "c");
    return record;
}

// The element type of an array operand: a dtype a cast widens to float64 exactly.
ravelin::grid::Element elementof(const py::dtype& dtype, const std::string& what) {
    using ravelin::grid::Element;
    const char kind = dtype.kind();
    const auto size = dtype.itemsize();
    if (kind == 'b' && size == 1) return Element::boolean;
    if (kind == 'i' || kind == 'u') {
        const bool sign = kind == 'i';
        switch (size) {
            case 1: return sign ? Element::int8 : Element::uint8;
            case 2: return sign ? Element::int16 : Element::uint16;
            case 4: return sign ? Element::int32 : Element::uint32;
            case 8: return sign ? Element::int64 : Element::uint64;
            default: break;
        }
    }
    if (kind == 'f' && size == 2) return Element::float16;
    if (kind == 'f' && size == 4) return Element::float32;
    if (kind == 'f' && size == 8) return Element::float64;
    throw py::type_error(what + ": an array operand must be of booleans, integers or floats of at most 64 bits, got " +
                         py::str(py::handle(dtype)).cast<std::string>());
}

// An array operand is (array, origins), read in place: an array of one dimension per axis holding the points
// from origins[d] on along axis d, or broadcast along it (a stride of 0), as numpy.broadcast_to gives it. The
// plan keeps a reference to the array, released under the GIL.
ravelin::grid::Operand operandof(const py::handle& value, std::size_t naxes, const std::string& what) {
    if (!py::isinstance<py::tuple>(value)) wrongtype(what, "a tuple (array, origins)", value);
    const auto t = py::reinterpret_borrow<py::tuple>(value);
    if (t.size() != 2) throw py::value_error(what + " is (array, origins)");
    if (!py::isinstance<py::array>(t[0])) wrongtype(what + " array", "a NumPy array", t[0]);
    const auto array = py::reinterpret_borrow<py::array>(t[0]);
    const py::sequence origins = sequenceof(t[1], what + " origins");
    if (static_cast<std::size_t>(array.ndim()) != naxes || origins.size() != naxes)
        throw py::value_error(what + ": the array and its origins need one dimension per axis of the grid");
    ravelin::grid::Operand operand;
    operand.element = elementof(array.dtype(), what);
    constexpr char foreign = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '>' : '<';
    operand.swapped = array.dtype().byteorder() == foreign;
    for (std::size_t d = 0; d < naxes; ++d) {
        const long long origin = integerof(origins[d], item(what + " origins", d));
        if (origin < 0) throw py::value_error(what + ": origins must be non-negative");
        operand.origins.push_back(static_cast<std::size_t>(origin));
        operand.extents.push_back(static_cast<std::size_t>(array.shape(static_cast<py::ssize_t>(d))));
        operand.strides.push_back(array.strides(static_cast<py::ssize_t>(d)));
    }
    operand.base = static_cast<const char*>(array.data());
    operand.owner = std::shared_ptr<const void>(new py::array(array), [](const py::array* held) {
        const py::gil_scoped_acquire acquired;
        delete held;
    });
    return operand;
}

std::unique_ptr<Plan> makeplan(const py::object& items, const py::object& specs, const py::object& given,
                               const std::vector<std::int32_t>& outputs) {
    const py::sequence recordlist = sequenceof(items, "Plan: records");
    const py::sequence axislist = sequenceof(specs, "Plan: axes");
    std::vector<Record> records;
    records.reserve(recordlist.size());
    for (std::size_t i = 0; i < recordlist.size(); ++i)
        records.push_back(recordof(recordlist[i], item("Plan: records", i)));
    std::vector<Axis> axes;
    axes.reserve(axislist.size());
    for (std::size_t i = 0; i < axislist.size(); ++i) axes.push_back(axisof(axislist[i], item("Plan: axes", i)));
    const py::sequence arraylist = sequenceof(given, "Plan: arrays");
    std::vector<ravelin::grid::Operand> operands;
    for (std::size_t i = 0; i < arraylist.size(); ++i)
        operands.push_back(operandof(arraylist[i], axes.size(), item("Plan: arrays", i)));
    py::gil_scoped_release released;
    return std::make_unique<Plan>(records, std::move(axes), std::move(operands), outputs);
}

// The box's bounds: a list or tuple of non-negative ints.
std::vector<std::size_t> boundsof(const py::object& value, const char* what) {
    if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value))
        throw py::type_error(std::string("evaluate: ") + what + " must be a list or tuple of ints, got " +
                             pytypename(value));
    const auto items = py::reinterpret_borrow<py::sequence>(value);
    std::vector<std::size_t> bounds;
    bounds.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const py::object bound = items[i];
        // A plain int in range, without building the messages of the checks below.
        if (PyLong_CheckExact(bound.ptr())) {
            int overflow = 0;
            const long long n = PyLong_AsLongLongAndOverflow(bound.ptr(), &overflow);
            if (overflow == 0 && n >= 0) {
                bounds.push_back(static_cast<std::size_t>(n));
                continue;
            }
        }
        if (PyFloat_Check(bound.ptr()) || !PyIndex_Check(bound.ptr()))
            throw py::type_error(std::string("evaluate: ") + what + " must hold ints, got " + pytypename(bound));
        const long long n = integerof(bound, item(std::string("evaluate: ") + what, i));
        if (n < 0) throw py::value_error(std::string("evaluate: ") + what + " must hold non-negative ints");
        bounds.push_back(static_cast<std::size_t>(n));
    }
    return bounds;
}

// What the elements of an array to fill are: doubles, floats or truth values.
enum class Store { doubles, floats, truths };

// `out` must be the box's own array: float64, float32 or bool, C order, writeable, of the box's shape.
// Returns its data and what it holds.
std::pair<void*, Store> boxarray(const py::object& value, const std::vector<std::size_t>& lo,
                                 const std::vector<std::size_t>& hi) {
    if (!py::isinstance<py::array>(value))
        throw py::type_error("evaluate: out must be a NumPy array, got " + pytypename(value));
    auto out = py::reinterpret_borrow<py::array>(value);
    Store kind;
    if (out.dtype().is(py::dtype::of<double>()))
        kind = Store::doubles;
    else if (out.dtype().is(py::dtype::of<float>()))
        kind = Store::floats;
    else if (out.dtype().is(py::dtype::of<bool>()))
        kind = Store::truths;
    else
        throw py::type_error("evaluate: out must have dtype float64 or float32 (or bool)");
    if (!out.writeable()) throw std::invalid_argument("evaluate: out is read-only");
    if (!(out.flags() & py::array::c_style)) throw std::invalid_argument("evaluate: out must be C-contiguous");
    if (!(out.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
        throw std::invalid_argument("evaluate: out must be aligned");
    if (lo.size() != hi.size() || static_cast<std::size_t>(out.ndim()) != lo.size())
        throw std::invalid_argument("evaluate: out must have one dimension per axis of the box");
    for (std::size_t d = 0; d < lo.size(); ++d)
        if (hi[d] < lo[d] || static_cast<std::size_t>(out.shape(static_cast<py::ssize_t>(d))) != hi[d] - lo[d])
            throw std::invalid_argument("evaluate: out must have the shape of the box");
    return {out.mutable_data(), kind};
}

// Fills `out` (float64; float32, each value computed as a double and rounded once when stored; or bool,
// each value true unless it is 0.0).
void evaluate(const Plan& plan, const py::object& out, const py::object& low, const py::object& high,
              const py::object& count) {
    const std::vector<std::size_t> lo = boundsof(low, "lo");
    const std::vector<std::size_t> hi = boundsof(high, "hi");
    if (PyBool_Check(count.ptr()) || PyFloat_Check(count.ptr()) || !PyIndex_Check(count.ptr()))
        throw py::type_error("evaluate: threads must be an int, got " + pytypename(count));
    const long long threads = integerof(count, "evaluate: threads");
    if (threads < 1) throw std::invalid_argument("evaluate: threads must be at least 1");
    // `out` stays referenced by the caller's arguments while the plan writes into it.
    const auto [values, kind] = boxarray(out, lo, hi);
    bool finished = false;
    {
        py::gil_scoped_release released;
        auto interrupted = [] {
            py::gil_scoped_acquire acquired;
            return PyErr_CheckSignals() != 0;
        };
        const auto n = static_cast<std::size_t>(threads);
        switch (kind) {
            case Store::doubles: finished = plan.evaluate(static_cast<double*>(values), lo, hi, n, interrupted); break;
            case Store::floats: finished = plan.evaluate(static_cast<float*>(values), lo, hi, n, interrupted); break;
            case Store::truths: finished = plan.evaluate(static_cast<bool*>(values), lo, hi, n, interrupted); break;
        }
    }
    if (!finished) throw py::error_already_set();
}

// One output view: a writeable, aligned float64, float32 or bool array of the box's shape, its strides whole
// elements, no two of its elements the same memory (an axis's stride at least the extent of the faster
// ones' elements, taken by size).
OutputView viewof(const py::handle& value, const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi,
                  const std::string& what) {
    if (!py::isinstance<py::array>(value))
        throw py::type_error(what + " must be a NumPy array, got " + pytypename(value));
    auto array = py::reinterpret_borrow<py::array>(value);
    OutputView view;
    if (array.dtype().is(py::dtype::of<double>()))
        view.element = OutputView::Element::doubles;
    else if (array.dtype().is(py::dtype::of<float>()))
        view.element = OutputView::Element::floats;
    else if (array.dtype().is(py::dtype::of<bool>()))
        view.element = OutputView::Element::truths;
    else
        throw py::type_error(what + " must have dtype float64, float32 or bool in native byte order");
    if (!array.writeable()) throw std::invalid_argument(what + " is read-only");
    if (!(array.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
        throw std::invalid_argument(what + " must be aligned");
    if (static_cast<std::size_t>(array.ndim()) != lo.size() || lo.size() != hi.size())
        throw std::invalid_argument(what + " must have one dimension per axis of the box");
    const auto itemsize = static_cast<std::ptrdiff_t>(array.itemsize());
    std::vector<std::pair<std::size_t, std::ptrdiff_t>> bysize;
    for (std::size_t d = 0; d < lo.size(); ++d) {
        const auto extent = static_cast<std::size_t>(array.shape(static_cast<py::ssize_t>(d)));
        if (hi[d] < lo[d] || extent != hi[d] - lo[d])
            throw std::invalid_argument(what + " must have the shape of the box");
        const std::ptrdiff_t stride = array.strides(static_cast<py::ssize_t>(d));
        if (stride % itemsize != 0) throw std::invalid_argument(what + "'s strides must be whole elements");
        view.strides.push_back(stride / itemsize);
        if (extent > 1) bysize.emplace_back(extent, stride < 0 ? -stride / itemsize : stride / itemsize);
    }
    std::sort(bysize.begin(), bysize.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
    std::ptrdiff_t reach = 1;  // elements the faster axes span
    for (const auto& [extent, stride] : bysize) {
        if (stride < reach) throw std::invalid_argument(what + " has elements that are the same memory");
        reach = stride * static_cast<std::ptrdiff_t>(extent);
    }
    view.data = array.mutable_data();
    return view;
}

// Fills each view of `outs` with its output of the plan, in one walk of the box.
void evaluateviews(const Plan& plan, const py::object& outs, const py::object& low, const py::object& high,
                   const py::object& count) {
    const std::vector<std::size_t> lo = boundsof(low, "lo");
    const std::vector<std::size_t> hi = boundsof(high, "hi");
    if (PyBool_Check(count.ptr()) || PyFloat_Check(count.ptr()) || !PyIndex_Check(count.ptr()))
        throw py::type_error("evaluate_views: threads must be an int, got " + pytypename(count));
    const long long threads = integerof(count, "evaluate_views: threads");
    if (threads < 1) throw std::invalid_argument("evaluate_views: threads must be at least 1");
    const py::sequence items = sequenceof(outs, "evaluate_views: outs");
    std::vector<OutputView> views;
    views.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        views.push_back(viewof(items[i], lo, hi, item("evaluate_views: outs", i)));
    bool finished;
    {
        py::gil_scoped_release released;
        auto interrupted = [] {
            py::gil_scoped_acquire acquired;
            return PyErr_CheckSignals() != 0;
        };
        finished = plan.evaluate(views, lo, hi, static_cast<std::size_t>(threads), interrupted);
    }
    if (!finished) throw py::error_already_set();
}

// The states of the box [lo, hi) reduced along the axes flagged in `reduced`, the weights of a rule scaled
// by `shifts` (those of weightshifts when empty).
Reduction reduce(const Plan& plan, Fold fold, Rule rule, const std::vector<bool>& reduced, const py::object& low,
                 const py::object& high, const py::object& count, const std::vector<int>& shifts) {
    const std::vector<std::size_t> lo = boundsof(low, "lo");
    const std::vector<std::size_t> hi = boundsof(high, "hi");
    if (PyBool_Check(count.ptr()) || PyFloat_Check(count.ptr()) || !PyIndex_Check(count.ptr()))
        throw py::type_error("reduce: threads must be an int, got " + pytypename(count));
    const long long threads = integerof(count, "reduce: threads");
    if (threads < 1) throw std::invalid_argument("reduce: threads must be at least 1");
    if (lo.size() != plan.ndim() || hi.size() != plan.ndim() || reduced.size() != plan.ndim())
        throw std::invalid_argument("reduce: the box and the axes reduced need one item per axis");
    std::size_t cells = 1;
    for (std::size_t d = 0; d < lo.size(); ++d)
        if (!reduced[d] && hi[d] > lo[d]) cells *= hi[d] - lo[d];
    Reduction states(fold, cells);
    bool finished;
    {
        py::gil_scoped_release released;
        auto interrupted = [] {
            py::gil_scoped_acquire acquired;
            return PyErr_CheckSignals() != 0;
        };
        finished = ravelin::grid::reduce(plan, states, rule, reduced, lo, hi, static_cast<std::size_t>(threads),
                                         interrupted, shifts);
    }
    if (!finished) throw py::error_already_set();
    return states;
}

// Several reductions of the box [lo, hi) along the axes flagged in `reduced`, in one walk: each a
// (fold, rule, output, shifts), the shifts those of weightshifts when empty.
std::vector<Reduction> reduceseveral(const Plan& plan,
                                     const std::vector<std::tuple<Fold, Rule, std::size_t, std::vector<int>>>& specs,
                                     const std::vector<bool>& reduced, const py::object& low, const py::object& high,
                                     const py::object& count) {
    const std::vector<std::size_t> lo = boundsof(low, "lo");
    const std::vector<std::size_t> hi = boundsof(high, "hi");
    if (PyBool_Check(count.ptr()) || PyFloat_Check(count.ptr()) || !PyIndex_Check(count.ptr()))
        throw py::type_error("reduce_several: threads must be an int, got " + pytypename(count));
    const long long threads = integerof(count, "reduce_several: threads");
    if (threads < 1) throw std::invalid_argument("reduce_several: threads must be at least 1");
    if (lo.size() != plan.ndim() || hi.size() != plan.ndim() || reduced.size() != plan.ndim())
        throw std::invalid_argument("reduce_several: the box and the axes reduced need one item per axis");
    std::size_t cells = 1;
    for (std::size_t d = 0; d < lo.size(); ++d)
        if (!reduced[d] && hi[d] > lo[d]) cells *= hi[d] - lo[d];
    std::vector<Reduction> states;
    states.reserve(specs.size());
    for (const auto& spec : specs) states.emplace_back(std::get<0>(spec), cells);
    std::vector<ravelin::grid::Reducing> reductions;
    for (std::size_t k = 0; k < specs.size(); ++k)
        reductions.push_back({&states[k], std::get<2>(specs[k]), std::get<1>(specs[k]), std::get<3>(specs[k])});
    bool finished;
    {
        py::gil_scoped_release released;
        auto interrupted = [] {
            py::gil_scoped_acquire acquired;
            return PyErr_CheckSignals() != 0;
        };
        finished =
            ravelin::grid::reduce(plan, reductions, reduced, lo, hi, static_cast<std::size_t>(threads), interrupted);
    }
    if (!finished) throw py::error_already_set();
    return states;
}

// The sums times 2**scale, each rounded once.
py::array_t<double> sums(const Reduction& states, int scale) {
    if (states.fold() != Fold::sum) throw std::invalid_argument("the reduction holds no sums");
    py::array_t<double> out(static_cast<py::ssize_t>(states.cells()));
    double* values = out.mutable_data();
    for (std::size_t c = 0; c < states.cells(); ++c) values[c] = states.sum(c).value(scale);
    return out;
}

// The sums as whole numbers: counts, exact however many points they add up.
py::array_t<std::int64_t> counts(const Reduction& states) {
    if (states.fold() != Fold::sum) throw std::invalid_argument("the reduction holds no sums");
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(states.cells()));
    std::int64_t* values = out.mutable_data();
    for (std::size_t c = 0; c < states.cells(); ++c)
        if (!states.sum(c).whole(values[c])) throw std::invalid_argument("a sum is not a whole number of 63 bits");
    return out;
}

py::tuple extremes(const Reduction& states) {
    if (states.fold() == Fold::sum) throw std::invalid_argument("the reduction holds no extremes");
    py::array_t<double> values(static_cast<py::ssize_t>(states.cells()));
    py::array_t<std::int64_t> indices(static_cast<py::ssize_t>(states.cells()));
    for (std::size_t c = 0; c < states.cells(); ++c) {
        values.mutable_data()[c] = states.extreme(c).value;
        indices.mutable_data()[c] = states.extreme(c).index;
    }
    return py::make_tuple(values, indices);
}

// The pickled state is the raw memory of the 64-bit words, in the machine's byte order. The bytes
// object takes its own copy, so `words` may go at return.
py::bytes savedstates(const Reduction& states) {
    const std::vector<std::int64_t> words = states.save();
    return {reinterpret_cast<const char*>(words.data()), words.size() * sizeof(std::int64_t)};
}

Reduction loadedstates(const py::bytes& data) {
    const std::string bytes = data;
    // Reduction::load checks every word; an empty state has none to copy.
    if (bytes.empty() || bytes.size() % sizeof(std::int64_t) != 0) throw std::invalid_argument("not a saved reduction");
    std::vector<std::int64_t> words(bytes.size() / sizeof(std::int64_t));
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return Reduction::load(words.data(), words.size());
}

// The table of operations: (name, arity, form) by code, the code a record gives its operation.
py::tuple operationtable() {
    py::tuple table(ravelin::grid::operationcount);
    for (std::size_t code = 0; code < ravelin::grid::operationcount; ++code) {
        const auto op = static_cast<ravelin::grid::Operation>(code);
        table[code] = py::make_tuple(ravelin::grid::nameof(op), ravelin::grid::arityof(op), ravelin::grid::formof(op));
    }
    return table;
}

// The folds and rules of reductions, as reduce.hpp names them.
void register_kinds(py::module_& m) {
    py::native_enum<Fold>(m, "Fold", "enum.IntEnum")
        .value("sum", Fold::sum)
        .value("minimum", Fold::minimum)
        .value("maximum", Fold::maximum)
        .finalize();
    py::native_enum<Rule>(m, "Rule", "enum.IntEnum")
        .value("none", Rule::none)
        .value("trapezoid", Rule::trapezoid)
        .value("simpson", Rule::simpson)
        .finalize();
}

void register_reduction(py::module_& m) {
    py::class_<Reduction>(m, "Reduction")
        .def_property_readonly("cells", &Reduction::cells)
        .def_property_readonly("fold", &Reduction::fold)
        .def("merge", &Reduction::merge, py::arg("other"))
        .def("sums", &sums, py::arg("scale") = 0)
        .def("counts", &counts)
        .def("extremes", &extremes)
        .def(py::pickle(&savedstates, &loadedstates));
}

void register_plan(py::module_& m) {
    py::class_<Plan>(m, "Plan")
        .def(py::init(&makeplan), py::arg("records"), py::arg("axes"), py::arg("arrays") = py::tuple(),
             py::arg("outputs") = std::vector<std::int32_t>{})
        .def_property_readonly("ndim", &Plan::ndim)
        .def_property_readonly("nbytes", &Plan::nbytes)
        .def("evaluate", &evaluate, py::arg("out"), py::arg("lo"), py::arg("hi"), py::arg("threads"))
        .def("evaluate_views", &evaluateviews, py::arg("outs"), py::arg("lo"), py::arg("hi"), py::arg("threads"))
        .def("reduce", &reduce, py::arg("fold"), py::arg("rule"), py::arg("reduced"), py::arg("lo"), py::arg("hi"),
             py::arg("threads"), py::arg("shifts") = std::vector<int>{})
        .def("reduce_several", &reduceseveral, py::arg("reductions"), py::arg("reduced"), py::arg("lo"), py::arg("hi"),
             py::arg("threads"))
        .def("weightshifts", &ravelin::grid::weightshifts, py::arg("rule"), py::arg("reduced"));
}

}  // namespace

RAVELIN_MAIN_INTERPRETER_MODULE(_native, "ravelin_grid._native", m) {
    m.doc() = "The grid evaluator of ravelin_grid.";
    m.attr("OPERATIONS") = operationtable();
    register_kinds(m);
    register_reduction(m);
    register_plan(m);
    m.def("math_library", &ravelin::grid::elementary::library);
    m.def("kernels", &ravelin::grid::kernelsname);
}
