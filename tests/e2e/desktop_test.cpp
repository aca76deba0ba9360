#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

#include "config/json.h"
#include "e2e/program_fixture.h"
#include "icon/icon.h"
#include "support/tray_host.h"
#include "support/x11_window.h"

namespace vire {
namespace {

using namespace std::chrono_literals;

// Places on the page in the window at its starting size of 1180×760, with one phone paired.
struct Point {
    int x, y;
};
constexpr Point kSendPageEntry{124, 158}; // "Send to phone" in the navigation
constexpr Point kChooseFiles{714, 418};   // on the send page, whichever note shows
constexpr Point kAllow{683, 537};         // in the pairing dialog

// The real program's window on the test's own display, seen and handled as a window manager
// would (there is none: the test sends the close request itself).
struct DesktopTest : test::ProgramTest {
    std::unique_ptr<test::XClient> x;

    void SetUp() override {
        ProgramTest::SetUp();
        x = std::make_unique<test::XClient>(desktop->display);
    }

    std::optional<Window> shownWindow(std::chrono::milliseconds limit = 20s) {
        std::optional<Window> w;
        test::eventually([&] { return (w = x->shownWindow("Vire")).has_value(); }, limit);
        return w;
    }
    void expectNoWindowShown() {
        // Long enough for a window that was going to map to have mapped.
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(x->shownWindow("Vire"));
    }
    // Pointer and keys as a user would use them.
    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        test::outputOf(args, env());
    }
    void clickAt(Window w, Point p) {
        xdotool({"mousemove", "--window", std::to_string(w), std::to_string(p.x),
                 std::to_string(p.y), "click", "1"});
    }
    // The send queue as the paired phone sees it.
    std::string queued() { return call("GET", "/api/outbox")->body; }
    bool eventuallyQueued(const std::string& path) {
        return test::eventually([&] { return queued().find(path) != std::string::npos; }, 10s);
    }
    void stop(test::Process& p) {
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(20s), 0);
    }
};

TEST_F(DesktopTest, TheWindowShowsAtStartAndACloseRequestOnlyHidesIt) {
    pairPhone();
    auto p = start({});
    ASSERT_TRUE(serving());
    const auto w = shownWindow();
    ASSERT_TRUE(w);

    x->askToClose(*w);
    EXPECT_TRUE(test::eventually([&] { return !x->isShown(*w); }, 10s));
    EXPECT_EQ(call("GET", "/api/ping")->status, 200);
    EXPECT_FALSE(p->wait(0ms)) << "closing the window ended the program";
    stop(*p);
}

TEST_F(DesktopTest, AHiddenWindowShowsWhenAPhoneAsksToPair) {
    auto p = start({"--hidden"});
    ASSERT_TRUE(serving());
    expectNoWindowShown();

    test::TLSClient phone(7071);
    phone.send(test::request("POST", "/lan/pair", {},
                             R"({"deviceId":"phone2","name":"Pixel 9","code":"4711"})"));
    EXPECT_TRUE(shownWindow(10s));
    stop(*p);
}

// The whole pairing as a user sees it: the phone asks, the window shows the request, "Allow"
// answers the phone with a token that then works.
TEST_F(DesktopTest, APhoneAllowedInTheWindowIsPaired) {
    pairPhone();
    auto p = start({});
    ASSERT_TRUE(serving());
    const auto w = shownWindow();
    ASSERT_TRUE(w);

    test::TLSClient phone(7071);
    phone.send(test::request("POST", "/lan/pair", {},
                             R"({"deviceId":"phone2","name":"Pixel 9","code":"4711"})"));
    // The dialog shows within a poll or two; under load it may take longer, and then a click
    // is tried again.
    std::optional<test::Reply> reply;
    for (int attempt = 0; attempt < 10 && !reply; ++attempt) {
        std::this_thread::sleep_for(2s);
        clickAt(*w, kAllow);
        reply = phone.read(false, 1s);
    }
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    const std::string token = Json::parse(reply->body).at("token");

    test::TLSClient again(7071);
    again.send(test::request("GET", "/api/ping",
                             {{"Authorization", "Bearer " + token}, {"X-Vire-Device", "phone2"}}));
    const auto pinged = again.read();
    ASSERT_TRUE(pinged);
    EXPECT_EQ(pinged->status, 200);
    stop(*p);
}

TEST_F(DesktopTest, ASecondLaunchShowsTheFirstsWindowAndTouchesNothing) {
    auto first = start({"--hidden"});
    ASSERT_TRUE(serving());
    const std::string config = dataDir + "/config.json";
    const std::string before = test::readFile(config);
    struct stat statBefore {};
    stat(config.c_str(), &statBefore);

    // Traced for any socket it binds: a second copy must not serve phones.
    const std::string trace = home / "second.trace";
    test::Process second({"strace", "-f", "-qq", "-e", "trace=bind", "-o", trace, test::vireBin()},
                         env());
    EXPECT_EQ(second.wait(30s), 0);
    EXPECT_TRUE(shownWindow(10s));
    EXPECT_EQ(test::readFile(trace).find("bind("), std::string::npos) << test::readFile(trace);
    struct stat statAfter {};
    stat(config.c_str(), &statAfter);
    EXPECT_EQ(test::readFile(config), before);
    EXPECT_EQ(statAfter.st_mtim.tv_nsec, statBefore.st_mtim.tv_nsec);
    stop(*first);
}

// The page is painted: not a blank or black window, and not only the background that shows
// until the page paints.
TEST_F(DesktopTest, TheWindowShowsThePage) {
    auto p = start({});
    ASSERT_TRUE(serving());
    const auto w = shownWindow();
    ASSERT_TRUE(w);
    int width = 0, height = 0;
    const auto lightPixels = [&] {
        const std::vector<uint8_t> rgba = x->capture(*w, width, height);
        size_t light = 0;
        for (size_t i = 0; i + 3 < rgba.size(); i += 4)
            light += rgba[i] > 0xb0 && rgba[i + 1] > 0xb0 && rgba[i + 2] > 0xb0;
        return light;
    };
    EXPECT_TRUE(test::eventually([&] { return lightPixels() > 500; }, 20s));
    EXPECT_EQ(width, 1180);
    EXPECT_EQ(height, 760);
    stop(*p);
}

TEST_F(DesktopTest, WithoutADisplayItSaysSoAndEnds) {
    const std::string errors = home / "stderr.txt";
    const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto p = start({}, {{"DISPLAY", ""}}, test::Redirect{.err = fd});
    close(fd);
    EXPECT_EQ(p->wait(20s), 1);
    EXPECT_NE(test::readFile(errors).find("no display"), std::string::npos);
    EXPECT_FALSE(test::exists(dataDir));
}

// Transfers and requests that wait for the main loop do not hold the exit up.
TEST_F(DesktopTest, SigtermEndsTheProgramAtOnceDuringAnUpload) {
    pairPhone();
    auto p = start({});
    ASSERT_TRUE(serving());
    test::TLSClient phone(7071);
    phone.send("PUT /api/upload?dir=" + home.path +
               "&name=big.bin&uid=u1&off=0&total=100000000"
               " HTTP/1.1\r\nHost: pc\r\nAuthorization: Bearer " +
               token + "\r\nX-Vire-Device: phone1\r\nContent-Length: 100000000\r\n\r\n" +
               std::string(1 << 20, 'x'));
    std::this_thread::sleep_for(500ms);
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(10s), 0);
}

// Files dragged from another program with the pointer, as a user drags them from a file
// manager: only a drop on the page's drop target queues them.
TEST_F(DesktopTest, FilesDroppedOnTheDropTargetAreQueuedForThePhone) {
    pairPhone();
    auto p = start({});
    ASSERT_TRUE(serving());
    const auto w = shownWindow();
    ASSERT_TRUE(w);
    test::writeFile(home / "notes.txt", "notes");
    test::Process source({VIRE_DRAG_SOURCE, home / "notes.txt"}, env());
    ASSERT_TRUE(test::eventually([&] { return x->shownWindow("drag source").has_value(); }, 20s));
    const std::string nothing = queued();

    const auto dragTo = [&](int windowX, int windowY) {
        xdotool({"mousemove", "60", "60", "mousedown", "1"});
        for (int step = 1; step <= 8; ++step) {
            xdotool({"mousemove", "--window", std::to_string(*w),
                     std::to_string(windowX * step / 8), std::to_string(windowY * step / 8)});
            std::this_thread::sleep_for(100ms);
        }
        xdotool({"mouseup", "1"});
    };
    dragTo(124, 600); // the sidebar: no drop target there
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(queued(), nothing);

    dragTo(600, 400);
    EXPECT_TRUE(eventuallyQueued(home / "notes.txt")) << queued();
    stop(*p);
}

// "Choose files" on the page's send page opens the window's file dialog; the files chosen there
// are queued for the phone, and a cancelled dialog queues nothing.
TEST_F(DesktopTest, TheSendDialogQueuesTheChosenFile) {
    pairPhone();
    auto p = start({});
    ASSERT_TRUE(serving());
    const auto w = shownWindow();
    ASSERT_TRUE(w);
    test::writeFile(home / "chosen.txt", "chosen");
    // The page may still be loading at the first attempt, and a click right after a dialog
    // closed can go astray under load: the dialog is modal, so a repeated click cannot open a
    // second one.
    const auto openDialog = [&] {
        for (int attempt = 0; attempt < 6; ++attempt) {
            clickAt(*w, kSendPageEntry);
            std::this_thread::sleep_for(500ms);
            clickAt(*w, kChooseFiles);
            if (test::eventually([&] { return x->shownWindow("Send to phone").has_value(); }, 5s))
                return true;
        }
        return false;
    };
    const std::string nothing = queued();

    ASSERT_TRUE(openDialog());
    xdotool({"key", "Escape"});
    EXPECT_TRUE(
        test::eventually([&] { return !x->shownWindow("Send to phone").has_value(); }, 10s));
    EXPECT_EQ(queued(), nothing);

    // Pasted into the dialog's location field: typed, it would race the field's completion.
    const auto choose = [&](const std::string& path) {
        ASSERT_EQ(test::runWithInput({"xclip", "-selection", "clipboard", "-i"}, env(), path), 0);
        ASSERT_TRUE(openDialog());
        xdotool({"key", "ctrl+l"});
        std::this_thread::sleep_for(300ms);
        xdotool({"key", "ctrl+v"});
        std::this_thread::sleep_for(300ms);
        xdotool({"key", "Return"});
    };
    choose(home / "chosen.txt");
    EXPECT_TRUE(eventuallyQueued(home / "chosen.txt")) << queued();

    // A missing folder makes the dialog show an error of its own, modal, in a loop of its own:
    // a stop signal must end the program there too.
    choose(home / "missing/file.txt");
    std::this_thread::sleep_for(1s);
    stop(*p);
}

std::vector<std::string> labelsOf(const test::MenuEntry& menu) {
    std::vector<std::string> labels;
    for (const test::MenuEntry& entry : menu.children)
        labels.push_back(entry.type == "separator" ? "-" : entry.label);
    return labels;
}

// A tray of the test's own, as a desktop panel would host the item.
TEST_F(DesktopTest, TheTrayItemShowsTheStatusAndItsMenuActs) {
    test::FakeTrayHost tray(desktop->bus.address);
    pairPhone();
    auto p = start({"--hidden"});
    ASSERT_TRUE(serving());
    const auto item = tray.waitForItem(20s);
    ASSERT_TRUE(item);
    EXPECT_TRUE(test::eventually(
        [&] { return tray.property(*item, "Title") == "Vire \u00b7 Pixel connected (Wi-Fi)"; },
        10s))
        << tray.property(*item, "Title");

    const test::MenuEntry menu = tray.menu(*item);
    EXPECT_EQ(labelsOf(menu),
              (std::vector<std::string>{"Open Vire", "-", "Allow phone access", "-", "Quit Vire"}));
    const auto allow = test::findEntry(menu, "Allow phone access");
    ASSERT_TRUE(allow);
    EXPECT_EQ(allow->toggleType, "checkmark");
    EXPECT_EQ(allow->toggleState, 1);

    tray.click(*item, test::findEntry(menu, "Open Vire")->id);
    EXPECT_TRUE(shownWindow(10s));

    tray.click(*item, allow->id);
    EXPECT_TRUE(test::eventually([&] { return call("GET", "/api/ping")->status == 401; }, 10s));
    EXPECT_FALSE(loadStore(dataDir)->Snapshot().enabled);
    EXPECT_EQ(test::findEntry(tray.menu(*item), "Allow phone access")->toggleState, 0);

    tray.click(*item, test::findEntry(menu, "Quit Vire")->id);
    EXPECT_EQ(p->wait(10s), 0);
}

} // namespace
} // namespace vire
