// Output arrays that look straight into accelerator memory and return it
// when they die.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>

#include "qzdnn.h"

// A writable array over record.memory with the given dtype and the ndim
// entries of shape and byte strides (numpy copies them). From its return on,
// the array's base capsule owns the block (a heap copy of record.memory) and
// frees it when the last view dies; the caller no longer does. On failure the
// block still belongs to the caller.
pybind11::array WrapOutputTensor(const pybind11::dtype& dtype, int ndim, const pybind11::ssize_t* shape,
                                 const pybind11::ssize_t* strides, const qzDNNTensor& record);

// Release function of the capsule: frees the block and deletes the heap copy.
// A failed free is reported on standard error; nothing is ever thrown.
void ReleaseOutputMemory(void* block_copy) noexcept;
