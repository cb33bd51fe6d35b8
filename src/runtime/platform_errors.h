// Turns a failed platform status into the runtime's exception.
#pragma once

#include <cstdint>
#include <string>

// "DNN Error (code: {status}, desc: {qzDNNGetErrorDesc}) {context}"
std::string DnnErrorMessage(int32_t status, const std::string& context);
// "KRT Error (code: {status}, desc: {qzKRTGetErrorDesc}) {context}"
std::string KrtErrorMessage(int32_t status, const std::string& context);

[[noreturn]] void ThrowDnnError(int32_t status, const std::string& context);
[[noreturn]] void ThrowKrtError(int32_t status, const std::string& context);
