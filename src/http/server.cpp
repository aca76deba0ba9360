// Connections wait in one epoll set; a small pool of workers advances whichever is ready, so a busy
// server needs no thread switch per request and a connection that only trickles or idles holds no
// thread. Handlers may block (pairing waits for the user, transfers take minutes): a watchdog adds
// a worker whenever fewer than minWorkers are free, and workers beyond that retire after a quiet
// second. The watchdog also closes connections whose wait ran out.
#include "http/connection.h"
#include "http/http.h"
#include "http/strangers.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <list>
#include <malloc.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace vire::http {

namespace {

constexpr auto stuckAfter = std::chrono::milliseconds(50);
constexpr auto watchEvery = std::chrono::milliseconds(20);
constexpr int retireAfterMs = 1000;
constexpr size_t maxWorkers = 4096;

// The address alone, and with the port, as handlers see it.
std::string peerIP(const sockaddr_storage& sa) {
    char ip[INET6_ADDRSTRLEN] = "";
    if (sa.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, ip, sizeof ip);
        return ip;
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        inet_ntop(AF_INET, &v6.s6_addr[12], ip, sizeof ip);
        return ip;
    }
    inet_ntop(AF_INET6, &v6, ip, sizeof ip);
    return "[" + std::string(ip) + "]";
}

std::string peerAddress(const std::string& ip, const sockaddr_storage& sa) {
    const unsigned port = sa.ss_family == AF_INET
                              ? ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port)
                              : ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
    return ip + ":" + std::to_string(port);
}

// Errors that end the listener itself; anything else accept(2) reports is a passing network
// error of one connection, or a shortage to wait out.
bool listenerGone(int err) {
    return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EFAULT;
}

bool isShortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool hasInput(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

int64_t steadyNanos(SteadyClock::time_point t = SteadyClock::now()) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Every connection is a descriptor: let this process have as many as the system allows it.
void raiseOpenFileLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

} // namespace

struct Server::State {
    enum : int { idle, taken, closing }; // of a connection

    struct Conn {
        int fd;
        SSL* ssl;
        uint64_t id;
        std::string ip;
        bool stranger = true;
        Connection io;
        std::atomic<int> state{taken}; // idle only once armed
        // Held while the connection is armed: the worker its event wakes waits until the arming
        // worker no longer touches it.
        std::mutex arming;
        std::atomic<int64_t> deadline{0}; // steady-clock ns; a waiting connection is closed then
        Conn(int fd, SSL* ssl, uint64_t id, std::string ip, std::string remote,
             const Router& router, const Limits& limits)
            : fd(fd), ssl(ssl), id(id), ip(std::move(ip)),
              io(fd, ssl, router, limits, std::move(remote)) {}
    };
    struct Worker {
        std::atomic<int64_t> busySince{0}; // steady-clock ns; 0 while waiting for work
    };

    State(int listenFd, SSL_CTX* tls, const Router& router, Limits limits)
        : listenFd(listenFd), tls(tls), router(router), limits(limits),
          strangers(limits.maxStrangers, limits.maxStrangersPerPeer) {}

    int listenFd;
    SSL_CTX* tls;
    const Router& router;
    Limits limits;
    int epfd = -1;
    int wake = -1; // an eventfd that ends every wait once the server stops
    size_t minWorkers = 2;
    std::thread acceptor, watchdog;
    std::mutex mu; // guards everything below
    std::condition_variable changed;
    std::unordered_map<uint64_t, Conn*> conns;
    uint64_t nextId = 1;
    Strangers strangers;
    std::list<Worker> workers;
    size_t peakConns = 0; // since memory was last given back
    bool stopping = false;

    void acceptLoop();
    bool acceptOne();
    Conn* admit(int fd, const sockaddr_storage& sa);
    void workerLoop(Worker& self);
    void watchdogLoop();
    bool spawnWorkerLocked();
    void arm(Conn* c, Connection::Wait wait);
    void finish(Conn* c);
    void serve(Conn* c);
    void trust(Conn* c);
    void closeExpired(int64_t now);
    void returnMemoryAfterAStorm(std::unique_lock<std::mutex>& lock);
    size_t freeWorkersLocked(int64_t now) const;
    void wakeAllIfDoneLocked();
};

void Server::State::arm(Conn* c, Connection::Wait wait) {
    if (wait == Connection::Wait::done) return finish(c);
    bool armed;
    {
        std::lock_guard lock(c->arming);
        c->deadline = steadyNanos(c->io.deadline());
        c->state = idle;
        epoll_event ev{};
        ev.events =
            (wait == Connection::Wait::write ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.ptr = c;
        armed = epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev) == 0 ||
                epoll_ctl(epfd, EPOLL_CTL_ADD, c->fd, &ev) == 0;
    }
    if (!armed) finish(c);
}

void Server::State::finish(Conn* c) {
    // Waiting for the client's close_notify could hang: take it as received.
    SSL_set_shutdown(c->ssl, SSL_RECEIVED_SHUTDOWN);
    ERR_clear_error();
    SSL_shutdown(c->ssl);
    SSL_free(c->ssl);
    std::lock_guard lock(mu);
    close(c->fd); // under the lock, so no one shuts down a reused descriptor
    if (c->stranger) strangers.leave(c->ip, c->id);
    conns.erase(c->id);
    delete c;
    wakeAllIfDoneLocked();
    changed.notify_all();
}

void Server::State::wakeAllIfDoneLocked() {
    if (stopping && conns.empty()) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
    }
}

void Server::State::serve(Conn* c) {
    bool mine;
    {
        std::lock_guard lock(c->arming);
        int expected = idle;
        mine = c->state.compare_exchange_strong(expected, taken);
    }
    if (!mine) return finish(c);
    arm(c, c->io.advance());
}

void Server::State::trust(Conn* c) {
    std::lock_guard lock(mu);
    if (!c->stranger) return;
    c->stranger = false;
    strangers.leave(c->ip, c->id);
}

void Server::State::workerLoop(Worker& self) {
    for (;;) {
        epoll_event ev{};
        const int n = epoll_wait(epfd, &ev, 1, retireAfterMs);
        if (n == 1 && ev.data.ptr) {
            self.busySince = steadyNanos();
            serve(static_cast<Conn*>(ev.data.ptr));
            self.busySince = 0;
            continue;
        }
        std::lock_guard lock(mu);
        const bool done = stopping && conns.empty();
        const bool quiet = n == 0 && workers.size() > minWorkers;
        if (done || quiet) {
            workers.remove_if([&](const Worker& w) { return &w == &self; });
            changed.notify_all();
            return;
        }
    }
}

// False when the system has no thread to spare now; the watchdog tries again later.
bool Server::State::spawnWorkerLocked() {
    Worker& w = workers.emplace_back();
    try {
        std::thread(&State::workerLoop, this, std::ref(w)).detach();
        return true;
    } catch (const std::system_error&) {
        workers.pop_back();
        return false;
    }
}

size_t Server::State::freeWorkersLocked(int64_t now) const {
    const int64_t stuck = std::chrono::nanoseconds(stuckAfter).count();
    size_t free = 0;
    for (const Worker& w : workers) {
        const int64_t since = w.busySince;
        free += since == 0 || now - since < stuck ? 1 : 0;
    }
    return free;
}

void Server::State::closeExpired(int64_t now) {
    // Bytes that arrived in time wait for a worker, however busy the machine is. Marked
    // connections wake their worker through the shutdown, which then closes them.
    for (auto& [id, c] : conns) {
        if (c->deadline >= now || hasInput(c->fd)) continue;
        int expected = idle;
        if (c->state.compare_exchange_strong(expected, closing)) shutdown(c->fd, SHUT_RDWR);
    }
}

// Thousands of connections gone leave their memory in malloc's free lists: give it back.
void Server::State::returnMemoryAfterAStorm(std::unique_lock<std::mutex>& lock) {
    constexpr size_t storm = 256;
    peakConns = std::max(peakConns, conns.size());
    if (peakConns < storm || conns.size() * 4 > peakConns) return;
    peakConns = conns.size();
    lock.unlock();
    malloc_trim(0);
    lock.lock();
}

void Server::State::watchdogLoop() {
    std::unique_lock lock(mu);
    while (!stopping) {
        const int64_t now = steadyNanos();
        if (freeWorkersLocked(now) < minWorkers && workers.size() < maxWorkers) spawnWorkerLocked();
        closeExpired(now);
        returnMemoryAfterAStorm(lock);
        changed.wait_for(lock, watchEvery);
    }
}

// Registers a new connection, or closes it at once when its peer already holds its share of
// strangers' places. Null then, or when stopping.
Server::State::Conn* Server::State::admit(int fd, const sockaddr_storage& sa) {
    std::string ip = peerIP(sa);
    std::lock_guard lock(mu);
    const uint64_t id = nextId++;
    const Strangers::Admission a = stopping ? Strangers::Admission{} : strangers.admit(ip, id);
    SSL* ssl = a.admitted ? SSL_new(tls) : nullptr;
    if (!ssl || SSL_set_fd(ssl, fd) != 1) {
        if (a.admitted) strangers.leave(ip, id);
        SSL_free(ssl);
        close(fd);
        return nullptr;
    }
    if (a.evict) shutdown(conns.at(*a.evict)->fd, SHUT_RDWR); // its worker then closes it
    const std::string remote = peerAddress(ip, sa);
    auto* c = new Conn(fd, ssl, id, std::move(ip), remote, router, limits);
    c->io.onTrust = [this, c] { trust(c); };
    conns.emplace(id, c);
    return c;
}

// False once the listener is gone.
bool Server::State::acceptOne() {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const int fd =
        accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        if (Conn* c = admit(fd, sa)) arm(c, Connection::Wait::read);
        return true;
    }
    const int err = errno;
    {
        std::lock_guard lock(mu);
        if (stopping || listenerGone(err)) return false;
    }
    // Out of descriptors or memory: give closing connections a moment before trying again.
    if (isShortage(err)) usleep(50'000);
    return true;
}

void Server::State::acceptLoop() {
    while (acceptOne()) {
    }
}

Server::Server(int listenFd, SSL_CTX* tls, const Router& router, Limits limits)
    : state_(new State(listenFd, tls, router, limits)) {
    // A phone that goes away mid-reply must end a write with an error, not end the program.
    signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();
    SSL_CTX_up_ref(tls);
    state_->epfd = epoll_create1(EPOLL_CLOEXEC);
    state_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN; // level-triggered: once written, it wakes every worker
    ev.data.ptr = nullptr;
    epoll_ctl(state_->epfd, EPOLL_CTL_ADD, state_->wake, &ev);
    state_->minWorkers = std::max<size_t>(2, std::thread::hardware_concurrency());
}

Server::~Server() {
    stop();
    SSL_CTX_free(state_->tls);
    close(state_->listenFd);
    close(state_->epfd);
    close(state_->wake);
}

bool Server::start() {
    State& s = *state_;
    try {
        {
            std::lock_guard lock(s.mu);
            for (size_t i = 0; i < s.minWorkers; ++i)
                if (!s.spawnWorkerLocked())
                    throw std::system_error(EAGAIN, std::generic_category());
        }
        s.acceptor = std::thread(&State::acceptLoop, &s);
        s.watchdog = std::thread(&State::watchdogLoop, &s);
        return true;
    } catch (const std::system_error&) {
        stop();
        return false;
    }
}

void Server::stop() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mu);
        if (s.stopping) return;
        s.stopping = true;
        shutdown(s.listenFd, SHUT_RDWR);
        for (auto& [id, c] : s.conns)
            shutdown(c->fd, SHUT_RDWR);
        s.wakeAllIfDoneLocked();
        s.changed.notify_all();
    }
    if (s.acceptor.joinable()) s.acceptor.join();
    if (s.watchdog.joinable()) s.watchdog.join();
    std::unique_lock lock(s.mu);
    s.changed.wait(lock, [&] { return s.conns.empty() && s.workers.empty(); });
}

} // namespace vire::http
