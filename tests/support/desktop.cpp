/*
 * Brings up a throwaway desktop for tests: an Xvfb server whose display number comes back through
 * a pipe, and a private dbus-daemon session bus on a socket in a given folder. env returns the
 * variables that point a child at both. PrivateBus's destructor kills every process whose
 * environment names its bus, found by scanning /proc. outputOf and runWithInput start a child with
 * a pipe on stdout or stdin, and close the parent's copy of the child's end so the stream can end.
 */
#include "support/desktop.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

#include "support/tempdir.h"

namespace vire::test {

namespace {

using namespace std::chrono_literals;

// Helper programs get only PATH, none of the test's own environment.
const std::map<std::string, std::string> plainEnv{{"PATH", "/usr/bin:/bin"}};

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        // O_CLOEXEC keeps the descriptors from being inherited by programs started with exec.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0) close(write);
        write = -1;
    }
    // Up to the end of the stream, or what came within the limit.
    std::string readAll(std::chrono::milliseconds limit = 20s) {
        // One deadline covers the whole read, so a writer that trickles bytes cannot stretch it
        // past the limit.
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string text;
        char piece[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd ready{read, POLLIN, 0};
            // A timeout or poll error ends the read and returns whatever arrived.
            if (left.count() <= 0 || poll(&ready, 1, int(left.count())) <= 0) break;
            const ssize_t n = ::read(read, piece, sizeof piece);
            // A read of 0 means every write end is closed.
            if (n <= 0) break;
            text.append(piece, size_t(n));
        }
        return text;
    }
};

// Xvfb picks a free display number and writes it, with a line end, once it accepts clients.
std::string startXServer(std::unique_ptr<Process>& server) {
    Pipe number;
    server =
        std::make_unique<Process>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten",
                                                           "tcp", "-screen", "0", "1600x1000x24"},
                                  plainEnv, Redirect{.out = number.write});
    // With the parent's copy closed, only the server holds the write end.
    number.closeWrite();
    std::string text = number.readAll();
    // Without the final line end, the number may be incomplete.
    if (text.empty() || text.back() != '\n') throw std::runtime_error("Xvfb did not start");
    text.pop_back();
    // For example, "7\n" becomes ":7".
    return ":" + text;
}

} // namespace

PrivateBus::PrivateBus(const std::string& folder, const std::string& name) {
    const std::string socket = folder + "/" + name;
    address = "unix:path=" + socket;
    daemon =
        std::make_unique<Process>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                                           "--nopidfile", "--address=" + address},
                                  plainEnv);
    // The daemon is taken as ready once its socket file exists.
    if (!eventually([&] { return exists(socket); }, 10s))
        throw std::runtime_error("the private bus did not start");
}

// The processes whose environment names the bus: those it started, and their children.
std::vector<pid_t> processesOnBus(const std::string& address) {
    const std::string entry = "DBUS_SESSION_BUS_ADDRESS=" + address;
    std::vector<pid_t> found;
    for (const auto& dir : std::filesystem::directory_iterator("/proc")) {
        const std::string name = dir.path().filename();
        // Only all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ(dir.path() / "environ", std::ios::binary);
        // Entries are separated by NUL bytes, and the whole entry must match, so an address that
        // only begins the same way does not count.
        for (std::string variable; std::getline(environ, variable, '\0');)
            if (variable == entry) found.push_back(pid_t(std::stoi(name)));
    }
    return found;
}

PrivateBus::~PrivateBus() {
    for (const pid_t pid : processesOnBus(address))
        if (pid != getpid()) kill(pid, SIGKILL);
}

PrivateDesktop::PrivateDesktop(const std::string& folder)
    : display(startXServer(xserver)), bus(folder, "session_bus") {}

std::map<std::string, std::string> PrivateDesktop::env() const {
    // NO_AT_BRIDGE=1 tells GTK programs not to connect to the accessibility bus.
    return {{"DISPLAY", display}, {"DBUS_SESSION_BUS_ADDRESS", bus.address}, {"NO_AT_BRIDGE", "1"}};
}

std::string outputOf(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env) {
    Pipe output;
    Process p(argv, env, Redirect{.out = output.write});
    // Without this, the parent's own write end would keep the pipe from ever reaching end of
    // stream.
    output.closeWrite();
    std::string text = output.readAll();
    // The output is returned whether or not the child exits in time.
    p.wait(20s);
    return text;
}

int runWithInput(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& input) {
    Pipe feed;
    // The child's stdout goes to /dev/null; the parent's copy is closed as soon as the child has
    // started.
    const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Process p(argv, env, Redirect{.in = feed.read, .out = nowhere});
    close(nowhere);
    feed.closeRead();
    // A write may take only part of the input, so the loop goes on from where it stopped, and
    // gives up on an error.
    for (size_t done = 0; done < input.size();) {
        const ssize_t n = write(feed.write, input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    // Closing the write end gives the child end of input.
    feed.closeWrite();
    // Gives -1 if the child has not exited within 20 seconds.
    return p.wait(20s).value_or(-1);
}

} // namespace vire::test
