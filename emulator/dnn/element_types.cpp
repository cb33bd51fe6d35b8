// Element sizes and the element-wise conversions of the emulated accelerator.
#include "element_types.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "qzdnn.h"

namespace qz_emulator_dnn {
namespace {

// Storage of the two element types that have no C++ arithmetic type.
struct Half {
    // The raw bit pattern of an IEEE half; arithmetic on it goes through HalfToFloat and
    // DoubleToHalf.
    uint16_t bits;
};
// Any nonzero byte reads as true; every conversion into this type writes only 0 or 1.
struct Bool8 {
    uint8_t byte;
};

// Carries a storage type into a generic lambda without needing a value of it.
template <typename T>
struct TypeTag {
    using type = T;
};

// Calls visit(TypeTag<storage type>) for a type with a byte size; returns
// false for any other value.
template <typename Visitor>
bool VisitElementType(int32_t type, Visitor&& visit) {
    // S4, U4, MAX and unknown values fall to default, so visit is never called and every caller
    // keeps its initial result (size 0, index 0, no bytes written).
    switch (type) {
        case S8:
            visit(TypeTag<int8_t>{});
            return true;
        case U8:
            visit(TypeTag<uint8_t>{});
            return true;
        case F16:
            visit(TypeTag<Half>{});
            return true;
        case S16:
            visit(TypeTag<int16_t>{});
            return true;
        case U16:
            visit(TypeTag<uint16_t>{});
            return true;
        case F32:
            visit(TypeTag<float>{});
            return true;
        case S32:
            visit(TypeTag<int32_t>{});
            return true;
        case U32:
            visit(TypeTag<uint32_t>{});
            return true;
        case F64:
            visit(TypeTag<double>{});
            return true;
        case S64:
            visit(TypeTag<int64_t>{});
            return true;
        case U64:
            visit(TypeTag<uint64_t>{});
            return true;
        case BOOL8:
            visit(TypeTag<Bool8>{});
            return true;
        default:
            return false;
    }
}

// Truncates toward zero and saturates: for int8_t, digits is 7, so the bounds are -128 and 128;
// 127.9 gives 127, -200 gives -128 and 300 gives 127.
template <typename Integer>
Integer FloatToInteger(double value) {
    if (std::isnan(value)) return 0;
    value = std::trunc(value);
    // Bounds as exact powers of two: max() itself may not be representable.
    const double lowest = std::is_signed<Integer>::value ? -std::ldexp(1.0, std::numeric_limits<Integer>::digits) : 0.0;
    const double above_highest = std::ldexp(1.0, std::numeric_limits<Integer>::digits);
    if (value <= lowest) return std::numeric_limits<Integer>::lowest();
    if (value >= above_highest) return std::numeric_limits<Integer>::max();
    return static_cast<Integer>(value);
}

// Half and Bool8 sources are handled first, each turned into float or uint8_t and converted again,
// so the later branches only ever see a Half or Bool8 destination or two C++ arithmetic types.
template <typename Dst, typename Src>
Dst ConvertValue(Src value) {
    if constexpr (std::is_same<Src, Half>::value) {
        return ConvertValue<Dst>(HalfToFloat(value.bits));
    } else if constexpr (std::is_same<Src, Bool8>::value) {
        return ConvertValue<Dst>(static_cast<uint8_t>(value.byte != 0 ? 1 : 0));
    } else if constexpr (std::is_same<Dst, Bool8>::value) {
        // NaN compares unequal to 0, so a NaN source becomes true.
        return Bool8{static_cast<uint8_t>(value != 0 ? 1 : 0)};
    } else if constexpr (std::is_same<Dst, Half>::value) {
        return Half{DoubleToHalf(static_cast<double>(value))};
    } else if constexpr (std::is_floating_point<Dst>::value) {
        return static_cast<Dst>(value);
    } else if constexpr (std::is_floating_point<Src>::value) {
        return FloatToInteger<Dst>(static_cast<double>(value));
    } else {
        // Integer to integer wraps modulo 2^bits, as numpy does.
        return static_cast<Dst>(value);
    }
}

// Elements are copied through memcpy because src and dst carry no alignment; the two strides
// differ when the types' sizes differ.
template <typename Src, typename Dst>
void ConvertArray(const uint8_t* src, uint8_t* dst, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        Src value;
        std::memcpy(&value, src + i * sizeof(Src), sizeof(Src));
        const Dst converted = ConvertValue<Dst>(value);
        std::memcpy(dst + i * sizeof(Dst), &converted, sizeof(Dst));
    }
}

template <typename T>
void ReluArray(uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, data + i * sizeof(T), sizeof(T));
        bool negative = false;
        if constexpr (std::is_same<T, Half>::value) {
            // Negative means the sign bit is set, the magnitude is not zero (so -0 stays) and it
            // is at most 0x7c00, which keeps -infinity and excludes NaNs.
            negative = (value.bits & 0x8000u) != 0 && (value.bits & 0x7fffu) != 0 && (value.bits & 0x7fffu) <= 0x7c00u;
        } else if constexpr (std::is_same<T, Bool8>::value) {
            negative = false;
        } else {
            negative = value < 0;
        }
        // Zero bytes are +0 in every float type and 0 in every integer type.
        if (negative) std::memset(data + i * sizeof(T), 0, sizeof(T));
    }
}

// Half compares as float and Bool8 as 0 or 1; other types compare as themselves.
template <typename T>
auto ComparableValue(T value) {
    if constexpr (std::is_same<T, Half>::value) {
        return HalfToFloat(value.bits);
    } else if constexpr (std::is_same<T, Bool8>::value) {
        return static_cast<int>(value.byte != 0);
    } else {
        return value;
    }
}

// An empty row gives index 0; the strict > keeps the first of equal largest values.
template <typename T>
uint64_t ArgmaxArray(const uint8_t* row, size_t length) {
    uint64_t best_index = 0;
    for (size_t i = 0; i < length; ++i) {
        T raw;
        std::memcpy(&raw, row + i * sizeof(T), sizeof(T));
        const auto value = ComparableValue(raw);
        if constexpr (std::is_floating_point<decltype(value)>::value) {
            // The first NaN ends the scan at once, whatever came before it.
            if (std::isnan(value)) return i;
        }
        T best_raw;
        std::memcpy(&best_raw, row + best_index * sizeof(T), sizeof(T));
        if (value > ComparableValue(best_raw)) best_index = i;
    }
    return best_index;
}

}  // namespace

int64_t ElementSize(int32_t type) {
    int64_t size = 0;
    VisitElementType(type, [&](auto tag) { size = sizeof(typename decltype(tag)::type); });
    return size;
}

// Example: U4 has ElementSize 0 and gets 1 here; F32 keeps 4.
int64_t LayoutElementSize(int32_t type) {
    const int64_t size = ElementSize(type);
    return size == 0 ? 1 : size;
}

bool IsFourBitType(int32_t type) { return type == S4 || type == U4; }

bool IsIntegerType(int32_t type) {
    switch (type) {
        case S8:
        case U8:
        case S16:
        case U16:
        case S32:
        case U32:
        case S64:
        case U64:
            return true;
        default:
            return false;
    }
}

bool IsFloatType(int32_t type) { return type == F16 || type == F32 || type == F64; }

// The table is read by the type's value, so values 0 through MAX map to its entries in order;
// anything outside that range gets the fixed text.
const char* ElementTypeName(int32_t type) {
    static const char* const kNames[] = {"S4",  "U4",  "S8",  "U8",  "F16", "S16",   "U16", "F32",
                                         "S32", "U32", "F64", "S64", "U64", "BOOL8", "MAX"};
    if (type < 0 || type > static_cast<int32_t>(MAX)) return "unknown type";
    return kNames[type];
}

// If either type has no byte size, the inner call never runs and dst is left as it was.
void ConvertElements(const uint8_t* src, int32_t src_type, uint8_t* dst, int32_t dst_type, size_t count) {
    VisitElementType(src_type, [&](auto src_tag) {
        VisitElementType(dst_type, [&](auto dst_tag) {
            ConvertArray<typename decltype(src_tag)::type, typename decltype(dst_tag)::type>(src, dst, count);
        });
    });
}

void ReluInPlace(uint8_t* data, int32_t type, size_t count) {
    VisitElementType(type, [&](auto tag) { ReluArray<typename decltype(tag)::type>(data, count); });
}

uint64_t ArgmaxOfRow(const uint8_t* row, int32_t type, size_t length) {
    uint64_t index = 0;
    VisitElementType(type, [&](auto tag) { index = ArgmaxArray<typename decltype(tag)::type>(row, length); });
    return index;
}

uint16_t DoubleToHalf(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Moves the double's sign bit (bit 63) to the half's bit 15, so -0 and negative NaN keep their
    // sign.
    const uint16_t sign = static_cast<uint16_t>((bits >> 48) & 0x8000u);
    if (std::isnan(value)) return static_cast<uint16_t>(sign | 0x7e00u);
    const double magnitude = std::fabs(value);
    // 65520 lies halfway between the largest half (65504) and 2^16: from
    // there on, rounding to nearest even gives infinity.
    if (magnitude >= 65520.0) return static_cast<uint16_t>(sign | 0x7c00u);
    // Below 2^-14 the result is subnormal; example: 2^-24 gives units 1, encoding 0x0001, and
    // 2^-25 gives 0.5, which nearbyint rounds to even (0) in the default rounding mode.
    if (magnitude < std::ldexp(1.0, -14)) {
        // Subnormal: units of 2^-24. A result of 1024 is the smallest normal,
        // whose encoding is the same number.
        const double units = std::nearbyint(magnitude * std::ldexp(1.0, 24));
        return static_cast<uint16_t>(sign | static_cast<uint16_t>(units));
    }
    int exponent;
    std::frexp(magnitude, &exponent);  // magnitude = m * 2^exponent, m in [0.5, 1)
    // Example: 1.0 is 0.5 * 2^1, so half_exponent is 0, mantissa 1024 and the encoding is (15 <<
    // 10) | 0 = 0x3c00.
    int half_exponent = exponent - 1;
    double mantissa = std::nearbyint(std::ldexp(magnitude, 10 - half_exponent));  // in [1024, 2048]
    // Rounding can carry into the next power of two; the implicit bit then stands for it, with the
    // exponent one higher.
    if (mantissa >= 2048.0) {
        mantissa = 1024.0;
        ++half_exponent;
    }
    // A biased exponent of 31 is reserved for infinity and NaN, so any carry that reaches it
    // saturates to infinity.
    if (half_exponent + 15 >= 31) return static_cast<uint16_t>(sign | 0x7c00u);
    return static_cast<uint16_t>(sign | ((half_exponent + 15) << 10) | (static_cast<uint16_t>(mantissa) - 1024));
}

// Inverts DoubleToHalf: a biased exponent of 0 means mantissa units of 2^-24, 31 means infinity or
// NaN, and others mean (mantissa + 1024) * 2^(exponent - 25).
float HalfToFloat(uint16_t bits) {
    const int exponent = (bits >> 10) & 0x1f;
    const int mantissa = bits & 0x3ff;
    double magnitude;
    if (exponent == 0) {
        magnitude = std::ldexp(static_cast<double>(mantissa), -24);
    } else if (exponent == 31) {
        magnitude = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    } else {
        // Example: 0x3c00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.0.
        magnitude = std::ldexp(static_cast<double>(mantissa + 1024), exponent - 25);
    }
    // The sign applies to every case, including zero, infinity and NaN.
    return static_cast<float>((bits & 0x8000u) ? -magnitude : magnitude);
}

}  // namespace qz_emulator_dnn
