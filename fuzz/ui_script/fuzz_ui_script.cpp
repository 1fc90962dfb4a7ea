// The scripted user's step language: any text either parses or is refused
// with a ScriptError whose line and column lie inside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ui/script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const ui::Script s = ui::parseScript(text, "fuzz");
        for (const auto& step : s.steps)
            if (step.line < 1 || step.column < 1 || step.text.empty()) __builtin_trap();
    } catch (const ui::ScriptError& e) {
        int lines = 1;
        for (char c : text) lines += c == '\n';
        if (e.line < 1 || e.line > lines || e.column < 1) __builtin_trap();
    }
    return 0;
}
