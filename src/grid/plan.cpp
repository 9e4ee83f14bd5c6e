#include "grid/plan.hpp"

#include "grid/kernels.hpp"
#include "grid/pool.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace ravelin::grid {

namespace {

// Fewer points than this are not worth a thread of their own.
constexpr std::size_t pointsperthread = std::size_t{1} << 16;
// Below this many points a call runs on the calling thread and is not interruptible: it ends in well
// under a millisecond.
constexpr std::size_t inlinepoints = std::size_t{1} << 18;
// Values computed once per box for all its rows take at most this many bytes, and only boxes of this many
// points (counted in whole blocks) compute them: below, the room for them costs more than it saves.
constexpr double alongbytes = 64.0 * (1 << 20);
constexpr std::size_t alongpoints = std::size_t{1} << 16;
// Results of this many points (256 MB) are written past the caches, which they could not stay in.
constexpr std::size_t streamingpoints = std::size_t{1} << 25;
}  // namespace

Axis Axis::linspace(double start, double stop, std::size_t num) {
    Axis a;
    a.start = start;
    a.stop = stop;
    a.count = num;
    if (num > 1) {
        const auto divisions = static_cast<double>(num - 1);
        a.range = stop - start;
        a.delta = a.range / divisions;
        a.scaled = a.delta == 0.0;
    }
    return a;
}

Axis Axis::points(std::vector<double> values) {
    auto owned = std::make_shared<const std::vector<double>>(std::move(values));
    const double* data = owned->data();
    const std::size_t n = owned->size();
    const std::size_t bytes = sizeof(std::vector<double>) + owned->capacity() * sizeof(double);
    Axis a = points(data, n, std::move(owned));
    a.copied = bytes;
    return a;
}

Axis Axis::points(const double* values, std::size_t n, std::shared_ptr<const void> owner) {
    Axis a;
    a.count = n;
    if (n > 0) a.given = Points(values, n, std::move(owner));
    return a;
}

// Point i, as the kernels compute a block of them (numpy.linspace's formula, or the given value).
double Axis::operator[](std::size_t i) const {
    double x;
    fill(i, 1, &x);
    return x;
}

void Axis::fill(std::size_t first, std::size_t n, double* out) const {
    if (!given.empty()) {
        const double* points = given.data() + first;
        std::copy_n(points, n, out);
        // The next block's points, which a walk along the axis reads next, come from memory while this
        // block is computed.
        const std::size_t ahead = std::min(n, count - first - n);
        for (std::size_t i = 0; i < ahead; i += 64 / sizeof(double)) __builtin_prefetch(points + n + i);
        return;
    }
    kernels().fill(Linspace{start, stop, delta, range, count, scaled}, first, n, out);
}

namespace {

// The operands, each checked against the axes (a broadcast axis's origin made 0).
std::vector<Operand> fitted(std::vector<Operand> operands, const std::vector<Axis>& axes) {
    for (Operand& operand : operands) {
        const std::size_t n = axes.size();
        if (operand.base == nullptr || operand.origins.size() != n || operand.extents.size() != n ||
            operand.strides.size() != n)
            throw std::invalid_argument("an array operand needs its memory, and an origin, extent and stride per axis");
        for (std::size_t d = 0; d < n; ++d) {
            if (operand.strides[d] == 0) {
                operand.origins[d] = 0;
                continue;
            }
            if (operand.origins[d] > axes[d].size() || operand.extents[d] > axes[d].size() - operand.origins[d])
                throw std::invalid_argument("an array operand holds points beyond axis " + std::to_string(d));
        }
    }
    return operands;
}

// The axes each operand varies along.
std::vector<std::vector<bool>> variation(const std::vector<Operand>& operands) {
    std::vector<std::vector<bool>> varies;
    for (const Operand& operand : operands) {
        varies.emplace_back();
        for (const std::ptrdiff_t stride : operand.strides) varies.back().push_back(stride != 0);
    }
    return varies;
}

// The element of `operand` at the point whose indices along axes [0, axes) are `indices` (those along
// the others 0, or broadcast).
const char* elementat(const Operand& operand, const std::vector<std::size_t>& indices, std::size_t axes) {
    const char* at = operand.base;
    for (std::size_t d = 0; d < axes; ++d)
        if (operand.strides[d] != 0)
            at += (static_cast<std::ptrdiff_t>(indices[d]) - static_cast<std::ptrdiff_t>(operand.origins[d])) *
                  operand.strides[d];
    return at;
}

// Where the elements of `operand` along the block of n points of the fastest axis `fast` starting at
// `first` are, in the row at `indices` (the indices of the axes before `fast`).
Gather gatherof(const Operand& operand, std::size_t fast, const std::vector<std::size_t>& indices, std::size_t first,
                std::size_t n) {
    const std::size_t origin = operand.origins[fast];
    const std::size_t from = std::max(first, origin);
    const std::size_t to = std::min(first + n, origin + operand.extents[fast]);
    const char* at =
        elementat(operand, indices, fast) + static_cast<std::ptrdiff_t>(from - origin) * operand.strides[fast];
    return Gather{at, operand.strides[fast], operand.element, operand.swapped, from - first, to > from ? to - from : 0};
}

}  // namespace

Plan::Plan(const std::vector<Record>& records, std::vector<Axis> grid, std::vector<Operand> given,
           std::vector<std::int32_t> outputs)
    : axes(std::move(grid)),
      operands(fitted(std::move(given), axes)),
      expression(records, axes.size(), variation(operands), std::move(outputs)) {}

std::size_t Plan::nbytes() const {
    std::size_t bytes = sizeof(Plan) + axes.capacity() * sizeof(Axis) + expression.nodes().capacity() * sizeof(Node) +
                        (expression.pointnodes().capacity() + expression.outputs().capacity()) * sizeof(std::int32_t) +
                        expression.chains().capacity() * sizeof(Chain) +
                        expression.chainlinks().capacity() * sizeof(ChainLink) + operands.capacity() * sizeof(Operand);
    for (const Axis& a : axes) bytes += a.copiedbytes();
    for (const Operand& o : operands)
        bytes += o.extents.capacity() * sizeof(std::size_t) + o.strides.capacity() * sizeof(std::ptrdiff_t);
    return bytes;
}

// The length of a worker's streams: a block's, or the fastest axis's (rounded up to whole vectors) when
// that is shorter.
std::size_t streamlength(const Plan& plan) {
    const std::size_t walked = plan.formula().walked();
    const std::size_t extent = walked == 0 ? 1 : plan.axis(walked - 1).size();
    return std::min(blockpoints, (extent + 7) / 8 * 8);
}

// The stream of the fastest axis the expression uses, or -1 where it reads that axis's arrays alone.
std::int32_t fastaxisslot(const Formula& formula) {
    for (const Node& node : formula.nodes())
        if (node.op == Operation::axis && node.varies == Varies::perpoint) return node.slot;
    return -1;
}

// The values of the nodes that vary with the fastest axis alone, for every block of a box: the same in
// every row, so a box of several rows computes them once. Node k's values take column[k] (< 0 for the
// other nodes), block by block from the box's first block.
struct Plan::Along {
    std::vector<double> values;
    std::vector<std::int32_t> column;
    // The nodes with a column, in order.
    std::vector<std::size_t> nodes;
    std::size_t blocks = 0;
    std::size_t firstblock = 0;

    // Where node k's values along block b (counted from the box's first) start in `values`.
    std::size_t offset(std::size_t k, std::size_t b) const {
        return (static_cast<std::size_t>(column[k]) * blocks + b) * blockpoints;
    }
};

// What one thread needs to evaluate blocks: the coordinates of its row and block, the row's per-row
// values and room for the block's streams.
class Plan::Worker {
public:
    explicit Worker(const Plan& p)
        : coords(p.axes.size(), 0.0),
          indices(p.axes.size(), 0),
          plan(p),
          runs(p.axes.size() * runpoints),
          runfirst(p.axes.size(), SIZE_MAX),
          rowat(p.axes.size(), 0),
          rowvalues(p.expression.scalars()),
          fastslot(fastaxisslot(p.expression)),
          stride(streamlength(p)),
          streams(new double[(p.expression.streams() + 1) * stride]),
          knownat(p.expression.nodes().size(), nullptr),
          gathers(p.expression.nodes().size()),
          outputat(p.expression.outputs().size(), nullptr) {
        if (p.expression.outputs().size() > 1) filled.reset(new double[p.expression.outputs().size() * stride]);
        for (std::size_t k = 0; k < p.expression.nodes().size(); ++k) {
            const Node& node = p.expression.nodes()[k];
            if (node.varies == Varies::perrow) rownodes.push_back(k);
            if (node.op == Operation::array && node.varies == Varies::perpoint) arraynodes.push_back(k);
        }
    }

    // The values of the nodes that vary with the fastest axis alone, computed once for the box, or null.
    const Along* along = nullptr;
    // Which of the walk's threads this is.
    std::size_t index = 0;

    // Values of points [from, to) of the fastest axis the expression uses in the block starting at
    // `first`, for the row whose coordinates are in `coords`, where the worker keeps them until its next
    // block.
    const double* values(std::size_t first, std::size_t from, std::size_t to) {
        userow();
        if (plan.expression.result().varies != Varies::perpoint) {
            double* scratch = streams.get() + plan.expression.streams() * stride;
            std::fill_n(scratch, to - from, rowresult());
            return scratch;
        }
        const std::size_t n = std::min(blockpoints, plan.axes[plan.expression.walked() - 1].size() - first);
        const double* const* known = setblock(first, n);
        const double* values = kernels().run(
            plan.expression, n,
            BlockIO{rowvalues.data(), streams.get(), nullptr, known, false, stride, false, gathers.data()});
        return values + (from - first);
    }

    // Values of points [from, to) of the fastest axis the expression uses in the block starting at
    // `first`, for the row whose coordinates are in `coords`, each repeated `repeat` times from `out` on
    // (as doubles, each rounded once to float, or as truth values). `streaming`: the values go to an
    // array far larger than the caches.
    template <typename T>
    void block(std::size_t first, std::size_t from, std::size_t to, std::size_t repeat, T* out, bool streaming) {
        userow();
        if (plan.expression.result().varies != Varies::perpoint) {
            std::fill_n(out, (to - from) * repeat, static_cast<T>(rowresult()));
            return;
        }
        const std::size_t n = std::min(blockpoints, plan.axes[plan.expression.walked() - 1].size() - first);
        const double* const* known = setblock(first, n);
        // A whole block of a result of doubles goes straight to `out`; a part of one, or floats, are
        // stored from the result's stream.
        double* direct = nullptr;
        if constexpr (std::is_same_v<T, double>)
            if (repeat == 1 && from == first && to == first + n) direct = out;
        const double* values = kernels().run(
            plan.expression, n,
            BlockIO{rowvalues.data(), streams.get(), direct, known, false, stride, streaming, gathers.data()});
        if (values == direct) return;
        if (repeat == 1) {
            if constexpr (std::is_same_v<T, double>)
                kernels().store(values + (from - first), to - from, out, streaming);
            else if constexpr (std::is_same_v<T, float>)
                kernels().storesingle(values + (from - first), to - from, out, streaming);
            else
                std::transform(values + (from - first), values + (to - first), out,
                               [](double v) { return static_cast<T>(v); });
            return;
        }
        for (std::size_t c = from; c < to; ++c) out = std::fill_n(out, repeat, static_cast<T>(values[c - first]));
    }

    // Computes the formula along the block starting at `first` for the row whose coordinates are in
    // `coords`; outputvalues then reads each output's values there.
    void runall(std::size_t first) {
        userow();
        const std::size_t n = std::min(blockpoints, plan.axes[plan.expression.walked() - 1].size() - first);
        blockknown = setblock(first, n);
        kernels().run(
            plan.expression, n,
            BlockIO{rowvalues.data(), streams.get(), nullptr, blockknown, false, stride, false, gathers.data()});
    }

    // The values of output j at `count` points from point `offset` of the block runall computed last (or
    // of the row userow computed, for an output that does not vary along it, filled in for the points).
    const double* outputvalues(std::size_t j, std::size_t offset, std::size_t count) {
        const std::int32_t k = plan.expression.outputs()[j];
        const Node& node = plan.expression.nodes()[static_cast<std::size_t>(k)];
        if (node.varies == Varies::perpoint) {
            const double* values = blockknown != nullptr ? blockknown[k] : nullptr;
            if (values == nullptr) values = streams.get() + static_cast<std::size_t>(node.slot) * stride;
            return values + offset;
        }
        double* room = filled ? filled.get() + j * stride : streams.get() + plan.expression.streams() * stride;
        std::fill_n(room, count,
                    node.varies == Varies::perrow ? rowvalues[static_cast<std::size_t>(node.slot)] : node.value);
        return room;
    }

    // Every output's values at points [from, to) of the block starting at `first`, for the row whose
    // coordinates are in `coords` (a formula that uses no axis: at its one point).
    const double* const* alloutputs(std::size_t first, std::size_t from, std::size_t to) {
        if (plan.expression.walked() > 0)
            runall(first);
        else
            userow();
        for (std::size_t j = 0; j < outputat.size(); ++j) outputat[j] = outputvalues(j, from - first, to - from);
        return outputat.data();
    }

    std::vector<double> coords;
    // The row's indices along the axes before the fastest one the expression uses (their coordinates are
    // `coords`).
    std::vector<std::size_t> indices;

    // Coordinate `index` of axis d, from the run of coordinates kept for it, computed again when the
    // index leaves the run: the rows of a walk go along their slower axes' coordinates in order, and a
    // coordinate alone costs as much as a run of them.
    double coordinate(std::size_t d, std::size_t index) {
        double* run = runs.data() + d * runpoints;
        if (index < runfirst[d] || index >= runfirst[d] + runpoints) {  // runfirst[d] is SIZE_MAX before the first
            const Axis& axis = plan.axes[d];
            axis.fill(index, std::min(runpoints, axis.size() - index), run);
            runfirst[d] = index;
        }
        return run[index - runfirst[d]];
    }

private:
    friend class Plan;

    // The result's value where it does not vary along the row.
    double rowresult() const {
        const Node& result = plan.expression.result();
        return result.varies == Varies::perrow ? rowvalues[static_cast<std::size_t>(result.slot)] : result.value;
    }

    // Readies the block of n points starting at `first` for the kernels: the values of the nodes known for
    // the box, or else the fast axis's coordinates in its stream; the array operands' elements along the
    // block, read where they lie when they are its doubles, else gathered by the kernels. Returns the
    // known values, per node.
    const double* const* setblock(std::size_t first, std::size_t n) {
        const std::size_t fast = plan.expression.walked() - 1;
        if (along == nullptr) {
            if (fastslot >= 0)
                plan.axes[fast].fill(first, n, streams.get() + static_cast<std::size_t>(fastslot) * stride);
        } else {
            const std::size_t b = first / blockpoints - along->firstblock;
            for (const std::size_t k : along->nodes) knownat[k] = along->values.data() + along->offset(k, b);
        }
        for (const std::size_t k : arraynodes) {
            if (along != nullptr && along->column[k] >= 0) continue;
            const Gather g = gatherof(plan.operands[plan.expression.nodes()[k].axis], fast, indices, first, n);
            const bool inplace = g.element == Element::float64 && !g.swapped && g.step == sizeof(double) &&
                                 g.count == n && reinterpret_cast<std::uintptr_t>(g.at) % alignof(double) == 0;
            knownat[k] = inplace ? reinterpret_cast<const double*>(g.at) : nullptr;
            gathers[k] = g;
        }
        return knownat.data();
    }

    // The per-row values at `indices`, computed again only when the row changed. Allocates nothing:
    // `rowat` has the size of `indices` from the start.
    void userow() {
        if (known && rowat == indices) return;
        for (const std::size_t k : rownodes) {
            const Node& node = plan.expression.nodes()[k];
            double& value = rowvalues[static_cast<std::size_t>(node.slot)];
            if (node.op == Operation::axis) {
                value = coords[node.axis];
                continue;
            }
            if (node.op == Operation::array) {
                const Operand& operand = plan.operands[node.axis];
                const char* at = elementat(operand, indices, plan.expression.walked() - 1);
                value = withelement(operand.element,
                                    [&](auto type) { return widened<decltype(type)>(at, operand.swapped); });
                continue;
            }
            auto operand = [&](std::int32_t k) {
                if (k < 0) return 0.0;
                const Node& x = plan.expression.nodes()[static_cast<std::size_t>(k)];
                return x.varies == Varies::perrow ? rowvalues[static_cast<std::size_t>(x.slot)] : x.value;
            };
            value = applyscalar(node.op, node.form, operand(node.a), operand(node.b), operand(node.c));
        }
        std::copy(indices.begin(), indices.end(), rowat.begin());
        known = true;
    }

    const Plan& plan;
    static constexpr std::size_t runpoints = 64;
    std::vector<double> runs;
    std::vector<std::size_t> runfirst;
    bool known = false;
    std::vector<std::size_t> rowat;
    std::vector<double> rowvalues;
    // The nodes that vary per row, in order; the array nodes that vary per point.
    std::vector<std::size_t> rownodes;
    std::vector<std::size_t> arraynodes;
    std::int32_t fastslot;
    // Streams of a block's length, or of the fastest axis's when it is shorter; left uninitialised, as
    // every stream is written before it is read.
    std::size_t stride;
    std::unique_ptr<double[]> streams;
    std::vector<const double*> knownat;
    std::vector<Gather> gathers;
    // What setblock returned for the block runall computed last.
    const double* const* blockknown = nullptr;
    // Where alloutputs puts each output's values, and room for those of outputs that do not vary along
    // the row (of a formula of several outputs).
    std::vector<const double*> outputat;
    std::unique_ptr<double[]> filled;
};

// The values along the box's blocks of the nodes that vary with the fastest axis alone, or none where
// they would take too much memory or there is only one row to use them.
void Plan::prepare(Along& along, std::size_t firstblock, std::size_t blocks, std::size_t rows) const {
    if (rows < 2 || rows * blocks * blockpoints < alongpoints) return;
    const std::vector<Node>& nodes = expression.nodes();
    std::int32_t columns = 0;
    along.column.assign(nodes.size(), -1);
    for (std::size_t k = 0; k < nodes.size(); ++k)
        if (nodes[k].fastonly && !nodes[k].links) {
            along.column[k] = columns++;
            along.nodes.push_back(k);
        }
    const auto bytes = static_cast<double>(columns) * static_cast<double>(blocks * blockpoints) * sizeof(double);
    if (columns == 0 || bytes > alongbytes) return;
    along.values.resize(static_cast<std::size_t>(columns) * blocks * blockpoints);
    along.blocks = blocks;
    along.firstblock = firstblock;
    Worker worker(*this);
    const Axis& fast = axes[expression.walked() - 1];
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t first = (firstblock + b) * blockpoints;
        const std::size_t n = std::min(blockpoints, fast.size() - first);
        for (const std::size_t k : along.nodes) {
            double* values = along.values.data() + along.offset(k, b);
            worker.knownat[k] = values;
            if (nodes[k].op == Operation::axis) fast.fill(first, n, values);
            if (nodes[k].op == Operation::array)
                worker.gathers[k] =
                    gatherof(operands[nodes[k].axis], expression.walked() - 1, worker.indices, first, n);
        }
        kernels().run(expression, n,
                      BlockIO{nullptr, worker.streams.get(), nullptr, worker.knownat.data(), true, worker.stride, false,
                              worker.gathers.data()});
    }
}

bool Plan::evaluate(double* out, const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi,
                    std::size_t threads, const std::function<bool()>& interrupted) const {
    return evaluateinto(out, lo, hi, threads, interrupted);
}

bool Plan::evaluate(float* out, const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi,
                    std::size_t threads, const std::function<bool()>& interrupted) const {
    return evaluateinto(out, lo, hi, threads, interrupted);
}

bool Plan::evaluate(bool* out, const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi,
                    std::size_t threads, const std::function<bool()>& interrupted) const {
    return evaluateinto(out, lo, hi, threads, interrupted);
}

// How a box is cut into tasks: one per block of every row along the fastest axis the expression uses.
struct Plan::Walk {
    std::vector<std::size_t> lo;
    std::vector<std::size_t> hi;
    std::size_t points = 1;
    std::size_t walked = 0;
    std::size_t fast = 0;
    // Points of the axes after the fastest one: each value stands for this many.
    std::size_t repeat = 1;
    std::size_t rows = 1;
    std::size_t firstblock = 0;
    std::size_t blocks = 0;
    std::size_t tasks = 0;
    std::size_t extent = 0;

    // Points [from, to) of the fastest axis in task t's block, which starts at `first`; puts the
    // coordinates of its row in the worker's `coords`, and returns the row.
    std::size_t locate(std::size_t t, Worker& worker, std::size_t& first, std::size_t& from, std::size_t& to) const {
        const std::size_t row = t / blocks;
        std::size_t rest = row;
        for (std::size_t d = fast; d-- > 0;) {
            const std::size_t extentd = hi[d] - lo[d];
            worker.indices[d] = lo[d] + rest % extentd;
            worker.coords[d] = worker.coordinate(d, worker.indices[d]);
            rest /= extentd;
        }
        first = (firstblock + t % blocks) * blockpoints;
        from = std::max(first, lo[fast]);
        to = std::min({first + blockpoints, extent, hi[fast]});
        return row;
    }
};

Plan::Walk Plan::cut(const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi) const {
    const std::size_t n = axes.size();
    if (lo.size() != n || hi.size() != n)
        throw std::invalid_argument("the box needs " + std::to_string(n) + " bounds per side");
    Walk w;
    w.lo = lo;
    w.hi = hi;
    for (std::size_t d = 0; d < n; ++d) {
        if (lo[d] > hi[d] || hi[d] > axes[d].size())
            throw std::invalid_argument("the box leaves the grid along axis " + std::to_string(d));
        w.points *= hi[d] - lo[d];
        for (const Operand& operand : operands)
            if (operand.strides[d] != 0 && lo[d] < hi[d] &&
                (lo[d] < operand.origins[d] || hi[d] > operand.origins[d] + operand.extents[d]))
                throw std::invalid_argument("the box reaches beyond an array operand's points along axis " +
                                            std::to_string(d));
    }
    w.walked = expression.walked();
    for (std::size_t d = w.walked; d < n; ++d) w.repeat *= hi[d] - lo[d];
    if (w.points == 0 || w.walked == 0) return w;
    w.fast = w.walked - 1;
    for (std::size_t d = 0; d < w.fast; ++d) w.rows *= hi[d] - lo[d];
    w.firstblock = lo[w.fast] / blockpoints;
    w.blocks = (hi[w.fast] - 1) / blockpoints - w.firstblock + 1;
    w.tasks = w.rows * w.blocks;
    w.extent = axes[w.fast].size();
    return w;
}

std::size_t Plan::workers(const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi,
                          std::size_t threads) const {
    const Walk w = cut(lo, hi);
    if (w.points == 0 || w.walked == 0) return 1;
    return std::max<std::size_t>(1, std::min({threads, w.tasks, std::max<std::size_t>(1, w.points / pointsperthread)}));
}

template <typename T>
bool Plan::evaluateinto(T* out, const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi,
                        std::size_t threads, const std::function<bool()>& interrupted) const {
    const Walk cuts = cut(lo, hi);
    if (cuts.points == 0) return true;
    if (cuts.walked == 0) {
        Worker worker(*this);
        worker.block(0, 0, 1, cuts.points, out, false);
        return true;
    }
    const std::size_t rowlength = (hi[cuts.fast] - lo[cuts.fast]) * cuts.repeat;
    const bool streaming = cuts.points >= streamingpoints;
    return walk(cuts, threads, interrupted, [&](Worker& worker, std::size_t t) {
        std::size_t first, from, to;
        const std::size_t row = cuts.locate(t, worker, first, from, to);
        T* rowout = out + row * rowlength;
        worker.block(first, from, to, cuts.repeat, rowout + (from - lo[cuts.fast]) * cuts.repeat, streaming);
    });
}

namespace {

// The most axes of an output view, as of a NumPy array: the odometer of its axes has room for them.
constexpr std::size_t mostviewaxes = 64;

// Where the values of points [0, count) go in an output view: value c from element at + c * step on, repeated
// over the box's axes after the fastest one the formula uses (`extents` and `strides` of them, `repeat`
// points in all).
struct Placement {
    std::ptrdiff_t at;
    std::ptrdiff_t step;
    const std::size_t* extents;
    const std::ptrdiff_t* strides;
    std::size_t trailing;
    std::size_t repeat;
};

template <typename T>
void place(T* base, const Placement& p, const double* values, std::size_t count, bool streaming) {
    if (p.repeat == 1) {
        T* out = base + p.at;
        if (p.step == 1) {
            if constexpr (std::is_same_v<T, double>)
                kernels().store(values, count, out, streaming);
            else if constexpr (std::is_same_v<T, float>)
                kernels().storesingle(values, count, out, streaming);
            else
                std::transform(values, values + count, out, [](double v) { return static_cast<T>(v); });
            return;
        }
        for (std::size_t c = 0; c < count; ++c)
            out[static_cast<std::ptrdiff_t>(c) * p.step] = static_cast<T>(values[c]);
        return;
    }
    // The trailing axes in C order, as an odometer of their indices (a view has at most mostviewaxes).
    std::size_t digits[mostviewaxes] = {};
    for (std::size_t c = 0; c < count; ++c) {
        const T value = static_cast<T>(values[c]);
        std::ptrdiff_t offset = p.at + static_cast<std::ptrdiff_t>(c) * p.step;
        for (std::size_t r = 0; r < p.repeat; ++r) {
            base[offset] = value;
            for (std::size_t d = p.trailing; d-- > 0;) {
                offset += p.strides[d];
                if (++digits[d] < p.extents[d]) break;
                offset -= static_cast<std::ptrdiff_t>(p.extents[d]) * p.strides[d];
                digits[d] = 0;
            }
        }
    }
}

void place(const OutputView& view, const Placement& p, const double* values, std::size_t count, bool streaming) {
    switch (view.element) {
        case OutputView::Element::doubles: place(static_cast<double*>(view.data), p, values, count, streaming); break;
        case OutputView::Element::floats: place(static_cast<float*>(view.data), p, values, count, streaming); break;
        case OutputView::Element::truths: place(static_cast<bool*>(view.data), p, values, count, streaming); break;
    }
}

// Two outputs whose elements are side by side, pair by pair, along the views' last axis (the real and
// imaginary parts of a complex array, say): stored together, each pair whole.
template <typename T>
void placepairs(T* base, const Placement& p, const double* first, const double* second, std::size_t count,
                bool streaming) {
    if (p.repeat == 1 && p.step == 2) {
        if constexpr (std::is_same_v<T, double>)
            kernels().storepairs(first, second, count, base + p.at, streaming);
        else
            kernels().storepairssingle(first, second, count, base + p.at, streaming);
        return;
    }
    // Each pair repeated over the trailing axes: along the last of them a run of pairs side by side, the
    // others as an odometer of their indices.
    const std::size_t run = p.trailing > 0 ? p.extents[p.trailing - 1] : 1;
    const std::size_t outer = p.trailing > 0 ? p.trailing - 1 : 0;
    std::size_t digits[mostviewaxes] = {};
    for (std::size_t c = 0; c < count; ++c) {
        const T a = static_cast<T>(first[c]);
        const T b = static_cast<T>(second[c]);
        std::ptrdiff_t offset = p.at + static_cast<std::ptrdiff_t>(c) * p.step;
        for (std::size_t r = 0; r < p.repeat; r += run) {
            T* const to = base + offset;
            for (std::size_t i = 0; i < run; ++i) {
                to[2 * i] = a;
                to[2 * i + 1] = b;
            }
            for (std::size_t d = outer; d-- > 0;) {
                offset += p.strides[d];
                if (++digits[d] < p.extents[d]) break;
                offset -= static_cast<std::ptrdiff_t>(p.extents[d]) * p.strides[d];
                digits[d] = 0;
            }
        }
    }
}

void placepairs(const OutputView& view, const Placement& p, const double* first, const double* second,
                std::size_t count, bool streaming) {
    if (view.element == OutputView::Element::doubles)
        placepairs(static_cast<double*>(view.data), p, first, second, count, streaming);
    else
        placepairs(static_cast<float*>(view.data), p, first, second, count, streaming);
}

// How each view is stored: alone, or as the first of a pair with the view whose elements are each the
// next one in memory (same element type and strides, the last axis two elements apart), or as the second
// of a pair, which its first stores.
constexpr std::ptrdiff_t alone = -1;
constexpr std::ptrdiff_t secondofpair = -2;

std::vector<std::ptrdiff_t> pairing(const std::vector<OutputView>& views) {
    std::vector<std::ptrdiff_t> partner(views.size(), alone);
    for (std::size_t j = 0; j < views.size(); ++j) {
        const OutputView& first = views[j];
        if (partner[j] != alone || first.element == OutputView::Element::truths || first.strides.empty() ||
            first.strides.back() != 2)
            continue;
        const std::size_t size = first.element == OutputView::Element::doubles ? sizeof(double) : sizeof(float);
        for (std::size_t k = 0; k < views.size(); ++k) {
            const OutputView& second = views[k];
            if (k == j || partner[k] != alone || second.element != first.element || second.strides != first.strides ||
                static_cast<const char*>(second.data) != static_cast<const char*>(first.data) + size)
                continue;
            partner[j] = static_cast<std::ptrdiff_t>(k);
            partner[k] = secondofpair;
            break;
        }
    }
    return partner;
}

}  // namespace

bool Plan::evaluate(const std::vector<OutputView>& views, const std::vector<std::size_t>& lo,
                    const std::vector<std::size_t>& hi, std::size_t threads,
                    const std::function<bool()>& interrupted) const {
    const std::vector<std::int32_t>& outputs = expression.outputs();
    if (views.size() != outputs.size())
        throw std::invalid_argument("the plan has " + std::to_string(outputs.size()) + " outputs, given " +
                                    std::to_string(views.size()) + " views");
    for (const OutputView& view : views)
        if (view.strides.size() != axes.size() || view.data == nullptr)
            throw std::invalid_argument("a view needs its memory and one stride per axis");
    if (axes.size() > mostviewaxes)
        throw std::invalid_argument("a view has at most " + std::to_string(mostviewaxes) + " axes");
    const Walk cuts = cut(lo, hi);
    if (cuts.points == 0) return true;
    std::vector<std::size_t> extents(axes.size());
    for (std::size_t d = 0; d < axes.size(); ++d) extents[d] = hi[d] - lo[d];
    if (cuts.walked == 0) {
        Worker worker(*this);
        for (std::size_t j = 0; j < views.size(); ++j) {
            const Placement p{0, 0, extents.data(), views[j].strides.data(), axes.size(), cuts.points};
            place(views[j], p, worker.outputvalues(j, 0, 1), 1, false);
        }
        return true;
    }
    const bool streaming = cuts.points * views.size() >= streamingpoints;
    const std::vector<std::ptrdiff_t> partner = pairing(views);
    return walk(cuts, threads, interrupted, [&](Worker& worker, std::size_t t) {
        std::size_t first, from, to;
        const std::size_t row = cuts.locate(t, worker, first, from, to);
        worker.runall(first);
        for (std::size_t j = 0; j < views.size(); ++j) {
            if (partner[j] == secondofpair) continue;
            const std::vector<std::ptrdiff_t>& strides = views[j].strides;
            std::ptrdiff_t at = static_cast<std::ptrdiff_t>(from - lo[cuts.fast]) * strides[cuts.fast];
            for (std::size_t d = cuts.fast, rest = row; d-- > 0; rest /= extents[d])
                at += static_cast<std::ptrdiff_t>(rest % extents[d]) * strides[d];
            const Placement p{at,
                              strides[cuts.fast],
                              extents.data() + cuts.fast + 1,
                              strides.data() + cuts.fast + 1,
                              axes.size() - cuts.fast - 1,
                              cuts.repeat};
            const double* values = worker.outputvalues(j, from - first, to - from);
            if (partner[j] == alone) {
                place(views[j], p, values, to - from, streaming);
                continue;
            }
            const auto k = static_cast<std::size_t>(partner[j]);
            placepairs(views[j], p, values, worker.outputvalues(k, from - first, to - from), to - from, streaming);
        }
    });
}

bool Plan::visit(const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi, std::size_t threads,
                 const std::function<bool()>& interrupted, BlockVisitor visitor, void* context) const {
    const Walk cuts = cut(lo, hi);
    if (cuts.points == 0) return true;
    const bool several = expression.outputs().size() > 1;
    if (cuts.walked == 0) {
        Worker worker(*this);
        const double* const* outputs = several ? worker.alloutputs(0, 0, 1) : nullptr;
        const double* values = several ? outputs[0] : worker.values(0, 0, 1);
        visitor(context, BlockValues{0, 0, 0, 1, cuts.points, values, several ? outputs : &values});
        return true;
    }
    return walk(cuts, threads, interrupted, [&](Worker& worker, std::size_t t) {
        std::size_t first, from, to;
        const std::size_t row = cuts.locate(t, worker, first, from, to);
        const double* const* outputs = several ? worker.alloutputs(first, from, to) : nullptr;
        const double* values = several ? outputs[0] : worker.values(first, from, to);
        visitor(context, BlockValues{worker.index, row, from, to, cuts.repeat, values, several ? outputs : &values});
    });
}

template <typename Task>
bool Plan::walk(const Walk& cuts, std::size_t threads, const std::function<bool()>& interrupted, Task&& task) const {
    const std::size_t tasks = cuts.tasks;
    const std::size_t points = cuts.points;
    std::atomic<bool> stop{false};

    Along along;
    prepare(along, cuts.firstblock, cuts.blocks, cuts.rows);
    const Along* shared = along.values.empty() ? nullptr : &along;

    std::size_t workers = std::min({threads, tasks, std::max<std::size_t>(1, points / pointsperthread)});
    if (workers <= 1 && points <= inlinepoints) {
        Worker worker(*this);
        worker.along = shared;
        for (std::size_t t = 0; t < tasks; ++t) task(worker, t);
        kernels().drain();
        return true;
    }
    workers = std::max<std::size_t>(workers, 1);

    // Each thread's room is allocated here, so that a pool thread neither allocates nor throws: memory
    // running short is a std::bad_alloc for the caller, never a failure on a thread, where even the C++
    // runtime's own per-thread state might not be allocatable. With less memory, fewer threads.
    std::vector<Worker> room;
    room.reserve(workers);
    try {
        while (room.size() < workers) {
            room.emplace_back(*this);
            room.back().along = shared;
            room.back().index = room.size() - 1;
        }
    } catch (const std::bad_alloc&) {
        if (room.empty()) throw;
        workers = room.size();
    }

    // The calling thread alone, asking `interrupted` every few milliseconds between its blocks.
    auto alone = [&](Worker& worker) {
        constexpr auto every = std::chrono::milliseconds(10);
        auto ask = std::chrono::steady_clock::now() + every;
        for (std::size_t t = 0; t < tasks; ++t) {
            task(worker, t);
            const auto now = std::chrono::steady_clock::now();
            if (now < ask) continue;
            if (interrupted()) {
                kernels().drain();
                return false;
            }
            ask = now + every;
        }
        kernels().drain();
        return true;
    };

    // Guided: a thread takes a share of what is left, at most 64 blocks, so that the last grabs are
    // single blocks and no thread finishes far behind the others where a block costs microseconds.
    const std::size_t shares = workers * 16;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t running = workers;
    std::exception_ptr failure;
    auto work = [&](Worker* worker) {
        try {
            std::size_t begin = next.load(std::memory_order_relaxed);
            while (begin < tasks && !stop.load(std::memory_order_relaxed)) {
                const std::size_t grain = std::clamp<std::size_t>((tasks - begin) / shares, 1, 64);
                // On failure begin is what another thread left: try again from there.
                if (!next.compare_exchange_weak(begin, begin + grain, std::memory_order_relaxed)) continue;
                const std::size_t end = std::min(tasks, begin + grain);
                for (std::size_t t = begin; t < end && !stop.load(std::memory_order_relaxed); ++t) task(*worker, t);
                begin = next.load(std::memory_order_relaxed);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex);
            if (!failure) failure = std::current_exception();
            stop = true;
        }
        kernels().drain();
        const std::lock_guard<std::mutex> lock(mutex);
        if (--running == 0) finished.notify_all();
    };
    // Jobs that found no thread (none could be started) leave their share to the others, or to the calling
    // thread when none did.
    const std::size_t started = runonpool(workers, [&](std::size_t w) { work(&room[w]); });
    if (started < workers) {
        const std::lock_guard<std::mutex> lock(mutex);
        running -= workers - started;
    }
    if (started == 0) return alone(room.front());
    bool cancelled = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (running > 0) {
            if (finished.wait_for(lock, std::chrono::milliseconds(10), [&] { return running == 0; })) break;
            lock.unlock();
            if (!cancelled && interrupted()) {
                cancelled = true;
                stop = true;
            }
            lock.lock();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return !cancelled;
}

}  // namespace ravelin::grid
