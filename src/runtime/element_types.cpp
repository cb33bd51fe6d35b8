// Numpy format characters and element sizes of the accelerator's element types.
#include <array>
#include <stdexcept>
#include <string>

#include "message_text.h"
#include "qz_qzm_runtime.h"

namespace {

struct ElementTypeInfo {
    const char* numpy_format;  // null: numpy has no matching type
    int size;
};

// Indexed by qzDNNDataType value; the 4-bit types and MAX have no numpy view.
constexpr std::array<ElementTypeInfo, MAX + 1> kElementTypes = {{
    {nullptr, 0},  // S4
    {nullptr, 0},  // U4
    {"b", 1},      // S8
    {"B", 1},      // U8
    {"e", 2},      // F16
    {"h", 2},      // S16
    {"H", 2},      // U16
    {"f", 4},      // F32
    {"i", 4},      // S32
    {"I", 4},      // U32
    {"d", 8},      // F64
    {"l", 8},      // S64
    {"L", 8},      // U64
    {"?", 1},      // BOOL8
    {nullptr, 0},  // MAX
}};

// Compared as int: the enumeration's underlying type is unsigned, which
// -Wsign-compare reports against an int operand.
bool IsSupportedElementType(int type) { return type >= static_cast<int>(S8) && type <= static_cast<int>(BOOL8); }

}  // namespace

std::string QZ_QZMRuntime::QzDNNTypeToNumpyFormat(int type) {
    if (!IsSupportedElementType(type)) {
        throw std::invalid_argument("Unsupported qzDNNDataType");
    }
    return kElementTypes[type].numpy_format;
}

int get_element_size(int type) {
    if (!IsSupportedElementType(type)) {
        throw MakeRuntimeError("GetElementSize failed! input tensor type not supported");
    }
    return kElementTypes[type].size;
}
