/*
 * Serializes a DialogTemplate into the 16-bit word stream of a Win32 in-memory dialog template. A
 * private Writer appends words: 32-bit values go low word first, each text byte is widened to a
 * word and ended with a zero word, and padding keeps 4-byte alignment. itemStyle derives a
 * control's window style from its kind. buildDialogTemplate writes the header (style chosen by
 * TemplateUse, item count, size, caption, font), then one record per item naming its class by a
 * predefined atom or a class name.
 */
#include "platform/ui/dialog_template.h"

namespace ui {

namespace {

// Window and control styles, by their values (this file builds data for
// Windows' dialog manager and is compiled on every host).
constexpr std::uint32_t kWsPopup = 0x80000000, kWsChild = 0x40000000, kWsVisible = 0x10000000, kWsCaption = 0x00C00000,
                        kWsBorder = 0x00800000, kWsVScroll = 0x00200000, kWsSysMenu = 0x00080000, kWsGroup = 0x00020000,
                        kWsTabStop = 0x00010000, kWsMinimizeBox = 0x00020000, kWsDisabled = 0x08000000;
constexpr std::uint32_t kDsSetFont = 0x40, kDsModalFrame = 0x80, kDsCenter = 0x800, kDs3dLook = 0x4;
constexpr std::uint32_t kBsAutoCheckBox = 0x3, kBsGroupBox = 0x7, kCbsDropDownList = 0x3, kEsAutoHScroll = 0x80;

// Predefined classes by their atoms; the common controls by name.
constexpr std::uint16_t kButtonAtom = 0x0080, kEditAtom = 0x0081, kStaticAtom = 0x0082, kComboBoxAtom = 0x0085;
constexpr const char* kProgressClass = "msctls_progress32";
constexpr const char* kTabClass = "SysTabControl32";

class Writer {
public:
    void word(std::uint16_t w) { out_.push_back(w); }
    // Low word first, so 0x80000000 is written as 0x0000 and then 0x8000.
    void dword(std::uint32_t d) {
        word(static_cast<std::uint16_t>(d & 0xFFFF));
        word(static_cast<std::uint16_t>(d >> 16));
    }
    // A null pointer writes only the terminating zero, the same as an empty string.
    void text(const char* s) {
        for (const char* p = s ? s : ""; *p; ++p) word(static_cast<std::uint8_t>(*p));
        word(0);
    }
    // The 0xFFFF marker tells the dialog manager that an ordinal follows in place of a class name.
    void atom(std::uint16_t a) {
        word(0xFFFF);
        word(a);
    }
    // Each word is two bytes, so an odd word count means the end is not on a 4-byte boundary; one
    // zero word pads it.
    void alignDword() {
        if (out_.size() % 2) word(0);
    }
    std::vector<std::uint16_t> take() { return std::move(out_); }

private:
    std::vector<std::uint16_t> out_;
};

}  // namespace

// The kind's bits are ORed onto the item's own style, so an item's style can add bits but never
// clear the kind's defaults.
std::uint32_t itemStyle(const DialogItem& item) {
    std::uint32_t style = kWsChild | (item.hidden ? 0 : kWsVisible) | item.style;
    switch (item.kind) {
        case ControlKind::Label: style |= kWsGroup; break;
        case ControlKind::Edit: style |= kWsBorder | kWsTabStop | kEsAutoHScroll; break;
        case ControlKind::ComboBox: style |= kCbsDropDownList | kWsVScroll | kWsTabStop; break;
        case ControlKind::Button: style |= kWsTabStop; break;
        case ControlKind::CheckBox: style |= kBsAutoCheckBox | kWsTabStop; break;
        case ControlKind::GroupBox: style |= kBsGroupBox; break;
        case ControlKind::Progress: style |= kWsBorder; break;
        case ControlKind::Tab: style |= kWsTabStop; break;
    }
    return style;
}

std::vector<std::uint16_t> buildDialogTemplate(const DialogTemplate& dialog, TemplateUse use) {
    Writer w;
    // Both uses set DS_SETFONT, which is why the header ends with a point size and a face name.
    const std::uint32_t style =
        kDsSetFont | kDs3dLook |
        (use == TemplateUse::Dialog ? kWsPopup | kWsCaption | kWsSysMenu | kWsMinimizeBox | kDsModalFrame | kDsCenter
                                    : kWsChild | kWsCaption | kWsDisabled);
    w.dword(style);
    w.dword(0);  // extended style
    w.word(static_cast<std::uint16_t>(dialog.items.size()));
    w.word(0);  // x
    w.word(0);  // y
    w.word(static_cast<std::uint16_t>(dialog.cx));
    w.word(static_cast<std::uint16_t>(dialog.cy));
    w.word(0);  // no menu
    w.word(0);  // the dialog class
    w.text(dialog.caption);
    w.word(static_cast<std::uint16_t>(dialog.pointSize));
    w.text(dialog.font);
    for (const DialogItem& item : dialog.items) {
        // Every item record must start on a 4-byte boundary, because captions and texts leave the
        // stream at any word count.
        w.alignDword();
        w.dword(itemStyle(item));
        w.dword(0);  // extended style
        w.word(static_cast<std::uint16_t>(item.x));
        w.word(static_cast<std::uint16_t>(item.y));
        w.word(static_cast<std::uint16_t>(item.cx));
        w.word(static_cast<std::uint16_t>(item.cy));
        w.word(static_cast<std::uint16_t>(item.id));
        switch (item.kind) {
            case ControlKind::Label: w.atom(kStaticAtom); break;
            case ControlKind::Edit: w.atom(kEditAtom); break;
            case ControlKind::ComboBox: w.atom(kComboBoxAtom); break;
            case ControlKind::Button:
            case ControlKind::CheckBox:
            case ControlKind::GroupBox: w.atom(kButtonAtom); break;
            case ControlKind::Progress: w.text(kProgressClass); break;
            case ControlKind::Tab: w.text(kTabClass); break;
        }
        // A drop-down list's text is always written empty; its items are not part of the template.
        w.text(item.kind == ControlKind::ComboBox ? "" : item.text);
        w.word(0);  // no creation data
    }
    return w.take();
}

}  // namespace ui
