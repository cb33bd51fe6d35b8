// Copies of strings handed out by the accelerator libraries.
#pragma once

#include <stdexcept>
#include <string>

// The libraries keep ownership of the strings they return, so callers copy them
// at once. A null string is refused with the standard library's own message, so
// it surfaces exactly as building a std::string from null would, without relying
// on undefined behaviour to say so.
inline std::string CopyLibraryString(const char* text) {
    if (text == nullptr) {
        throw std::logic_error("basic_string: construction from null is not valid");
    }
    return std::string(text);
}
