/*
 * Moves the process into a new network namespace, where loopback starts down, then raises loopback
 * through ioctls on a throwaway UDP socket; either failure throws with errno's text.
 */
#include "support/netns.h"

#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vire::test {

void enterPrivateNetwork() {
    // Root may create the namespace directly; anyone else through a user namespace.
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        throw std::runtime_error(std::string("unshare: ") + std::strerror(errno));
    // Any socket in the namespace serves as a handle for interface ioctls.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads lo's flags, adds IFF_UP and writes them back, stopping at the first failing step so
    // errno describes it.
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0) close(fd);
    if (!up) throw std::runtime_error(std::string("loopback up: ") + std::strerror(errno));
}

} // namespace vire::test
