"""The tree listing printed by view, captured at the file-descriptor level."""

import contextlib
import gc
import io
import sys

import pytest

from ravelin import ASTbin, ASTnum, ASTun, ASTvar, bt, ut


def shared_square():
    x = ASTvar(1, 0.0, 1.0)
    return ASTbin(bt.MUL, x, x)


def nested():
    x = ASTvar(0, 0.0, 0.5)
    y = ASTvar(1, 1.0, 1.0)
    return ASTbin(bt.ADD, ASTbin(bt.MUL, ASTun(ut.SIN, x), y), ASTun(ut.EXP, ASTun(ut.NEG, ASTnum(-2.0))))


@pytest.mark.parametrize(
    "make,lines",
    [
        (
            lambda: ASTbin(bt.ADD, ASTvar(0, 0.0, 1.0), ASTun(ut.SIN, ASTnum(2.5))),
            ["astbin", "astvar(0)", "astun", "astnum(2.5)"],
        ),
        (lambda: ASTnum(0.1), ["astnum(0.1)"]),
        (lambda: ASTnum(1e20), ["astnum(1e+20)"]),
        (lambda: ASTnum(3.0), ["astnum(3)"]),
        (lambda: ASTnum(12.345678), ["astnum(12.3457)"]),
        (lambda: ASTnum(0.0001), ["astnum(0.0001)"]),
        (lambda: ASTnum(0.00001), ["astnum(1e-05)"]),
        (lambda: ASTnum(-0.5), ["astnum(-0.5)"]),
        (lambda: ASTnum(float("inf")), ["astnum(inf)"]),
        (lambda: ASTvar(3, 0.5, 2.0), ["astvar(3)"]),
        (lambda: ASTvar(18446744073709551615, 0.0, 1.0), ["astvar(18446744073709551615)"]),
        (shared_square, ["astbin", "astvar(1)", "astvar(1)"]),
        (
            lambda: ASTbin(bt(9), ASTnum(1.0), ASTun(ut(-1), ASTvar(2, 0.0, 1.0))),
            ["astbin", "astnum(1)", "astun", "astvar(2)"],
        ),
        (
            nested,
            ["astbin", "astbin", "astun", "astvar(0)", "astvar(1)", "astun", "astun", "astnum(-2)"],
        ),
    ],
    ids=[
        "example",
        "0.1",
        "1e20",
        "3.0",
        "12.345678",
        "0.0001",
        "1e-05",
        "-0.5",
        "inf",
        "var",
        "max-index",
        "shared",
        "unnamed-ops",
        "nested",
    ],
)
def test_listing(capfd, make, lines):
    node = make()
    capfd.readouterr()
    assert node.view() is None
    out, err = capfd.readouterr()
    assert out == "".join(line + "\n" for line in lines)
    assert err == ""


def test_listing_is_in_order_with_python_output(capfd):
    node = ASTbin(bt.SUB, ASTnum(1.0), ASTvar(0, 0.0, 1.0))
    print("a")
    sys.stdout.flush()
    node.view()
    print("b")
    sys.stdout.flush()
    out, _ = capfd.readouterr()
    assert out == "a\nastbin\nastnum(1)\nastvar(0)\nb\n"


def test_listing_bypasses_python_stdout(capfd):
    # view writes to the process's standard output, so redirecting sys.stdout does not catch it.
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        ASTnum(7.0).view()
    assert buffer.getvalue() == ""
    assert capfd.readouterr().out == "astnum(7)\n"


def test_listing_after_crinit_is_unchanged(capfd):
    node = ASTbin(bt.ADD, ASTvar(0, 0.0, 1.0), ASTnum(2.0))
    node.crinit([3])
    capfd.readouterr()
    node.view()
    assert capfd.readouterr().out == "astbin\nastvar(0)\nastnum(2)\n"


def test_parent_keeps_operands_alive_after_del(capfd):
    x = ASTvar(4, 0.0, 1.0)
    c = ASTnum(0.25)
    child = ASTun(ut.COS, c)
    parent = ASTbin(bt.DIV, x, child)
    other = ASTbin(bt.ADD, child, child)
    del x, c, child
    gc.collect()
    capfd.readouterr()
    parent.view()
    other.view()
    assert capfd.readouterr().out == (
        "astbin\nastvar(4)\nastun\nastnum(0.25)\nastbin\nastun\nastnum(0.25)\nastun\nastnum(0.25)\n"
    )
    del parent
    gc.collect()
    other.view()
    assert capfd.readouterr().out == "astbin\nastun\nastnum(0.25)\nastun\nastnum(0.25)\n"
