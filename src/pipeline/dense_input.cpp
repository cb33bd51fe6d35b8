// Dense, native-order copies of input arrays that are laid out otherwise.
#include "dense_input.h"

namespace py = pybind11;

namespace {

// numpy.array rather than numpy.ascontiguousarray, which turns a 0-d array
// into a 1-d one that a scalar input would refuse.
py::array CopyInC(const py::handle& array, const py::object& dtype) {
    return py::array(
        py::module_::import("numpy").attr("array")(array, py::arg("dtype") = dtype, py::arg("order") = "C"));
}

}  // namespace

py::array DenseNativeArray(const py::array& array) {
    if (!array.dtype().attr("isnative").cast<bool>()) {
        // The type check compares type codes only, which ignore byte order:
        // without this a big-endian array would run on byte-swapped values.
        return CopyInC(array, array.dtype().attr("newbyteorder")("="));
    }
    if ((array.flags() & py::array::c_style) != 0) {
        return array;
    }
    py::array copy(array.attr("copy")());
    if ((copy.flags() & py::array::c_style) == 0) {
        // An ndarray subclass may copy into another layout; staging must not
        // read such an array as if it were dense.
        copy = CopyInC(copy, py::none());
    }
    return copy;
}
