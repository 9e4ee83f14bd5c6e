#include "grid/plan.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ravelin::grid {

namespace {

// Fewer points than this are not worth a thread of their own.
constexpr std::size_t pointsperthread = std::size_t{1} << 16;
// Below this many points a call runs on the calling thread and is not interruptible: it ends in well
// under a millisecond.
constexpr std::size_t inlinepoints = std::size_t{1} << 18;
// Results of this many points (256 MB) are written past the caches, which they could not stay in.
constexpr std::size_t streamingpoints = std::size_t{1} << 25;
// Variants a worker keeps for seeds where the first one's rules do not hold.
constexpr std::size_t keptvariants = 8;

std::vector<double> firstpoint(const std::vector<Axis>& axes) {
    std::vector<double> coords;
    for (const Axis& a : axes) coords.push_back(a.size() == 0 ? 0.0 : a[0]);
    return coords;
}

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
    Axis a;
    a.count = values.size();
    if (a.count > 1) a.delta = (values.back() - values.front()) / static_cast<double>(a.count - 1);
    a.given = std::move(values);
    return a;
}

// numpy.linspace: i * step + start, the last point stop itself.
double Axis::operator[](std::size_t i) const {
    if (!given.empty()) return given[i];
    if (count > 1 && i == count - 1) return stop;
    const auto x = static_cast<double>(i);
    if (scaled) return x / static_cast<double>(count - 1) * range + start;
    return x * delta + start;
}

Plan::Plan(const std::shared_ptr<ASTnode>& tree, std::vector<Axis> grid) : axes(std::move(grid)) {
    if (!tree) throw std::invalid_argument("the expression tree is missing");
    std::vector<double> steps;
    for (const Axis& a : axes) steps.push_back(a.step());
    seeds = seedtree(tree, steps);
    const std::vector<double> origin = firstpoint(axes);
    primary = std::make_unique<Variant>(*seeds.root, origin.data());
    blockpoints = primary->blocksteps() * lanes;
}

// What one thread needs to evaluate blocks: room for the values of every variant it uses, and the
// variants it made where the plan's first one does not hold.
class Plan::Worker {
public:
    explicit Worker(const Plan& p) : coords(p.axes.size() + 1, 0.0), plan(p) { fit(*p.primary); }

    // Values of points [from, to) of the fastest walked axis in the block starting at `first`, for the
    // row whose coordinates are in `coords`, each repeated `repeat` times from `out` on.
    // `streaming`: the values go to an array far larger than the caches.
    void block(std::size_t first, std::size_t from, std::size_t to, std::size_t repeat, double* out, bool streaming) {
        const Variant& variant = choose();
        if (!variant.walkable(scalar.data())) {
            pointwise(from, to, repeat, out);
            return;
        }
        variant.spread(scalar.data(), values.data(), errors.data());
        const std::size_t steps = (to - first + lanes - 1) / lanes;
        const bool direct = repeat == 1 && from == first && first + steps * lanes <= to;
        runlanes(variant.program(), values.data(), errors.data(), streams.data(), steps,
                 direct ? out : scratch.data(), direct && streaming);
        if (direct) return;
        for (std::size_t c = from; c < to; ++c) out = std::fill_n(out, repeat, scratch[c - first]);
    }

    std::vector<double> coords;

private:
    // A block whose seed the chains cannot walk from: every point is a seed of its own.
    void pointwise(std::size_t from, std::size_t to, std::size_t repeat, double* out) {
        if (plan.seeds.walked == 0) {
            std::fill_n(out, repeat, plan.primary->value(scalar.data()));
            return;
        }
        const std::size_t fast = plan.seeds.walked - 1;
        for (std::size_t c = from; c < to; ++c) {
            coords[fast] = plan.axes[fast][c];
            out = std::fill_n(out, repeat, choose().value(scalar.data()));
        }
    }

    // The variant that holds at `coords`, with the seed values in `scalar`.
    const Variant& choose() {
        if (seed(*plan.primary)) return *plan.primary;
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (!seed(**it)) continue;
            std::rotate(kept.begin(), it, it + 1);
            return *kept.front();
        }
        // A translation at this very seed point records the outcomes that hold here.
        auto made = std::make_unique<Variant>(*plan.seeds.root, coords.data());
        fit(*made);
        if (kept.size() == keptvariants) kept.pop_back();
        kept.insert(kept.begin(), std::move(made));
        replayed = nullptr;
        if (!seed(*kept.front())) throw std::logic_error("a translation does not hold at its own seed point");
        return *kept.front();
    }

    // Seeds `v` at `coords`, replaying only what depends on coordinates that changed since the last
    // seed of the same variant (along a row, only the fastest walked axis moves).
    bool seed(const Variant& v) {
        std::uint64_t changed = ~std::uint64_t{0};
        if (&v == replayed) {
            changed = 0;
            for (std::size_t d = 0; d < coords.size(); ++d)
                if (std::memcmp(&coords[d], &replayedat[d], sizeof(double)) != 0) changed |= std::uint64_t{1} << std::min<std::size_t>(d, 63);
        }
        const bool held = v.seed(coords.data(), tapevalues.data(), scalar.data(), changed);
        replayed = held ? &v : nullptr;
        if (held) replayedat = coords;
        return held;
    }

    void fit(const Variant& v) {
        tapevalues.resize(std::max(tapevalues.size(), v.tapesize()));
        scalar.resize(std::max(scalar.size(), 2 * v.statesize()));
        values.resize(std::max(values.size(), v.statesize()));
        errors.resize(std::max(errors.size(), v.statesize()));
        streams.resize(std::max(streams.size(), v.program().streams * runsteps));
        scratch.resize(runsteps * lanes);
    }

    const Plan& plan;
    std::vector<std::unique_ptr<Variant>> kept;
    // The variant whose tape values `tapevalues` holds, and the coordinates they are of.
    const Variant* replayed = nullptr;
    std::vector<double> replayedat;
    std::vector<double> tapevalues;
    std::vector<double> scalar;
    std::vector<Lane> values;
    std::vector<Lane> errors;
    std::vector<Lane> streams;
    std::vector<double> scratch;
};

bool Plan::evaluate(double* out, const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi,
                    std::size_t threads, const std::function<bool()>& interrupted) const {
    const std::size_t n = axes.size();
    if (lo.size() != n || hi.size() != n)
        throw std::invalid_argument("the box needs " + std::to_string(n) + " bounds per side");
    std::size_t points = 1;
    for (std::size_t d = 0; d < n; ++d) {
        if (lo[d] > hi[d] || hi[d] > axes[d].size())
            throw std::invalid_argument("the box leaves the grid along axis " + std::to_string(d));
        points *= hi[d] - lo[d];
    }
    if (points == 0) return true;

    const std::size_t walked = seeds.walked;
    std::size_t repeat = 1;
    for (std::size_t d = walked; d < n; ++d) repeat *= hi[d] - lo[d];
    if (walked == 0) {
        Worker worker(*this);
        worker.block(0, 0, 1, points, out, false);
        return true;
    }
    const std::size_t fast = walked - 1;
    std::size_t rows = 1;
    for (std::size_t d = 0; d < fast; ++d) rows *= hi[d] - lo[d];
    const std::size_t firstblock = lo[fast] / blockpoints;
    const std::size_t blocks = (hi[fast] - 1) / blockpoints - firstblock + 1;
    const std::size_t tasks = rows * blocks;
    const std::size_t rowlength = (hi[fast] - lo[fast]) * repeat;
    const std::size_t extent = axes[fast].size();

    const bool streaming = points >= streamingpoints;
    std::atomic<bool> stop{false};
    auto task = [&](Worker& worker, std::size_t t) {
        std::size_t row = t / blocks;
        const std::size_t k = firstblock + t % blocks;
        double* rowout = out + row * rowlength;
        for (std::size_t d = fast; d-- > 0;) {
            const std::size_t extentd = hi[d] - lo[d];
            worker.coords[d] = axes[d][lo[d] + row % extentd];
            row /= extentd;
        }
        const std::size_t first = k * blockpoints;
        worker.coords[fast] = axes[fast][first];
        const std::size_t from = std::max(first, lo[fast]);
        const std::size_t to = std::min({first + blockpoints, extent, hi[fast]});
        worker.block(first, from, to, repeat, rowout + (from - lo[fast]) * repeat, streaming);
    };

    std::size_t workers = std::min({threads, tasks, std::max<std::size_t>(1, points / pointsperthread)});
    if (workers <= 1 && points <= inlinepoints) {
        Worker worker(*this);
        for (std::size_t t = 0; t < tasks; ++t) task(worker, t);
        return true;
    }
    workers = std::max<std::size_t>(workers, 1);
    const std::size_t grain = std::clamp<std::size_t>(tasks / (workers * 16), 1, 64);
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t running = workers;
    std::exception_ptr failure;
    auto work = [&] {
        try {
            Worker worker(*this);
            while (!stop.load(std::memory_order_relaxed)) {
                const std::size_t begin = next.fetch_add(grain);
                if (begin >= tasks) break;
                const std::size_t end = std::min(tasks, begin + grain);
                for (std::size_t t = begin; t < end && !stop.load(std::memory_order_relaxed); ++t) task(worker, t);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex);
            if (!failure) failure = std::current_exception();
            stop = true;
        }
        const std::lock_guard<std::mutex> lock(mutex);
        if (--running == 0) finished.notify_all();
    };
    std::vector<std::thread> pool;
    pool.reserve(workers);
    try {
        for (std::size_t w = 0; w < workers; ++w) pool.emplace_back(work);
    } catch (...) {
        // Threads that could not start leave their share to the others.
        const std::lock_guard<std::mutex> lock(mutex);
        running -= workers - pool.size();
        if (pool.empty()) throw;
    }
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
    for (std::thread& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
    return !cancelled;
}

}  // namespace ravelin::grid
