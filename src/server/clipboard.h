// The PC clipboard as the phone side reaches it. The desktop installs the real access; until it
// does, and in a process without one, every call answers "clipboard unavailable".
#pragma once

#include <functional>
#include <string>

namespace vire {

inline constexpr const char* clipboardUnavailable = "clipboard unavailable";

struct ClipboardText {
    std::string text;
    std::string error; // "" on success
};

struct pcClipboard {
    // The clipboard's text; empty text and no error when it holds none.
    std::function<ClipboardText()> clipboardGet = [] {
        return ClipboardText{"", clipboardUnavailable};
    };
    // "" on success, else the reason.
    std::function<std::string(const std::string& text)> clipboardSet = [](const std::string&) {
        return std::string(clipboardUnavailable);
    };
};

} // namespace vire
