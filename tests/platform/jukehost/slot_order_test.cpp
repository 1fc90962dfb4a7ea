// The host's plug-in interface keeps the order of its virtual function table:
// a plug-in built against it and a host built against it must agree on every
// slot. The slot of a virtual function is read from its member pointer, which
// under the Itanium C++ ABI holds 1 + the function's byte offset in the table.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "platform/jukehost/PortableDevice2.h"

namespace {

template <typename F>
long slotOf(F f) {
    static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t), "an Itanium member function pointer");
    std::ptrdiff_t words[2];
    std::memcpy(words, &f, sizeof words);
    EXPECT_EQ(words[0] & 1, 1) << "not a virtual function";
    return long((words[0] - 1) / std::ptrdiff_t(sizeof(void*)));
}

using IF = CZidiZizIF;
using IF2 = CZidiZizIF2;

TEST(JukeHostSlotOrder, EveryFunctionSitsInItsSlot) {
    // The destructor is slot 22; under this ABI it fills two entries (22 and
    // 23), so the functions after it sit one entry further.
    constexpr long kAfterDestructor = 1;
    const long slots[] = {
        slotOf(&IF::CreateFolder),        slotOf(&IF::DownloadFile),         slotOf(&IF::DeleteItem),
        slotOf(&IF::UploadFile),          slotOf(&IF::FormatStorage),        slotOf(&IF::SetWindowHandle),
        slotOf(&IF::CancelTransfer),      slotOf(&IF::GetDeviceInfo),        slotOf(&IF::GetStorageInfo),
        slotOf(&IF::GetTransferProgress), slotOf(&IF::GetDownloadFileSize),  slotOf(&IF::MakeDeviceFileName),
        slotOf(&IF::GetSupportedFormats), slotOf(&IF::DoesUpload),           slotOf(&IF::ReservedTrue14),
        slotOf(&IF::DoesProgressDlgs),    slotOf(&IF::DoesFormatWarningDlg), slotOf(&IF::BitrateLimited),
        slotOf(&IF::RequiresCBR),         slotOf(&IF::ShowInInterface),      slotOf(&IF::ReservedTrue20),
        slotOf(&IF::GetDeviceName),
    };
    for (long i = 0; i < long(std::size(slots)); ++i) EXPECT_EQ(slots[i], i) << "function " << i;
    EXPECT_EQ(slotOf(&IF::DownloadDialogStateChanged), 23 + kAfterDestructor);
    EXPECT_EQ(slotOf(&IF2::GetDeviceInfo2), 24 + kAfterDestructor);
    EXPECT_EQ(slotOf(&IF2::CustomButton), 25 + kAfterDestructor);
}

TEST(JukeHostSlotOrder, TheHostsOwnImplementationsSupportNothing) {
    struct Bare : CZidiZizIF2 {};
    Bare bare;
    IF& host = bare;
    const char* name = "unchanged";
    int percent = -1;
    EXPECT_EQ(host.MakeDeviceFileName("a", "b", "c", &name), IF::RESULT_NOT_SUPPORTED);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(host.DownloadFile(nullptr, "x", "y"), IF::RESULT_NOT_SUPPORTED);
    EXPECT_EQ(host.CancelTransfer(), IF::RESULT_NOTHING_TO_DO);
    EXPECT_EQ(host.GetTransferProgress(&percent), IF::RESULT_SUCCESS);
    EXPECT_EQ(percent, 100);
    int count = -1;
    CZidiZizIF2::DeviceInfo2* list = nullptr;
    EXPECT_EQ(bare.GetDeviceInfo2(&count, &list), IF::RESULT_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(host.ReservedTrue14());
    EXPECT_FALSE(bare.CustomButton(nullptr, nullptr));
}

}  // namespace
