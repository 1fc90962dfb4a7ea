/*
 * Checks the fixed texts of the updater's two builds: table-driven cases run through
 * ErrorMessageText, UpdateVersionText and DetailsVersionText and are compared one by one. The same
 * message code can give different text per build, and a failing case reports its build and code.
 */
#include <gtest/gtest.h>

#include "updater/messages.h"

using namespace updater;

TEST(ErrorMessages, EachBuildHasItsOwnTable) {
    struct Case {
        Build build;
        int code;
        bool quick;
        const char* text;
    };
    // The quick flag only matters where a build's text depends on it. UsbMsc with kErrQuickFailed
    // gives the quick-download text when it is set and the damaged-media text when it is not.
    // HvMp3 gives the quick text even with the flag clear. A code a table lacks, such as
    // kErrNoVersion or -99 for HvMp3, comes back as an empty string.
    const Case cases[] = {
        {Build::HvMp3, kErrNoFiles, false, "Could not find DSP files."},
        {Build::UsbMsc, kErrNoFiles, false, "Could not find DSP file"},
        {Build::HvMp3, kErrTwoDevices, false, "This application works with only one device"},
        {Build::UsbMsc, kErrTwoDevices, false, "This application works with only one device."},
        {Build::HvMp3, kErrQuickFailed, false, "Quick download failed, uncheck the quick download option."},
        {Build::UsbMsc, kErrQuickFailed, true, "Quick download failed, uncheck the quick download option."},
        {Build::UsbMsc, kErrQuickFailed, false, "The media is too damaged to be formatted."},
        {Build::HvMp3, kErrNoRoom, false, "Insufficient reserved area for the firmware. Please contact the vendor"},
        {Build::UsbMsc, kErrNoRoom, false, "Size of the system files exceed system area. Please contact the vendor."},
        {Build::UsbMsc, kErrNoVersion, false, "Unable to read the current firmware version."},
        {Build::HvMp3, kErrNoVersion, false, ""},
        {Build::HvMp3, -99, false, ""},
        {Build::UsbMsc, kErrWait, false, "Wait for the operation to complete"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorMessageText(c.build, c.code, c.quick), c.text) << int(c.build) << " " << c.code;
}

TEST(ErrorMessages, NoDeviceNamesThePlayer) {
    for (Build b : {Build::HvMp3, Build::UsbMsc}) {
        const std::string t = ErrorMessageText(b, kErrNoDevice, false);
        // The no-device text must hold the player's name on its own indented line with blank lines
        // around it, and no "%1" may be left, so the placeholder is filled in both builds.
        EXPECT_NE(t.find("\n\n            Varneth ZQ-71\n\nis not connected"), std::string::npos) << t;
        EXPECT_EQ(t.find("%1"), std::string::npos);
    }
}

TEST(VersionTexts, UpdateDialogAndDetailsDiffer) {
    struct Case {
        std::uint16_t major, minor;
        const char* update;
        const char* detailsHv;
        const char* detailsMsc;
    };
    // Update texts: (0,0) is "No version available", and a major or minor above 999 is "Invalid
    // version". Otherwise the major is padded to three columns and the minor to three digits, so
    // (1,7) gives "  1.007". Details texts print out-of-range numbers instead, so (2,1000) gives "
    // 2.1000". For (0,0), the UsbMsc details text is "  0.000".
    const Case cases[] = {
        {0, 0, "No version available", "No version available", "  0.000"},
        {0, 5, "  0.005", "  0.005", "  0.005"},
        {1, 7, "  1.007", "  1.007", "  1.007"},
        {1000, 1, "Invalid version", "1000.001", "1000.001"},
        {2, 1000, "Invalid version", "  2.1000", "  2.1000"},
        {999, 999, "999.999", "999.999", "999.999"},
    };
    for (const Case& c : cases) {
        // Both builds must give the same update text for every case; only the details texts may
        // differ.
        EXPECT_EQ(UpdateVersionText(Build::HvMp3, c.major, c.minor), c.update);
        EXPECT_EQ(UpdateVersionText(Build::UsbMsc, c.major, c.minor), c.update);
        EXPECT_EQ(DetailsVersionText(Build::HvMp3, c.major, c.minor), c.detailsHv);
        EXPECT_EQ(DetailsVersionText(Build::UsbMsc, c.major, c.minor), c.detailsMsc);
    }
}
