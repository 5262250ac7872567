"""Module import, constants and the module functions Version and SizeOfReal."""
import subprocess
import sys

import pytest

import VeLIX_PIV as v

MODULI = [
    ("MOD_VeLIX", 0), ("MOD_PIV", 1), ("MOD_TrTomo", 2), ("MOD_TrPathOld", 3),
    ("MOD_TrPath", 4), ("MOD_Disparity", 5), ("MOD_DisparityAvgCorr", 6),
    ("MOD_StereoPIV", 7), ("MOD_Soloff", 8), ("MOD_TomoPIV", 9), ("MOD_piv3d", 10),
    ("MOD_SelfCal", 11), ("MOD_TomoPI", 12), ("MOD_RotCalib", 13),
    ("MOD_ParCorr", 14), ("MOD_Calib", 15),
]


@pytest.mark.parametrize("name,value", MODULI)
def test_moduli_constants(name, value):
    assert getattr(v, name) == value
    assert getattr(v._VeLIX_PIV, name) == value


def test_buffer_format_letters():
    assert (v.IDEN_INT, v.IDEN_DOUBLE, v.IDEN_FLOAT, v.IDEN_LONG) == ("i", "d", "f", "l")


def test_size_of_real():
    assert v.SizeOfReal() == 4


def test_version_texts():
    assert v.Version(v.MOD_VeLIX) == "VeLIX 0.2.12 - 2026"
    lib = v.Version(v.MOD_PIV)
    assert lib.startswith("Version 5.6.084 - 3.4.2026\n") and lib.endswith("\n")
    assert v.Version(7).startswith("5.6.084 - 3.4.2026\n")
    assert v.Version(7) == lib[len("Version "):]
    assert v.Version(v.MOD_Calib).startswith("5.6.084 - 3.4.2026  - \n")
    # any int is accepted, also outside the enumeration
    assert v.Version(-3) == v.Version(99) == v.Version(7)
    assert v.Version(True) == v.Version(1)


@pytest.mark.parametrize("arg,exc", [(2**31, OverflowError), (-(2**31) - 1, OverflowError),
                                     (1.0, TypeError), ("0", TypeError)])
def test_version_argument_errors(arg, exc):
    with pytest.raises(exc, match=r"in method 'Version', argument 1 of type 'Moduli'"):
        v.Version(arg)


def test_call_convention():
    with pytest.raises(TypeError):
        v.SizeOfReal(1)
    with pytest.raises(TypeError):
        v.Version()


def test_import_leaves_numpy_out():
    code = ("import sys, VeLIX_PIV as v; "
            "print(v.Version(v.MOD_VeLIX), v.SizeOfReal(), v.IDEN_LONG); "
            "assert 'numpy' not in sys.modules")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "VeLIX 0.2.12 - 2026 4 l"
