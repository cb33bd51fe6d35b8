// Messages of failed platform operations.
#include "platform_errors.h"

#include <stdexcept>

#include "message_text.h"
#include "qzdnn.h"
#include "qzkrt.h"

namespace {

// For example, status 5 with context "Failed to get model names." becomes "DNN Error (code: 5,
// desc: <text>) Failed to get model names." A null description leaves the desc field empty.
std::string FormatPlatformError(const char* library, int32_t status, const char* desc, const std::string& context) {
    std::string message = library;
    message += " Error (code: ";
    message += std::to_string(status);
    message += ", desc: ";
    message += desc != nullptr ? desc : "";
    message += ") ";
    message += context;
    return message;
}

}  // namespace

std::string DnnErrorMessage(int32_t status, const std::string& context) {
    return FormatPlatformError("DNN", status, qzDNNGetErrorDesc(status), context);
}

std::string KrtErrorMessage(int32_t status, const std::string& context) {
    return FormatPlatformError("KRT", status, qzKRTGetErrorDesc(status), context);
}

void ThrowDnnError(int32_t status, const std::string& context) {
    // The context may carry model names or file paths. The whole message therefore goes through
    // MakeRuntimeError, so bytes that are not UTF-8 are escaped before the exception reaches
    // Python.
    throw MakeRuntimeError(DnnErrorMessage(status, context));
}

void ThrowKrtError(int32_t status, const std::string& context) {
    throw MakeRuntimeError(KrtErrorMessage(status, context));
}
