// The form in which staging reads an input array's bytes.
#pragma once

#include <pybind11/numpy.h>

// The array itself when it is one dense row-major block of native-order
// elements, otherwise such a copy of it. The caller's array is left as it was.
// Staging calls it only once every check of the input has passed, so that an
// input the run refuses is never copied. The copy of an ndarray subclass is
// made by its own copy(), whose type and shape the caller must check again.
pybind11::array DenseNativeArray(const pybind11::array& array);
