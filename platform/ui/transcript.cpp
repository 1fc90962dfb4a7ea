// The transcript form of a window: what a person sees, one line per control,
// stable enough for tests to compare.
// GCC 12 at -O3 reports false -Wrestrict overlaps inside std::string's
// operator+ when a literal is prepended to a string (a known compiler fault);
// the text building below is plain concatenation.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include <cstdio>

#include "platform/ui/desktop.h"

namespace ui {

namespace {

// Newline, tab, quote and backslash are escaped so that each value stays on one transcript line.
// Other bytes pass through unchanged.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out + "\"";
}

// The three system colours are named so that transcripts do not depend on their values. Any other
// colour is printed as the raw COLORREF in hex, which is 0x00bbggrr, so pure red prints as
// #0000ff.
std::string colorName(COLORREF c) {
    if (c == GetSysColor(COLOR_BTNTEXT)) return "btntext";
    if (c == GetSysColor(COLOR_GRAYTEXT)) return "graytext";
    if (c == GetSysColor(COLOR_3DHILIGHT)) return "3dhilight";
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%06x", static_cast<unsigned>(c));
    return buf;
}

std::string iconName(UINT type) {
    // Only the icon bits of the box type are looked at; a type with none gives "no icon".
    switch (type & MB_ICONMASK) {
        case MB_ICONHAND: return "error";
        case MB_ICONQUESTION: return "question";
        case MB_ICONWARNING: return "warning";
        case MB_ICONINFORMATION: return "information";
        default: return "no icon";
    }
}

// "?" covers any value outside the enumerators listed.
const char* kindName(ControlKind k) {
    switch (k) {
        case ControlKind::Label: return "label";
        case ControlKind::Edit: return "edit";
        case ControlKind::ComboBox: return "list";
        case ControlKind::Button: return "button";
        case ControlKind::CheckBox: return "check";
        case ControlKind::GroupBox: return "group";
        case ControlKind::Progress: return "bar";
        case ControlKind::Tab: return "tabs";
    }
    return "?";
}

}  // namespace

// A message box gets a header, its text and its buttons, and returns early. A dialog or sheet gets
// a header, optional lines for icons, menus and page, then one line per control and one per
// tooltip.
std::string renderTranscript(const WindowView& v) {
    std::string out;
    if (v.role == WindowRole::MessageBox) {
        out += "== message box " + quoted(v.caption) + " " + iconName(v.type) + ", owner " +
               (v.owner.empty() && !v.ownerHwnd ? std::string("none") : quoted(v.owner));
        if (!v.program.empty()) out += " [" + v.program + "]";
        out += "\n  " + quoted(v.text) + "\n  buttons";
        for (int b : v.buttons) out += std::string(" ") + buttonName(b);
        return out + "\n";
    }
    out += std::string("== ") + (v.role == WindowRole::Sheet ? "sheet " : "dialog ") + quoted(v.caption);
    if (!v.program.empty()) out += " [" + v.program + "]";
    if (!v.enabled) out += " disabled";
    if (v.iconic) out += " minimized";
    if (v.waitCursor) out += " (wait cursor)";
    out += "\n";
    // The line appears only when at least one icon is set, and it shows both values, for example
    // "icons 5/0".
    if (v.bigIcon || v.smallIcon)
        out += "  icons " + std::to_string(v.bigIcon) + "/" + std::to_string(v.smallIcon) + "\n";
    if (!v.systemMenu.empty()) {
        out += "  system menu:";
        for (const auto& m : v.systemMenu)
            if (m.separator) {
                out += " ---";
            } else {  // appended piece by piece: GCC 12 warns falsely on " " + std::string here
                out += ' ';
                out += quoted(m.text);
                out += '=';
                out += std::to_string(m.id);
            }
        out += "\n";
    }
    if (!v.popupMenu.empty()) {
        out += "  context menu:";
        for (std::size_t i = 0; i < v.popupMenu.size(); ++i) {
            const auto& m = v.popupMenu[i];
            if (m.separator) {
                out += " ---";
                continue;
            }
            out += ' ';
            // The index counts separators too, so '>' marks the item at position popupHighlight in
            // the full list.
            if (static_cast<int>(i) == v.popupHighlight) out += '>';
            out += quoted(m.text);
            out += '=';
            out += std::to_string(m.id);
        }
        out += "\n";
    }
    if (v.role == WindowRole::Sheet) out += "  page " + quoted(v.page) + "\n";
    for (const auto& c : v.controls) {
        out += "  " + std::to_string(c.id) + " " + kindName(c.kind);
        switch (c.kind) {
            case ControlKind::Progress:
                out += " " + std::to_string(c.pos);
                // The range is shown only when it differs from 0..100, for example "40 of 0..200".
                if (c.lower != 0 || c.upper != 100)
                    out += " of " + std::to_string(c.lower) + ".." + std::to_string(c.upper);
                break;
            case ControlKind::CheckBox: out += std::string(c.check ? " [x] " : " [ ] ") + quoted(c.text); break;
            case ControlKind::ComboBox: {
                out += ' ';
                // A selection below 0 prints as "" before the item list.
                out += quoted(c.selection >= 0 ? c.items[static_cast<std::size_t>(c.selection)] : "");
                out += " of {";
                for (std::size_t i = 0; i < c.items.size(); ++i) {
                    if (i) out += ", ";
                    out += quoted(c.items[i]);
                }
                out += "}";
                break;
            }
            case ControlKind::Tab: {
                out += ":";
                for (std::size_t i = 0; i < c.tabs.size(); ++i) {
                    const auto& t = c.tabs[i];
                    // '*' marks the selected tab.
                    out += std::string(" ") + (static_cast<int>(i) == c.selection ? "*" : "") + quoted(t.text);
                    if (c.ownerDraw) {
                        out += " {";
                        for (std::size_t d = 0; d < t.drawn.size(); ++d) {
                            const auto& dr = t.drawn[d];
                            char off[48];
                            // Each drawn piece is placed relative to its tab's rectangle, with an
                            // explicit sign, for example " +4-2", so tab positions do not change
                            // the text.
                            std::snprintf(off, sizeof off, " %+ld%+ld", static_cast<long>(dr.rect.left - t.rect.left),
                                          static_cast<long>(dr.rect.top - t.rect.top));
                            out += (d ? ", " : "") + colorName(dr.color) + off;
                        }
                        out += "}";
                    }
                }
                break;
            }
            default:
                // Labels, edits, buttons and group boxes fall through to here and show their text,
                // with readonly in front when it is set.
                if (c.readOnly) out += " readonly";
                out += ' ';
                out += quoted(c.text);
        }
        if (!c.enabled) out += " disabled";
        if (!c.visible) out += " hidden";
        if (c.isDefault) out += " default";
        if (c.focused) out += " focus";
        out += "\n";
    }
    for (const auto& t : v.tools) {
        // Each tooltip line shows its rectangle as left,top,right,bottom, and adds "inactive" when
        // tips are switched off for the window.
        out += "  tip " + std::to_string(t.id) + " on " + std::to_string(t.controlId) + " (" +
               std::to_string(t.rect.left) + "," + std::to_string(t.rect.top) + "," + std::to_string(t.rect.right) +
               "," + std::to_string(t.rect.bottom) + ")" + (v.tipsActive ? "" : " inactive") + ": " + quoted(t.text) +
               "\n";
    }
    return out;
}

}  // namespace ui
