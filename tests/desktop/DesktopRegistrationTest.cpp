#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "desktop/DesktopSupport.h"
#include "server/shell/DesktopRegistration.h"

namespace ostrel {
namespace {

std::atomic<bool> gRanOnGuiThread{false};
std::thread::id gGuiThread;
RegistrationOutcome gReply;

RegistrationOutcome fakeRegister() {
    if (std::this_thread::get_id() == gGuiThread) gRanOnGuiThread.store(true);
    return gReply;
}

// The exchange runs off the GUI thread; its result comes back through the main loop and
// opens the page it calls for.
TEST(DesktopRegistration, ResultOpensItsPageOnTheGuiThread) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    gGuiThread = std::this_thread::get_id();
    const ShellPages pages(9090, "cloud.test");
    std::vector<std::string> opened;
    std::vector<bool> onGui;
    setRegisterBox(fakeRegister);
    setRegistrationTargets(&pages, [&](const WindowRequest& r) {
        onGui.push_back(std::this_thread::get_id() == gGuiThread);
        opened.push_back(r.uri + (r.injectTitlebar ? " bar" : " plain"));
    });

    gReply = {false, "pending_approval", "", "web", "https://cloud.test/approve?c=1"};
    startRegistration(pages.cloudRegister());
    ASSERT_TRUE(test::spinUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened[0], "https://cloud.test/approve?c=1 bar");

    gReply = {false, "registration_failed", "refused", "", ""};
    startBackgroundRegistration();
    ASSERT_TRUE(test::spinUntil([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened[1], "https://cloud.test/ostrel/register plain");

    gReply = {true, "", "", "", ""};
    startBackgroundRegistration();
    ASSERT_TRUE(test::spinUntil([&] { return opened.size() == 3; }));
    EXPECT_EQ(opened[2], "http://localhost:9090/runtime_status.html plain");

    EXPECT_EQ(onGui, std::vector<bool>(3, true));
    EXPECT_FALSE(gRanOnGuiThread.load());
    setRegisterBox(nullptr);
}

}  // namespace
}  // namespace ostrel
