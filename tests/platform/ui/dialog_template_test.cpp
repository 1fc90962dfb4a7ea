// The binary dialog templates the framework hands to the real dialog manager:
// a walk of the words as the dialog manager reads them.
#include "platform/ui/dialog_template.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Reads a template's words in order.
class Reader {
public:
    // The reader holds a reference, so the vector must outlive it; at() throws when a read runs
    // past the end, which fails the test instead of reading beyond the data.
    explicit Reader(const std::vector<std::uint16_t>& w) : w_(w) {}
    std::uint16_t word() { return w_.at(at_++); }
    std::uint32_t dword() {
        // The low word is read in its own statement because the operands of | are unsequenced, and
        // one expression could swap the halves; for example, words 0x0040 then 0x8000 give
        // 0x80000040.
        const std::uint32_t lo = word();
        return lo | (std::uint32_t(word()) << 16);
    }
    std::string text() {
        std::string s;
        // Reads UTF-16 units up to the terminating zero and narrows each to char, so only ASCII
        // text compares correctly.
        for (std::uint16_t c = word(); c; c = word()) s += static_cast<char>(c);
        return s;
    }
    void alignDword() {
        // Positions count words, so an odd position is two bytes off a DWORD boundary and must be
        // followed by one zero pad word.
        if (at_ % 2) {
            EXPECT_EQ(word(), 0);
        }
    }
    std::size_t at() const { return at_; }

private:
    const std::vector<std::uint16_t>& w_;
    std::size_t at_ = 0;
};

// The combo box's text is not written, and the trailing true on the progress item leaves it
// without WS_VISIBLE; the walk below expects both.
const ui::DialogTemplate kDialog{7,
                                 "Odd",  // three characters: the first item needs a pad word
                                 200,
                                 90,
                                 {{ui::ControlKind::Label, 100, "Drive:", 5, 6, 40, 8},
                                  {ui::ControlKind::ComboBox, 101, "ignored", 50, 4, 60, 60},
                                  {ui::ControlKind::Progress, 102, "", 5, 30, 190, 10, 0, true},
                                  {ui::ControlKind::Button, 1, "OK", 140, 70, 50, 14, 0x1 /* default */}}};

TEST(DialogTemplate, WordsAreWhatTheDialogManagerReads) {
    // The same template is built for both uses, and only the child and pop-up bits of the style
    // may differ between them.
    for (const ui::TemplateUse use : {ui::TemplateUse::Dialog, ui::TemplateUse::Page}) {
        const std::vector<std::uint16_t> words = ui::buildDialogTemplate(kDialog, use);
        Reader r(words);
        const std::uint32_t style = r.dword();
        EXPECT_TRUE(style & 0x40) << "DS_SETFONT: the font follows the caption";
        EXPECT_EQ((style & 0x40000000) != 0, use == ui::TemplateUse::Page) << "a page is a child";
        EXPECT_EQ((style & 0x80000000) != 0, use == ui::TemplateUse::Dialog) << "a dialog is a pop-up";
        EXPECT_EQ(r.dword(), 0u);
        EXPECT_EQ(r.word(), 4);  // items
        // x and y are skipped; cx and cy follow.
        r.word();
        r.word();
        EXPECT_EQ(r.word(), 200);
        EXPECT_EQ(r.word(), 90);
        EXPECT_EQ(r.word(), 0);  // menu
        EXPECT_EQ(r.word(), 0);  // class
        EXPECT_EQ(r.text(), "Odd");
        // The point size, present because DS_SETFONT is set.
        EXPECT_EQ(r.word(), 8);
        EXPECT_EQ(r.text(), "MS Sans Serif");

        struct Expected {
            std::uint16_t id;
            std::uint16_t atom;  // 0: a class by name
            std::string className, text;
            bool visible;
        };
        // Predefined classes are written as FFFFh followed by an atom (80h button, 82h static, 85h
        // combo box); the progress bar has no atom and is named instead.
        const Expected items[] = {{100, 0x82, "", "Drive:", true},
                                  {101, 0x85, "", "", true},  // a list's text is its selection
                                  {102, 0, "msctls_progress32", "", false},
                                  {1, 0x80, "", "OK", true}};
        for (const Expected& e : items) {
            r.alignDword();
            EXPECT_EQ(r.at() % 2, 0u) << "each item starts on a DWORD";
            const std::uint32_t itemStyle = r.dword();
            EXPECT_TRUE(itemStyle & 0x40000000) << "WS_CHILD";
            EXPECT_EQ((itemStyle & 0x10000000) != 0, e.visible) << "WS_VISIBLE, item " << e.id;
            // The extended style and the item's x, y, cx and cy are skipped, and the comma
            // operators read them left to right.
            r.dword();
            r.word(), r.word(), r.word(), r.word();
            EXPECT_EQ(r.word(), e.id);
            if (e.atom) {
                EXPECT_EQ(r.word(), 0xFFFF);
                EXPECT_EQ(r.word(), e.atom);
            } else {
                EXPECT_EQ(r.text(), e.className);
            }
            EXPECT_EQ(r.text(), e.text);
            EXPECT_EQ(r.word(), 0) << "no creation data";
        }
        // Nothing may follow the last item.
        EXPECT_EQ(r.at(), words.size());
    }
}

// The kind adds its own low bits only where the item gives none: a Button keeps BS_DEFPUSHBUTTON,
// and a CheckBox with no style gets BS_AUTOCHECKBOX.
TEST(DialogTemplate, ControlStylesKeepTheItemsOwnBits) {
    const ui::DialogItem def{ui::ControlKind::Button, 1, "OK", 0, 0, 50, 14, 0x1};
    EXPECT_EQ(ui::itemStyle(def) & 0xF, 0x1u) << "BS_DEFPUSHBUTTON kept";
    const ui::DialogItem check{ui::ControlKind::CheckBox, 2, "x", 0, 0, 50, 14};
    EXPECT_EQ(ui::itemStyle(check) & 0xF, 0x3u) << "BS_AUTOCHECKBOX";
    const ui::DialogItem off{ui::ControlKind::Edit, 3, "", 0, 0, 50, 14, 0x08000000 | 0x0800};
    EXPECT_TRUE(ui::itemStyle(off) & 0x08000000) << "WS_DISABLED kept";
    EXPECT_TRUE(ui::itemStyle(off) & 0x0800) << "ES_READONLY kept";
}

}  // namespace
