/*
 * Starts a child with fork and execvpe, giving it only the environment passed in, and keeps its
 * pid so the test can signal it, poll for its end with wait, or leave the destructor to kill and
 * reap it. reaped records that waitpid has collected the child; from then on signal does nothing
 * and wait returns the saved status.
 */
#include "support/process.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vire::test {

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, Redirect redirect) {
    // Everything exec needs is built before fork; envText and argv own the storage the pointer
    // arrays point into.
    std::vector<std::string> envText;
    for (const auto& [k, v] : env)
        envText.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : envText)
        envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A test that dies leaves no display server or program behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Clears any signal mask inherited from the test, which exec would otherwise keep.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (redirect.in >= 0) dup2(redirect.in, 0);
        if (redirect.out >= 0) dup2(redirect.out, 1);
        if (redirect.err >= 0) dup2(redirect.err, 2);
        execvpe(args[0], args.data(), envp.data());
        // 127 when exec fails; _exit skips the exit handlers of the copied test process.
        _exit(127);
    }
}

Process::~Process() {
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

void Process::signal(int sig) {
    if (!reaped) kill(pid, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
    if (reaped) return exitStatus;
    int status = 0;
    // waitpid with WNOHANG, polled every 20 ms until the limit.
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit))
        return std::nullopt;
    reaped = true;
    // Exit code 3 gives 3; death by SIGTERM gives -15.
    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return exitStatus;
}

std::string vireBin() {
    const char* bin = std::getenv("VIRE_BIN");
    if (!bin) throw std::runtime_error("VIRE_BIN is not set");
    return bin;
}

} // namespace vire::test
