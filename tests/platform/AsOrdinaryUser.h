// Runs a port opener as an ordinary user. TIOCEXCL lets root through, so an open that must be
// refused, or a reopen that must work, shows something only when the opener is not root: the
// body runs in a child process that drops to uid and gid 65534 when the test runs as root.
// Header only, so that the test programs of every folder can include it.
#pragma once

#include <errno.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>

namespace test_kit {

constexpr uid_t kNobody = 65534;

// What the child reports in place of the body's own result, which must stay below these.
constexpr int kCouldNotDrop = 250;
constexpr int kChildDied = 251;
constexpr int kNoChild = 252;

// Runs body in a child process (as uid/gid 65534 with no supplementary groups when this
// process is root, as this user otherwise) and returns what it returned, 0 to 249, or one of
// the codes above. The child ends with _exit: nothing of the parent's is torn down twice.
inline int AsOrdinaryUser(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return kNoChild;
    if (pid == 0) {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::geteuid() == 0)) {
            ::_exit(kCouldNotDrop);
        }
        const int r = body();
        ::_exit(r >= 0 && r < kCouldNotDrop ? r : kCouldNotDrop - 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return kChildDied;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kChildDied;
}

// Lets uid 65534 open the terminal and pass through the folders on the way to its link
// (a folder from mkdtemp is open to its owner alone).
inline bool OpenToOrdinaryUser(const std::string& terminal, std::initializer_list<std::filesystem::path> folders) {
    if (::chmod(terminal.c_str(), 0666) != 0) return false;
    for (const auto& f : folders) {
        if (::chmod(f.c_str(), 0755) != 0) return false;
    }
    return true;
}

// Whether the terminal open on fd is in exclusive mode (TIOCGEXCL): 1 or 0, -1 when unknown.
inline int ExclusiveFlag(int fd) {
    int on = 0;
    if (::ioctl(fd, TIOCGEXCL, &on) < 0) return -1;
    return on ? 1 : 0;
}

}  // namespace test_kit
