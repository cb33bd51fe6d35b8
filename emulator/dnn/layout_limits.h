// The limit that keeps a task's work bounded by the memory it is given: the
// elements of a tensor that an element-wise operation reads or writes sit at
// distinct bytes. Otherwise overlapping strides let a small block describe any
// number of elements (strides (2, 1) make a 52 KB block hold 327 million S8
// elements), and one task could run for minutes and allocate gigabytes.
#ifndef QZ_EMULATOR_DNN_LAYOUT_LIMITS_H
#define QZ_EMULATOR_DNN_LAYOUT_LIMITS_H

#include <string>

#include "qzm_model.h"
#include "tensor_layout.h"

namespace qz_emulator_dnn {

// Empty when every axis of size 2 or more has a stride of at least the bytes
// that one step of it spans inside (the innermost axis packed), so that the
// axes nest without overlap; otherwise why not.
std::string OverlapProblem(const TensorLayout& layout);

// Whether an operation of the model other than raw_copy (which copies bytes,
// as many as its blocks hold) reads or writes the tensor.
bool ReadOrWrittenElementWise(const Model& model, TensorRef tensor);

// Load-time check of every static layout that an element-wise operation
// reads or writes; dynamic ones are checked when a task is built.
void ValidateLayouts(const Model& model);

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_LAYOUT_LIMITS_H
