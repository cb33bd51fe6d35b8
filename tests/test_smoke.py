import QZ_QZMRuntime


def test_module_imports():
    assert QZ_QZMRuntime.__doc__ == "Pybind11 binding for QZ_QZMRuntime class"
