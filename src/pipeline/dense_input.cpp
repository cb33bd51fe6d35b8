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

// numpy marks a descriptor's byte order '<', '>', '=' (native) or '|' (order
// does not apply); only the order opposite to this machine's is foreign. The
// staged types are plain numbers, so the descriptor's own mark is the whole
// answer (dtype.isnative would also look into fields).
bool IsNativeByteOrder(const py::dtype& dtype) {
    constexpr char kForeignOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '>' : '<';
    return dtype.byteorder() != kForeignOrder;
}

}  // namespace

py::array DenseNativeArray(const py::array& array) {
    if (!IsNativeByteOrder(array.dtype())) {
        // The type check compares type codes only, which ignore byte order:
        // without this a big-endian array would run on byte-swapped values.
        return CopyInC(array, array.dtype().attr("newbyteorder")("="));
    }
    if ((array.flags() & py::array::c_style) != 0) {
        return array;
    }
    py::array copy(array.attr("copy")());
    if ((copy.flags() & py::array::c_style) == 0 || !IsNativeByteOrder(copy.dtype())) {
        // An ndarray subclass may copy into another layout or byte order;
        // staging must not read such an array as if it were dense and native.
        // numpy's own copy runs no method of the subclass.
        copy = CopyInC(copy, copy.dtype().attr("newbyteorder")("="));
    }
    return copy;
}
