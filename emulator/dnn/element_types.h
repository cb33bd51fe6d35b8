// Element types as the emulated accelerator computes with them, and the
// element-wise conversions between them.
#ifndef QZ_EMULATOR_DNN_ELEMENT_TYPES_H
#define QZ_EMULATOR_DNN_ELEMENT_TYPES_H

#include <cstddef>
#include <cstdint>

namespace qz_emulator_dnn {

// Bytes per element, or 0 for the 4-bit types, MAX and unknown values.
int64_t ElementSize(int32_t type);
// The byte step of an innermost axis: the element size, or 1 for types
// without one (4-bit types pack two elements into that byte).
int64_t LayoutElementSize(int32_t type);
bool IsFourBitType(int32_t type);
bool IsIntegerType(int32_t type);  // S8 to U64, BOOL8 excluded
bool IsFloatType(int32_t type);    // F16, F32, F64
const char* ElementTypeName(int32_t type);

// Converts count dense elements of src_type into dst_type (both with a byte
// size), the way numpy's astype does: integers wrap, anything to BOOL8 is
// "not zero", floats to integers truncate toward zero. Where numpy leaves
// the result undefined (NaN or out-of-range floats to integers), NaN gives 0
// and other values saturate to the integer type's range.
void ConvertElements(const uint8_t* src, int32_t src_type, uint8_t* dst, int32_t dst_type, size_t count);

// max(x, 0) element-wise, in the tensor's own type (NaN stays NaN).
void ReluInPlace(uint8_t* data, int32_t type, size_t count);

// Index of the first largest element of a row (the first NaN if any, as
// numpy's argmax).
uint64_t ArgmaxOfRow(const uint8_t* row, int32_t type, size_t length);

// IEEE half precision, rounding to nearest even.
uint16_t DoubleToHalf(double value);
float HalfToFloat(uint16_t bits);

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_ELEMENT_TYPES_H
