"""The module surface: loading, enumerations, node classes and their constructors, build info."""

import importlib
import importlib.util
import operator
import os
import pickle
import re
import shutil
import subprocess
import sys

import pytest

import ravelin
from ravelin import ASTbin, ASTnode, ASTnum, ASTun, ASTvar, bt, ut

BT_MEMBERS = {"ADD": 0, "SUB": 1, "MUL": 2, "DIV": 3, "POW": 4}
UT_MEMBERS = {"NEG": 0, "FAC": 1, "EXP": 2, "LN": 3, "SIN": 4, "COS": 5, "TAN": 6, "COT": 7}
ALL_MEMBERS = [(bt, n, v) for n, v in BT_MEMBERS.items()] + [(ut, n, v) for n, v in UT_MEMBERS.items()]
MEMBER_IDS = [f"{e.__name__}.{n}" for e, n, _ in ALL_MEMBERS]


def leaf():
    return ASTvar(0, 0.0, 1.0)


# ---- loading ----------------------------------------------------------------------------------------


def test_module_is_top_level_extension_with_empty_doc():
    assert ravelin.__doc__ == ""
    assert ravelin.__name__ == "ravelin"
    # Built for the running interpreter's version alone.
    abi = f"cpython-{sys.version_info.major}{sys.version_info.minor}"
    assert re.fullmatch(rf"ravelin\.{abi}-.*\.so", os.path.basename(ravelin.__file__))
    assert not hasattr(ravelin, "__path__")


def test_second_import_returns_the_same_module():
    first = sys.modules.pop("ravelin")
    try:
        again = importlib.import_module("ravelin")
        assert again is first
        assert again.bt is bt and again.ASTnode is ASTnode
    finally:
        sys.modules["ravelin"] = first


# Loads an extension module from its file (argv: name, path) in a sub-interpreter and prints what failed, or
# "imported". The private module that makes one is _interpreters from 3.13 on, which returns the failure, and
# _xxsubinterpreters before, which raises it.
SUBINTERPRETER_LOAD = """
import sys
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
load = f'''
import importlib.machinery, importlib.util
loader = importlib.machinery.ExtensionFileLoader({sys.argv[1]!r}, {sys.argv[2]!r})
spec = importlib.util.spec_from_file_location({sys.argv[1]!r}, {sys.argv[2]!r}, loader=loader)
loader.exec_module(importlib.util.module_from_spec(spec))
'''
interpreter = interpreters.create()
try:
    failure = interpreters.run_string(interpreter, load)
except Exception as e:
    failure = e
if failure is None:
    print("imported")
elif isinstance(failure, BaseException):
    print(failure)
else:
    print(f"{failure.type.__name__}: {failure.msg}")
"""


# Python 3.12 and later refuse the modules from their module definitions; 3.11, which cannot, would wait
# forever for the GIL in the binding library's set-up if the modules did not refuse by themselves.
@pytest.mark.parametrize("module", ["ravelin", "ravelin_grid._native"])
def test_sub_interpreters_are_refused(module):
    if importlib.util.find_spec("_interpreters") is None and importlib.util.find_spec("_xxsubinterpreters") is None:
        pytest.skip("this interpreter cannot make sub-interpreters")
    path = importlib.import_module(module).__file__
    out = subprocess.run(
        [sys.executable, "-c", SUBINTERPRETER_LOAD, module, path], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    # _xxsubinterpreters names the exception's class as "<class 'ImportError'>".
    refused = rf"(ImportError|<class 'ImportError'>): module {re.escape(module)}"
    refusal = refused + " does not support loading in subinterpreters"
    assert re.fullmatch(refusal, out.stdout.strip()), out.stdout + out.stderr


# ---- enumerations -----------------------------------------------------------------------------------


@pytest.mark.parametrize("enum,name,value", ALL_MEMBERS, ids=MEMBER_IDS)
def test_enum_member(enum, name, value):
    member = getattr(enum, name)
    assert type(member) is enum
    assert getattr(ravelin, name) is member
    assert member.name == name
    assert member.value == value
    assert int(member) == value
    assert operator.index(member) == value
    assert hash(member) == value
    assert str(member) == f"{enum.__name__}.{name}"
    assert repr(member) == f"<{enum.__name__}.{name}: {value}>"
    assert enum(value) == member
    assert enum(value=value) == member


@pytest.mark.parametrize("enum,members", [(bt, BT_MEMBERS), (ut, UT_MEMBERS)], ids=["bt", "ut"])
def test_enum_members_mapping(enum, members):
    assert list(enum.__members__) == list(members)
    assert {n: m.value for n, m in enum.__members__.items()} == members
    assert all(type(m) is enum for m in enum.__members__.values())


def test_enum_equality_is_strict():
    assert not (bt.ADD == 0)
    assert bt.ADD != 0
    assert not (bt.ADD == ut.NEG)
    assert bt.ADD != ut.NEG
    assert bt(3) == bt.DIV
    assert bt.DIV != bt.POW
    assert ut(4) == ut.SIN


@pytest.mark.parametrize(
    "op", [operator.lt, operator.le, operator.gt, operator.ge, operator.and_, operator.or_, operator.xor]
)
def test_enum_has_no_ordering_or_bitwise_operators(op):
    with pytest.raises(TypeError):
        op(bt.ADD, bt.SUB)


@pytest.mark.parametrize("enum", [bt, ut])
@pytest.mark.parametrize("value", [-(2**31), -1, 9, 2**31 - 1])
def test_enum_accepts_any_32_bit_integer(enum, value):
    member = enum(value)
    assert member.value == value
    assert int(member) == value
    assert member.name == "???"
    assert str(member) == f"{enum.__name__}.???"
    assert repr(member) == f"<{enum.__name__}.???: {value}>"
    assert member == enum(value)
    assert pickle.loads(pickle.dumps(member)) == member


def test_unnamed_value_repr_example():
    assert str(bt(9)) == "bt.???"
    assert repr(bt(9)) == "<bt.???: 9>"


@pytest.mark.parametrize("arg", [2**31, -(2**31) - 1, 1.0, "ADD", None])
def test_enum_refuses_non_32_bit_values(arg):
    with pytest.raises(TypeError):
        bt(arg)


@pytest.mark.parametrize("enum,name,value", ALL_MEMBERS, ids=MEMBER_IDS)
def test_enum_pickles_round_trip(enum, name, value):
    member = getattr(enum, name)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(member, protocol=protocol))
        assert type(back) is enum
        assert back == member
        assert back.value == value


def test_enum_pickles_a_value_that_names_no_member():
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(ut(-7), protocol=protocol))
        assert back == ut(-7) and str(back) == "ut.???"


def test_enum_state_protocol():
    member = bt.MUL
    assert member.__getstate__() == 2
    other = bt.__new__(bt)
    other.__setstate__(4)
    assert other == bt.POW


@pytest.mark.parametrize("prop", ["name", "value"])
def test_enum_properties_are_read_only(prop):
    with pytest.raises(AttributeError):
        setattr(bt.ADD, prop, 1)


# ---- classes ------------------------------------------------------------------------------------------


def test_class_hierarchy():
    assert ASTnode.__bases__[0].__name__ == "pybind11_object"
    assert len(ASTnode.__bases__) == 1
    for cls in (ASTnum, ASTvar, ASTbin, ASTun):
        assert cls.__bases__ == (ASTnode,)
        assert cls.__module__ == "ravelin"


@pytest.mark.parametrize("cls", [ASTnum, ASTvar, ASTbin, ASTun])
def test_classes_are_not_final(cls):
    sub = type("Sub", (cls,), {})
    assert issubclass(sub, ASTnode)


def test_astnode_has_no_constructor():
    with pytest.raises(TypeError) as info:
        ASTnode()
    assert str(info.value).endswith(": No constructor defined!")


@pytest.mark.parametrize("method", ["crinit", "creval", "view", "crgen"])
def test_methods_are_defined_once_on_astnode(method):
    assert method in vars(ASTnode)
    for cls in (ASTnum, ASTvar, ASTbin, ASTun):
        assert method not in vars(cls)
        assert getattr(cls, method) is getattr(ASTnode, method)


@pytest.mark.parametrize("attr", ["value", "index", "start", "step", "op", "left", "right", "params", "results"])
def test_nodes_expose_no_fields(attr):
    x = leaf()
    for node in (ASTnum(1.0), x, ASTbin(bt.ADD, x, x), ASTun(ut.SIN, x)):
        assert not hasattr(node, attr)


# ---- constructors -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda: ASTnum(2.5),
        lambda: ASTnum(2),
        lambda: ASTnum(value=-0.0),
        lambda: ASTnum(float("nan")),
        lambda: ASTvar(0, 0.0, 1.0),
        lambda: ASTvar(2**64 - 1, 1, -2),
        lambda: ASTvar(index=3, start=0.5, step=2.0),
        lambda: ASTbin(bt.POW, leaf(), leaf()),
        lambda: ASTbin(op=bt.SUB, left=leaf(), right=ASTnum(1.0)),
        lambda: ASTbin(bt(9), leaf(), leaf()),
        lambda: ASTun(ut.COS, leaf()),
        lambda: ASTun(op=ut.LN, child=leaf()),
        lambda: ASTun(ut(-5), leaf()),
    ],
)
def test_constructor_accepts(make):
    assert isinstance(make(), ASTnode)


def test_constructor_accepts_numpy_scalars():
    np = pytest.importorskip("numpy")
    assert isinstance(ASTnum(np.float64(1.5)), ASTnum)
    assert isinstance(ASTvar(np.uint64(2), np.float32(0.5), np.int64(3)), ASTvar)


@pytest.mark.parametrize(
    "make",
    [
        lambda: ASTnum("1.0"),
        lambda: ASTnum(None),
        lambda: ASTnum(),
        lambda: ASTnum(1.0, 2.0),
        lambda: ASTnum(val=1.0),
        lambda: ASTvar(-1, 0.0, 1.0),
        lambda: ASTvar(1.5, 0.0, 1.0),
        lambda: ASTvar(2.0, 0.0, 1.0),
        lambda: ASTvar(2**64, 0.0, 1.0),
        lambda: ASTvar("1", 0.0, 1.0),
        lambda: ASTvar(None, 0.0, 1.0),
        lambda: ASTvar(0, "0", 1.0),
        lambda: ASTvar(0, 0.0),
        lambda: ASTvar(idx=0, start=0.0, step=1.0),
        lambda: ASTbin(0, leaf(), leaf()),
        lambda: ASTbin(ut.NEG, leaf(), leaf()),
        lambda: ASTbin("ADD", leaf(), leaf()),
        lambda: ASTbin(bt.ADD, leaf(), 1.0),
        lambda: ASTbin(bt.ADD, object(), leaf()),
        lambda: ASTbin(bt.ADD, leaf()),
        lambda: ASTun(0, leaf()),
        lambda: ASTun(bt.ADD, leaf()),
        lambda: ASTun(ut.SIN, "x"),
        lambda: ASTun(op=ut.SIN, left=leaf()),
    ],
)
def test_constructor_refuses_with_binding_type_error(make):
    with pytest.raises(TypeError) as info:
        make()
    assert "incompatible constructor arguments" in str(info.value)


@pytest.mark.parametrize(
    "make,message",
    [
        (lambda: ASTbin(None, leaf(), leaf()), "ASTbin: op must be a member of bt, not None"),
        (lambda: ASTbin(op=None, left=leaf(), right=leaf()), "ASTbin: op must be a member of bt, not None"),
        (lambda: ASTun(None, leaf()), "ASTun: op must be a member of ut, not None"),
    ],
)
def test_none_for_op_is_runtime_error(make, message):
    with pytest.raises(RuntimeError) as info:
        make()
    assert type(info.value) is RuntimeError
    assert str(info.value) == message


@pytest.mark.parametrize(
    "make,message",
    [
        (lambda: ASTbin(bt.ADD, None, leaf()), "ASTbin: left operand is None"),
        (lambda: ASTbin(bt.ADD, leaf(), None), "ASTbin: right operand is None"),
        (lambda: ASTbin(bt.ADD, None, None), "ASTbin: left operand is None"),
        (lambda: ASTbin(op=bt.MUL, left=leaf(), right=None), "ASTbin: right operand is None"),
        (lambda: ASTun(ut.EXP, None), "ASTun: child operand is None"),
        (lambda: ASTun(op=ut.EXP, child=None), "ASTun: child operand is None"),
    ],
)
def test_none_operand_is_refused(make, message):
    with pytest.raises(TypeError) as info:
        make()
    assert str(info.value) == message


# ---- instance attributes ------------------------------------------------------------------------------


@pytest.mark.parametrize("make", [lambda: ASTbin(bt.ADD, leaf(), leaf()), lambda: ASTun(ut.SIN, leaf())])
def test_operation_nodes_accept_new_attributes(make):
    node = make()
    node.label = "f"
    node.weight = 3
    assert node.label == "f"
    assert node.__dict__ == {"label": "f", "weight": 3}
    del node.label
    assert not hasattr(node, "label")


@pytest.mark.parametrize("make", [lambda: ASTnum(1.0), leaf])
def test_leaf_nodes_refuse_new_attributes(make):
    node = make()
    with pytest.raises(AttributeError):
        node.label = "f"
    assert not hasattr(node, "__dict__")


# ---- signatures ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "func,signature",
    [
        (ASTnum.__init__, "__init__(self: ravelin.ASTnum, value: typing.SupportsFloat) -> None"),
        (
            ASTvar.__init__,
            "__init__(self: ravelin.ASTvar, index: typing.SupportsInt, start: typing.SupportsFloat, "
            "step: typing.SupportsFloat) -> None",
        ),
        (
            ASTbin.__init__,
            "__init__(self: ravelin.ASTbin, op: ravelin.bt, left: ravelin.ASTnode, right: ravelin.ASTnode) -> None",
        ),
        (ASTun.__init__, "__init__(self: ravelin.ASTun, op: ravelin.ut, child: ravelin.ASTnode) -> None"),
        (
            ASTnode.crinit,
            "crinit(self: ravelin.ASTnode, params: collections.abc.Sequence[typing.SupportsInt]) -> None",
        ),
        (ASTnode.creval, "creval(self: ravelin.ASTnode) -> list[float]"),
        (ASTnode.view, "view(self: ravelin.ASTnode) -> None"),
        (ASTnode.crgen, "crgen(self: ravelin.ASTnode) -> str"),
        (ravelin.get_build_info, "get_build_info() -> dict"),
    ],
    ids=["ASTnum", "ASTvar", "ASTbin", "ASTun", "crinit", "creval", "view", "crgen", "get_build_info"],
)
def test_signature_without_docstring(func, signature):
    # The generated signature and nothing else: no docstring of its own, no defaults.
    assert func.__doc__ == signature + "\n"


# ---- build info ---------------------------------------------------------------------------------------

BUILD_INFO_TYPES = [
    ("build_type", str),
    ("opt", str),
    ("fast_math", bool),
    ("avx512", bool),
    ("avx2", bool),
    ("fma", bool),
    ("compiler", str),
]


def test_build_info_keys_order_and_types():
    info = ravelin.get_build_info()
    assert type(info) is dict
    assert list(info) == [k for k, _ in BUILD_INFO_TYPES]
    for key, typ in BUILD_INFO_TYPES:
        assert type(info[key]) is typ, key


def test_build_info_is_a_fresh_dict_each_call():
    first = ravelin.get_build_info()
    first["opt"] = "changed"
    first.clear()
    second = ravelin.get_build_info()
    assert second is not first
    assert list(second) == [k for k, _ in BUILD_INFO_TYPES]
    assert second["opt"] != "changed"


def compiler_macros(*flags):
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if not cxx:
        pytest.skip("no C++ compiler on PATH to compare with")
    out = subprocess.run(
        [cxx, *flags, "-dM", "-E", "-x", "c++", os.devnull], capture_output=True, text=True, check=True
    ).stdout
    macros = {}
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) >= 2 and parts[0] == "#define":
            macros[parts[1]] = parts[2] if len(parts) == 3 else ""
    return macros


def test_build_info_tells_the_truth_about_the_release_build():
    info = ravelin.get_build_info()
    assert info["build_type"] == "Release"
    assert info["opt"] == "on"
    assert info["fast_math"] is False
    macros = compiler_macros("-O3")
    if "__clang_version__" in macros:
        expected = "Clang " + macros["__clang_version__"].strip('"')
    else:
        expected = "GCC " + macros["__VERSION__"].strip('"')
    assert info["compiler"] == expected
    assert info["compiler"].startswith(("GCC ", "Clang "))
    # The Release build adds no instruction-set switches of its own.
    assert info["avx512"] == ("__AVX512F__" in macros)
    assert info["avx2"] == ("__AVX2__" in macros)
    assert info["fma"] == ("__FMA__" in macros)
