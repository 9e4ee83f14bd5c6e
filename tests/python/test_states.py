"""The states of reductions, as pickles carry them between processes: every state loads back as it was, and
a state that no reduction saves is refused before any use, whichever of its words is wrong."""

import importlib
import math
import pickle
import struct
from fractions import Fraction

import numpy as np
import pytest

import ravelin_grid as rg

native = pytest.importorskip("ravelin_grid._native")
evaluation = importlib.import_module("ravelin_grid.evaluate")

MAGIC = 0x52454455
LIMBS = 70
# An exact sum and its flags; an extreme's value, first and last, by the fold's number.
WORDS_PER_CELL = {native.Fold.sum: LIMBS + 1, native.Fold.minimum: 3, native.Fold.maximum: 3}
# Up to 2**64 doubles sum to less than 2**2162 units of 2**-1074: a saved sum is a number of this many bits
# in two's complement, every bit above them a copy of its sign.
SUM_BITS = 2163
FOLDS = {fold.name: int(fold) for fold in native.Fold}

x, y = rg.Axis("x"), rg.Axis("y")
GRID = rg.Grid(x=(0.0, 5.0, 6), y=(0.0, 1.0, 4))
# Along x for each y: values of many magnitudes and both signs; a NaN; zeros of both signs and an infinity;
# the least subnormals.
EXPR = rg.where(
    y < 0.2,
    (x - 2.5) * 1e300 * rg.exp(-x),
    rg.where(
        y < 0.5,
        rg.where(x > 3.5, math.nan, x),
        rg.where(y < 0.9, rg.where(x > 4.5, math.inf, 0.0 * (x - 2.5)), (x - 2.5) * 5e-324),
    ),
)


def saved_words(fold, points=True):
    """The words of the states of EXPR reduced along x, one cell per point of y (without points: the
    states a reduction starts from)."""
    plan = evaluation._plan(EXPR, GRID)
    hi = list(GRID.shape) if points else [0, GRID.shape[1]]
    state = plan.reduce(native.Fold(fold), native.Rule.none, [True, False], [0, 0], hi, 1)
    data = pickle.loads(pickle.dumps(state)).__getstate__()
    return list(struct.unpack(f"<{len(data) // 8}q", data))


def loaded(data):
    """The state of the pickled `data` (bytes, or words), as unpickling makes it."""
    if isinstance(data, list):
        data = struct.pack(f"<{len(data)}q", *data)
    state = native.Reduction.__new__(native.Reduction)
    state.__setstate__(data)
    return state


def as_float(bits):
    return struct.unpack("<d", struct.pack("<q", bits))[0]


def readable(words):
    """Whether `words` are a state some reduction of at most 2**64 values saves."""
    if len(words) < 3 or words[0] != MAGIC or words[1] not in WORDS_PER_CELL or words[2] < 0:
        return False
    per = WORDS_PER_CELL[words[1]]
    if len(words) - 3 != per * words[2]:
        return False
    for c in range(words[2]):
        cell = words[3 + per * c : 3 + per * (c + 1)]
        if words[1] == native.Fold.sum:
            if not all(0 <= limb < 2**32 for limb in cell[: LIMBS - 1]) or not 0 <= cell[LIMBS] <= 7:
                return False
            if not -(2 ** (SUM_BITS - 1)) <= exact(cell) < 2 ** (SUM_BITS - 1):
                return False
        else:
            value, index, last = as_float(cell[0]), cell[1], cell[2]
            none = index == -1 and last == -1 and cell[0] == 0
            if not none and not (index >= 0 and (last == index if math.isnan(value) else last >= index)):
                return False
    return True


def exact(cell):
    """The sum a cell's limbs hold, in units of 2**-1074 (the last limb signed)."""
    return sum(limb << (32 * i) for i, limb in enumerate(cell[:LIMBS]))


def rounded(units, flags):
    """A sum of `units` of 2**-1074 and the flags of NaN (1), +inf (2) and -inf (4) added, as a double."""
    if flags & 1 or flags & 6 == 6:
        return math.nan
    if flags:
        return math.inf if flags & 2 else -math.inf
    try:
        return float(Fraction(units, 2**1074))
    except OverflowError:
        return math.inf if units > 0 else -math.inf


def check_reads_as_its_words(state, words):
    """A loaded state gives what its words say, and merges with itself."""
    per = WORDS_PER_CELL[words[1]]
    cells = [words[3 + per * c : 3 + per * (c + 1)] for c in range(words[2])]
    assert state.cells == len(cells) and state.fold == words[1]
    twice = loaded(words)
    twice.merge(state)
    if words[1] == native.Fold.sum:
        for got, times in ((state.sums(), 1), (twice.sums(), 2)):
            want = [rounded(times * exact(c), c[LIMBS]) for c in cells]
            np.testing.assert_array_equal(bits(got), bits(np.array(want)))
    else:
        for got in (state, twice):
            values, indices = got.extremes()
            assert list(values.view(np.int64)) == [c[0] for c in cells]
            assert list(indices) == [c[1] for c in cells]


def bits(values):
    values = np.array(values, dtype=np.float64)
    values[np.isnan(values)] = np.nan
    return values.view(np.int64)


@pytest.mark.parametrize("fold", FOLDS.values(), ids=FOLDS.keys())
@pytest.mark.parametrize("points", [True, False], ids=["points", "none"])
def test_saved_states_load_back(fold, points):
    words = saved_words(fold, points)
    assert readable(words)
    state = loaded(words)
    check_reads_as_its_words(state, words)
    assert list(struct.unpack(f"<{len(words)}q", state.__getstate__())) == words


# Each word of a state replaced by each of these: digits and their bounds, the bounds of the bits below
# 2**2162 in the limb that holds it, flags, indices, the bits of NaNs, and the extremes of int64 (the
# least also the bits of -0.0).
WORD_VALUES = [0, 1, -1, -2, 7, 8, 2**18 - 1, 2**18, 2**31, 2**32 - 2**18, 2**32 - 1, 2**32, 2**62]
WORD_VALUES += [2**63 - 1, -(2**63), 0x7FF8000000000001, 0xFFF8000000000000 - 2**64]


@pytest.mark.parametrize("fold", FOLDS.values(), ids=FOLDS.keys())
def test_every_malformed_word_is_refused_and_every_other_state_reads_as_its_words(fold):
    counts = {"loaded": 0, "refused": 0}
    for points in (True, False):
        words = saved_words(fold, points)
        for k in range(len(words)):
            for value in WORD_VALUES:
                changed = list(words)
                changed[k] = value
                if readable(changed):
                    check_reads_as_its_words(loaded(changed), changed)
                    counts["loaded"] += 1
                else:
                    with pytest.raises(ValueError, match="not a saved"):
                        loaded(changed)
                    counts["refused"] += 1
    assert counts["loaded"] > 0 and counts["refused"] > 0


@pytest.mark.parametrize("fold", FOLDS.values(), ids=FOLDS.keys())
def test_states_cut_short_or_too_long_are_refused(fold):
    data = struct.pack(f"<{len(saved_words(fold))}q", *saved_words(fold))
    per = 8 * WORDS_PER_CELL[fold]
    for cut in [*range(len(data)), len(data) + 1, len(data) + 8, len(data) + per]:
        changed = data[:cut] + bytes(max(0, cut - len(data)))
        with pytest.raises(ValueError, match="not a saved"):
            loaded(changed)


@pytest.mark.parametrize("data", ["", None, 3, bytearray(24), memoryview(bytes(24))])
def test_a_state_is_bytes(data):
    with pytest.raises(TypeError):
        loaded(data)


def test_the_fullest_sums_load_and_round_to_infinity():
    """2**64 values of the greatest double: the largest sums of either sign a reduction saves."""
    for sign in (1, -1):
        units = sign * 2**64 * int(Fraction(np.finfo(np.float64).max) * 2**1074)
        limbs = [(units >> (32 * i)) & 0xFFFFFFFF for i in range(LIMBS - 1)] + [units >> (32 * (LIMBS - 1))]
        words = [MAGIC, 0, 1, *limbs, 0]
        assert readable(words)
        check_reads_as_its_words(loaded(words), words)
