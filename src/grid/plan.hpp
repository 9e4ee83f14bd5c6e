// Evaluation of an expression on a box of a regular grid straight into an array, on many threads.
//
// The fastest axis the expression uses is cut into blocks of equal length from the grid's first point,
// and every block of every row is computed on its own from the exact coordinates of its points. Where
// blocks lie is a property of the grid alone, never of the box or the threads, so every value is the same
// bit for bit however the grid is cut and whatever number of threads runs it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "grid/formula.hpp"
#include "grid/kernels.hpp"

namespace ravelin::grid {

// The points of one axis: numpy.linspace(start, stop, num), computed as it does, or given ones of any
// spacing (nothing but the linspace form has a step: the kernels read the coordinates themselves).
class Axis {
public:
    static Axis linspace(double start, double stop, std::size_t num);
    static Axis points(std::vector<double> values);
    // Points read where they lie, without a copy: `owner` keeps them alive and unchanged for as long as
    // any copy of the axis lives.
    static Axis points(const double* values, std::size_t n, std::shared_ptr<const void> owner);

    std::size_t size() const { return count; }
    // The bytes of the copy of its points the axis holds (0 for points read in place or computed).
    std::size_t copiedbytes() const { return copied; }
    double operator[](std::size_t i) const;
    // Points first .. first + n - 1 (n <= a block's points) into out.
    void fill(std::size_t first, std::size_t n, double* out) const;

private:
    // Given points, held by whoever owns their memory.
    class Points {
    public:
        Points() = default;
        Points(const double* p, std::size_t n, std::shared_ptr<const void> holder)
            : first(p), count(n), owner(std::move(holder)) {}
        bool empty() const { return count == 0; }
        const double* data() const { return first; }
        double operator[](std::size_t i) const { return first[i]; }

    private:
        const double* first = nullptr;
        std::size_t count = 0;
        std::shared_ptr<const void> owner;
    };

    Points given;
    std::size_t copied = 0;
    double start = 0.0;
    double stop = 0.0;
    std::size_t count = 0;
    double delta = 0.0;
    // numpy.linspace's form when the step is zero but the range is not (it underflowed).
    bool scaled = false;
    double range = 0.0;
};

// An array read in place as an operand of the expression, of type `element` (its bytes in the other order
// when `swapped`), one dimension per axis of the grid: along axis d it holds the points [origins[d],
// origins[d] + extents[d]) of the axis, strides[d] bytes apart, or is broadcast (strides[d] is 0: the same
// element at every point). Its element at the grid's point (i0, i1, ...) is at base + (i0 - origins[0]) *
// strides[0] + ... bytes. A box evaluated lies within the points it holds. `owner` keeps the memory alive for
// as long as any plan reads it.
struct Operand {
    const char* base = nullptr;
    Element element = Element::float64;
    bool swapped = false;
    std::vector<std::size_t> origins;
    std::vector<std::size_t> extents;
    std::vector<std::ptrdiff_t> strides;
    std::shared_ptr<const void> owner;
};

// The values of one block of a box handed to a visitor: points [from, to) of the fastest axis the
// expression uses, in the box's row `row` (its C-order index over the axes before that one), each value
// repeated `repeat` times, once for every point of the axes after it. An expression that uses no axis is
// one block of one value repeated over the whole box.
struct BlockValues {
    // The thread computing the block, below Plan::workers().
    std::size_t worker;
    std::size_t row;
    std::size_t from;
    std::size_t to;
    std::size_t repeat;
    const double* values;
    // Per output of the formula, its values there (values is the first output's).
    const double* const* outputs;
};

// Where one output of a plan goes: an array of the box's shape, each element `strides[d]` elements from
// the one before it along axis d (any strides, so that, say, the real and imaginary parts of complex
// values are two outputs), holding doubles, floats (each value rounded once) or truth values (true unless
// 0.0). No two elements of one output, or of two outputs, may be the same memory.
struct OutputView {
    enum class Element : std::uint8_t { doubles, floats, truths };
    void* data = nullptr;
    Element element = Element::doubles;
    std::vector<std::ptrdiff_t> strides;
};

// Called once per block, on the thread that computed it; must not throw.
using BlockVisitor = void (*)(void* context, const BlockValues& block);

class Plan {
public:
    // std::invalid_argument when the records do not form an expression over the axes and the array
    // operands (record value k: operands[k]), or an operand holds points beyond the axes; `outputs` as for
    // Formula.
    Plan(const std::vector<Record>& records, std::vector<Axis> axes, std::vector<Operand> operands = {},
         std::vector<std::int32_t> outputs = {});

    std::size_t ndim() const { return axes.size(); }
    const Axis& axis(std::size_t d) const { return axes[d]; }
    const Formula& formula() const { return expression; }
    // The bytes the plan holds from its construction to its end: itself, its operations and the points
    // it copied (not those it reads in place, which their owner holds).
    std::size_t nbytes() const;

    // Fills `out`, the C-order array of the box [lo, hi) (hi[d] - lo[d] values along axis d), with the
    // values there. Runs on up to `threads` threads; while they work, the calling thread asks
    // `interrupted` every few milliseconds and stops them when it says so. When no thread can be started
    // the calling thread computes the blocks itself, asking `interrupted` as often between them. Returns
    // false when interrupted. Running out of memory is a std::bad_alloc on the calling thread: the threads
    // themselves allocate nothing.
    bool evaluate(double* out, const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi,
                  std::size_t threads, const std::function<bool()>& interrupted) const;
    // The same values, each rounded once to float as it is stored.
    bool evaluate(float* out, const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi,
                  std::size_t threads, const std::function<bool()>& interrupted) const;
    // The same values as truth values, each true unless it is 0.0 (NaN is true, as a cast makes it).
    bool evaluate(bool* out, const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi,
                  std::size_t threads, const std::function<bool()>& interrupted) const;

    // The values of every output of the formula on the box [lo, hi), output k into views[k], all in one walk
    // of the box: a node several outputs read is computed once per point. An output whose records use the
    // fastest axis the formula uses (or no axis) has the bits evaluate gives for a plan of its own records;
    // one that uses only slower axes is computed once per row, as it is not alone. Threads and
    // interruptions as for evaluate; std::invalid_argument when there is not one view per output with one
    // stride per axis, or the grid has more than 64 axes.
    bool evaluate(const std::vector<OutputView>& views, const std::vector<std::size_t>& lo,
                  const std::vector<std::size_t>& hi, std::size_t threads,
                  const std::function<bool()>& interrupted) const;

    // Hands the values of the box [lo, hi), block by block, to `visitor` instead of storing them, on the
    // threads and with the interruptions of evaluate. The blocks are cut as evaluate cuts them.
    bool visit(const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi, std::size_t threads,
               const std::function<bool()>& interrupted, BlockVisitor visitor, void* context) const;
    // The most threads a walk of the box [lo, hi) runs on when given `threads`.
    std::size_t workers(const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi,
                        std::size_t threads) const;

private:
    class Worker;
    struct Walk;
    struct Along;
    void prepare(Along& along, std::size_t firstblock, std::size_t blocks, std::size_t rows) const;
    Walk cut(const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi) const;
    template <typename Task>
    bool walk(const Walk& cuts, std::size_t threads, const std::function<bool()>& interrupted, Task&& task) const;
    template <typename T>
    bool evaluateinto(T* out, const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi,
                      std::size_t threads, const std::function<bool()>& interrupted) const;

    std::vector<Axis> axes;
    std::vector<Operand> operands;
    Formula expression;
};

}  // namespace ravelin::grid
