#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "platform/platform.h"
#include "support/tempdir.h"

namespace vire {
namespace {

TEST(AutoStart, EntryQuotesThePathAndStartsHidden) {
    EXPECT_EQ(
        autostartEntry("/opt/My Apps/vire"),
        "[Desktop Entry]\nType=Application\nName=Vire\nExec=\"/opt/My Apps/vire\" --hidden\n");
    // Quotes, dollars and backslashes are escaped for the Exec rules, then backslashes again
    // for the file's string rules; a percent sign is doubled.
    EXPECT_EQ(autostartEntry("/a\"b$c\\d%e"),
              "[Desktop Entry]\nType=Application\nName=Vire\nExec=\"/a\\\\\"b\\\\$c\\\\\\\\d%%e\" "
              "--hidden\n");
}

TEST(AutoStart, OnTwiceLeavesOneEntryAndOffAlwaysSucceeds) {
    test::TempDir home;
    setenv("XDG_CONFIG_HOME", home.path.c_str(), 1);
    const std::string entry = home / "autostart/vire.desktop";

    EXPECT_EQ(setAutoStart(false), "") << "nothing to remove";
    EXPECT_EQ(setAutoStart(true), "");
    EXPECT_EQ(setAutoStart(true), "");
    char self[4096] = "";
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(test::readFile(entry), autostartEntry(self));
    EXPECT_FALSE(test::exists(entry + ".tmp"));
    EXPECT_EQ(setAutoStart(false), "");
    EXPECT_FALSE(test::exists(entry));
}

} // namespace
} // namespace vire
