// Failure messages that always reach Python whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

// Python turns an exception's message into str with strict UTF-8 decoding, so
// one undecodable byte (from a bytes path, or a model or tensor name that the
// platform allows to be any bytes) would replace the whole failure with a
// UnicodeDecodeError, and a zero byte would cut the message short. Valid UTF-8
// is kept as it is; every byte outside it is written as \xNN, and a zero byte
// as \0.
inline std::string MessageText(const std::string& text) {
    const auto byte_at = [&text](size_t index) { return static_cast<uint8_t>(text[index]); };
    const auto continuation = [&](size_t index, uint8_t low = 0x80, uint8_t high = 0xBF) {
        return index < text.size() && byte_at(index) >= low && byte_at(index) <= high;
    };
    std::string shown;
    shown.reserve(text.size());
    size_t index = 0;
    while (index < text.size()) {
        const uint8_t lead = byte_at(index);
        size_t length = 0;  // of the well-formed sequence starting here; 0 if there is none
        if (lead == 0) {
            shown += "\\0";
            ++index;
            continue;
        }
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = continuation(index + 1) ? 2 : 0;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
            const uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
            const uint8_t high = lead == 0xED ? 0x9F : 0xBF;
            length = continuation(index + 1, low, high) && continuation(index + 2) ? 3 : 0;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            // No overlong forms (F0 80..8F) and nothing past U+10FFFF (F4 90..).
            const uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
            const uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
            length = continuation(index + 1, low, high) && continuation(index + 2) && continuation(index + 3) ? 4 : 0;
        }
        if (length == 0) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", lead);
            shown += escaped;
            ++index;
            continue;
        }
        shown.append(text, index, length);
        index += length;
    }
    return shown;
}

// The std::runtime_error that every failure the runtime detects itself throws.
inline std::runtime_error MakeRuntimeError(const std::string& message) {
    return std::runtime_error(MessageText(message));
}
