#include <gtest/gtest.h>

#include "platform/ui/afxwin.h"
#include "platform/ui/desktop.h"
#include "tests/platform/ui/sample_program.h"

namespace {

using sample::kBar;
using sample::kPhase;

class SampleDialog : public ::testing::Test {
protected:
    void SetUp() override {
        sample::registerPrograms();
        process = user.start("SampleDialog");
        ASSERT_TRUE(user.waitFor([&] { return user.hasWindow(); }));
    }
    machine::Machine m;
    ui::Driver user{m};
    std::shared_ptr<machine::Process> process;
};

TEST_F(SampleDialog, StartRunsTheWorkerAndItsReportsReachTheDialog) {
    EXPECT_EQ(user.active().caption, "Sample");
    EXPECT_EQ(user.control("Capacity:").text, "16 MB");
    user.select("1004", "F:");
    EXPECT_EQ(user.control("1000").text, "32 MB");
    user.click("Start");
    EXPECT_FALSE(user.control("Start").enabled);
    ASSERT_TRUE(user.waitText("phase", "Complete"));
    EXPECT_EQ(user.control("bar").pos, 100);
    EXPECT_TRUE(user.control("Start").enabled);
    EXPECT_EQ(m.clock().now(), 1000) << "four steps of 250 ms, on the emulated clock";
    user.click("Close");
    ASSERT_TRUE(user.box());
    EXPECT_EQ(user.box()->text, "Really close?");
    EXPECT_EQ(user.box()->owner, "Sample");
    user.answer(IDYES);
    ASSERT_TRUE(user.waitExit(*process));
}

}  // namespace
