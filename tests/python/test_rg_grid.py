"""Grids: axes from (start, stop, num), rg.geomspace and arrays, their points and steps, refusals, equality,
pickling."""

import copy
import pickle
import tracemalloc

import numpy as np
import pytest

import ravelin_grid as rg


def test_axes_keep_their_order_and_give_the_linspace_points():
    g = rg.Grid(x=(0.0, 10.0, 11), y=np.linspace(-1.0, 1.0, 5), t=(2, 2, 1))
    assert g.names == ("x", "y", "t")
    assert g.shape == (11, 5, 1) and g.ndim == 3 and g.size == 55
    np.testing.assert_array_equal(g.coords("x"), np.linspace(0.0, 10.0, 11))
    np.testing.assert_array_equal(g.coords("y"), np.linspace(-1.0, 1.0, 5))
    np.testing.assert_array_equal(g.coords("t"), [2.0])
    assert g.step("x") == 1.0 and g.step("y") == 0.5 and g.step("t") == 0.0
    assert g.index("y") == 1 and g.first("y") == -1.0
    for name in g.names:
        points = g.coords(name)
        assert points.dtype == np.float64 and not points.flags.writeable


def test_coordinates_are_copied_and_read_only():
    values = np.arange(4, dtype=np.int32)
    g = rg.Grid(x=values)
    values[0] = 7
    assert g.coords("x")[0] == 0.0
    with pytest.raises(ValueError):
        g.coords("x")[0] = 1.0


@pytest.mark.parametrize(
    "spec",
    [(0.0, 1.0, 5), np.linspace(0.0, 1.0, 5), np.arange(5, dtype=np.int64), np.linspace(0.0, 1.0, 5)[::-1]],
)
def test_points_cannot_be_made_writeable(spec):
    """The points a grid is hashed and compared by stay what they were: no array it hands out, nor the
    memory under it, can be made writeable."""
    g = rg.Grid(x=spec)
    before, key = g.coords("x").copy(), hash(g)
    for points in (g.coords("x"), g.spec("x") if isinstance(spec, np.ndarray) else g.coords("x")):
        with pytest.raises(ValueError, match="WRITEABLE"):
            points.flags.writeable = True
        with pytest.raises(ValueError):
            points.setflags(write=True)
        with pytest.raises(ValueError):
            points[1:].flags.writeable = True
        base = points.base
        while isinstance(base, np.ndarray):
            with pytest.raises(ValueError):
                base.flags.writeable = True
            base = base.base
        assert base is not None and memoryview(base).readonly, f"the points lie in a writeable {type(base)}"
    np.testing.assert_array_equal(g.coords("x"), before)
    assert hash(g) == key and g == rg.Grid(x=spec)


def test_a_grid_without_axes_has_one_point():
    g = rg.Grid()
    assert g.shape == () and g.names == () and g.size == 1 and g.ndim == 0


def test_axes_are_expressions_by_attribute_and_by_name():
    g = rg.Grid(x=(0, 1, 2), size=(0, 1, 3))
    assert g.x == rg.Axis("x") and g["x"] == rg.Axis("x")
    assert g["size"] == rg.Axis("size") and g.size == 6
    with pytest.raises(AttributeError, match="axes are x, size"):
        g.y
    with pytest.raises(KeyError, match="axes are x, size"):
        g["y"]
    with pytest.raises(TypeError):
        g[0]
    with pytest.raises(ValueError, match="no axis 'y'"):
        g.coords("y")
    with pytest.raises(ValueError, match="no axis 'y'"):
        g.step("y")


def test_a_huge_axis_costs_nothing_until_its_points_are_asked_for():
    g = rg.Grid(x=(0.0, 1.0, 10**12), y=(0.0, 1.0, 10**12))
    assert g.shape == (10**12, 10**12) and g.size == 10**24
    assert g.step("x") == 1.0 / (10**12 - 1)


@pytest.mark.parametrize(
    "values",
    [
        np.arange(0.0, 1.0, 0.1),
        np.linspace(0.0, 1e6, 100_000),
        np.linspace(1e9, 1e9 + 1.0, 1001),
        np.linspace(3.0, -3.0, 7),
        np.array([1.0, 2.0]),
        np.array([4.0]),
        np.arange(10, dtype=np.int64),
        np.linspace(0, 1, 9, dtype=np.float32),
    ],
)
def test_evenly_spaced_arrays_are_accepted_up_to_rounding(values):
    g = rg.Grid(x=values)
    np.testing.assert_array_equal(g.coords("x"), values.astype(np.float64))
    expected_step = 0.0 if len(values) == 1 else (float(values[-1]) - float(values[0])) / (len(values) - 1)
    assert g.step("x") == pytest.approx(expected_step, rel=1e-15)


@pytest.mark.parametrize(
    "values",
    [
        np.array([0.0, 1.0, 2.0001]),
        np.array([0.0, 1.0, 3.0, 4.0]),
        np.geomspace(1.0, 100.0, 10),
        np.geomspace(-1e300, -1e-300, 6),
        np.array([5.0, -0.0, -1e-320]),
        np.linspace(0.0, 1.0, 1000) + np.r_[np.zeros(999), 1e-8],
        np.cumsum(np.random.default_rng(7).exponential(size=3000)),
    ],
)
def test_sorted_arrays_of_any_spacing_are_used_as_given_without_a_step(values):
    g = rg.Grid(x=values)
    assert g.coords("x").tobytes() == values.tobytes() and g.first("x") == values[0]
    with pytest.raises(ValueError, match=r"not evenly spaced .* numpy\.diff\(grid\.coords\('x'\)\)"):
        g.step("x")


def test_a_logarithmic_axis_has_the_points_of_numpy_geomspace():
    for start, stop, num in [(1.0, 100.0, 5), (1e-300, 1e300, 1001), (1e3, 1e-3, 7), (-2.0, -1024.0, 11), (3, 5, 1)]:
        axis = rg.geomspace(start, stop, num)
        g = rg.Grid(x=axis, y=(0.0, 1.0, 3))
        assert g.coords("x").tobytes() == np.geomspace(start, stop, num).tobytes()
        assert g.spec("x") is axis and g.shape == (num, 3)
        assert repr(g) == f"Grid(x=geomspace({float(start)!r}, {float(stop)!r}, {num}), y=(0.0, 1.0, 3))"
    assert rg.geomspace(1, 100, 2).num == 2 and rg.Grid(x=rg.geomspace(1, 100, 2)).step("x") == 99.0
    with pytest.raises(ValueError, match="not evenly spaced"):
        rg.Grid(x=rg.geomspace(1, 100, 3)).step("x")


def test_a_logarithmic_axis_differs_from_its_points_and_pickles_with_them():
    axis = rg.geomspace(1.0, 1e6, 50)
    g = rg.Grid(x=axis)
    assert g == rg.Grid(x=rg.geomspace(1.0, 1e6, 50)) and hash(g) == hash(rg.Grid(x=rg.geomspace(1.0, 1e6, 50)))
    assert g != rg.Grid(x=g.coords("x")) and g != rg.Grid(x=rg.geomspace(1.0, 1e6, 51))
    # The points travel with the axis: a machine whose NumPy computes them otherwise gets these bits.
    state = pickle.dumps(g)
    assert g.coords("x").tobytes() in state
    clone = pickle.loads(state)
    assert clone == g and clone.coords("x").tobytes() == g.coords("x").tobytes()
    assert not clone.coords("x").flags.writeable
    with pytest.raises(AttributeError):
        axis.start = 2.0


@pytest.mark.parametrize(
    "values, message",
    [
        (np.array([0.0, 2.0, 1.0]), r"must be sorted.* rise from index 0 and fall from index 1 to 2; sort them"),
        (np.array([3.0, 2.0, 2.5, 4.0]), r"fall from index 0 and rise from index 1 to 2; sort them \(numpy\.sort"),
        (np.array([0.0, 1.0, 1.0, 2.0]), r"the value 1\.0 is repeated \(at indices 1 and 2\); .*numpy\.unique"),
        (np.full(5, 2.5), r"2\.5 is repeated \(at indices 0 and 1\)"),
        (np.array([-0.0, 0.0, 1.0]), r"the value -0\.0 is repeated"),
        (np.r_[np.linspace(0, 1, 5), np.linspace(1, 2, 5)], r"the value 1\.0 is repeated \(at indices 4 and 5\)"),
        (np.array([0.0, np.nan, 2.0]), r"must be finite, got nan at index 1: drop it"),
        (np.array([0.0, 1.0, -np.inf]), r"must be finite, got -inf at index 2"),
    ],
)
def test_arrays_that_are_not_strictly_sorted_and_finite_are_refused_naming_the_fix(values, message):
    with pytest.raises(ValueError, match=r"axis 'x': .*" + message):
        rg.Grid(x=values)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((0.0, 1.0, 5), ValueError, "non-zero and of one sign"),
        ((-1.0, 1.0, 5), ValueError, "non-zero and of one sign"),
        ((1.0, float("inf"), 5), ValueError, "stop must be finite"),
        ((1.0, 10.0, 0), ValueError, "num must be at least 1"),
        ((1.0, 10.0, 2.0), TypeError, "num must be an int"),
        (("1", 10.0, 3), TypeError, "start must be a real number"),
        ((2.0, 2.0, 3), ValueError, r"both 2\.0, so its 3 points would be one point repeated; give num=1"),
    ],
)
def test_bad_logarithmic_axes_are_refused_with_the_reason(args, error, message):
    with pytest.raises(error, match=message):
        rg.geomspace(*args)


@pytest.mark.parametrize(
    "axes, error, message",
    [
        ({"x": (0.0, 1.0, 0)}, ValueError, "at least 1"),
        ({"x": (0.0, 1.0, -3)}, ValueError, "at least 1"),
        ({"x": (0.0, 1.0, 2.0)}, TypeError, "num must be an int"),
        ({"x": (0.0, 1.0, True)}, TypeError, "bool"),
        ({"x": (float("nan"), 1.0, 3)}, ValueError, "finite"),
        ({"x": (0.0, float("inf"), 3)}, ValueError, "finite"),
        ({"x": (0.0, 10**400, 3)}, ValueError, "finite"),
        ({"x": ("0", 1.0, 3)}, TypeError, "real number"),
        ({"x": (0.0, 1j, 3)}, TypeError, "real number"),
        ({"x": (0.0, 1.0)}, ValueError, r"\(start, stop, num\)"),
        ({"x": [0.0, 1.0, 3]}, TypeError, "tuple, rg.geomspace"),
        ({"x": None}, TypeError, "tuple"),
        ({"x": np.zeros((2, 2))}, ValueError, "1-D"),
        ({"x": np.array(1.0)}, ValueError, "1-D"),
        ({"x": np.array([])}, ValueError, "at least one"),
        ({"x": np.array([1 + 0j, 2 + 0j])}, TypeError, "real"),
        ({"x": np.array([True, False])}, TypeError, "real"),
        ({"x": np.array(["a", "b"])}, TypeError, "real"),
        ({"pi": (0, 1, 3)}, ValueError, "reserved"),
        ({"e": (0, 1, 3)}, ValueError, "reserved"),
        ({"sqrt": (0, 1, 3)}, ValueError, "reserved"),
        ({"lambda": (0, 1, 3)}, ValueError, "identifier"),
        ({"x y": (0, 1, 3)}, ValueError, "identifier"),
        ({"": (0, 1, 3)}, ValueError, "identifier"),
        ({"\u03b1": (0, 1, 3)}, ValueError, "ASCII"),
    ],
)
def test_bad_axes_are_refused_with_the_reason(axes, error, message):
    with pytest.raises(error, match=message):
        rg.Grid(**axes)


def test_axes_are_given_by_keyword_only():
    with pytest.raises(TypeError, match="keywords"):
        rg.Grid(("x", (0, 1, 3)))


def test_grids_compare_hash_copy_and_pickle_by_their_axes():
    a = rg.Grid(x=(0.0, 1.0, 5), y=np.linspace(0, 2, 3))
    b = rg.Grid(x=(0, 1, 5), y=np.linspace(0, 2, 3))
    assert a == b and hash(a) == hash(b)
    assert a != rg.Grid(y=np.linspace(0, 2, 3), x=(0.0, 1.0, 5))
    assert a != rg.Grid(x=(0.0, 1.0, 6), y=np.linspace(0, 2, 3))
    assert a != rg.Grid(x=(-0.0, 1.0, 5), y=np.linspace(0, 2, 3))
    assert a != "grid"
    for clone in (pickle.loads(pickle.dumps(a)), copy.copy(a), copy.deepcopy(a)):
        assert clone == a and clone.names == a.names
        np.testing.assert_array_equal(clone.coords("y"), a.coords("y"))


def test_grids_with_equal_arrays_are_equal_by_the_bits_of_their_values():
    values = np.linspace(-2.0, 3.0, 10_001)
    a = rg.Grid(x=(0.0, 1.0, 3), y=values)
    b = rg.Grid(x=(0.0, 1.0, 3), y=values.copy())
    assert a == b and hash(a) == hash(b) and {a: "a"}[b] == "a"
    ints, floats = rg.Grid(y=np.arange(5)), rg.Grid(y=np.arange(5.0))
    assert ints == floats and hash(ints) == hash(floats)
    nudged = values.copy()
    nudged[5000] = np.nextafter(nudged[5000], np.inf)
    assert a != rg.Grid(x=(0.0, 1.0, 3), y=nudged)
    assert a != rg.Grid(x=(0.0, 1.0, 3), y=values[:-1])
    # -0.0 and 0.0 compare equal as numbers, but not as points: 1 / y differs there.
    assert rg.Grid(y=np.array([-0.0, 1.0, 2.0])) != rg.Grid(y=np.array([0.0, 1.0, 2.0]))
    assert rg.Grid(y=values) != rg.Grid(z=values)


def test_an_array_axis_is_held_once():
    values = np.linspace(0.0, 1.0, 10**6)
    tracemalloc.start()
    try:
        grid = rg.Grid(x=values)
        held, _ = tracemalloc.get_traced_memory()
        hash(grid)
        assert grid == rg.Grid(x=values)
    finally:
        tracemalloc.stop()
    assert held < 1.1 * values.nbytes, f"the grid holds {held / values.nbytes:.2f} times its points"


def test_grids_are_immutable():
    g = rg.Grid(x=(0, 1, 3))
    with pytest.raises(AttributeError):
        g.x = 3
    with pytest.raises(AttributeError):
        g.shape = (4,)


def test_repr_names_every_axis():
    text = repr(rg.Grid(x=(0.0, 1.0, 5), y=np.linspace(-1, 1, 3)))
    assert text == "Grid(x=(0.0, 1.0, 5), y=<3 values from -1.0 to 1.0>)"
