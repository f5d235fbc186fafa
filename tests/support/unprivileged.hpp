#pragma once
// Runs a check as a user who cannot read a file of mode 000: root reads it anyway, so as root
// the check runs in a child that gives root up (user and group 65534); otherwise here. Only a
// case that has its process to itself may fork (a suite named *ProcessTest).
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tavrin::test_support {

// What `check` found wrong; empty when nothing was.
inline std::string as_an_unprivileged_user(const std::function<std::string()>& check) {
    if (::geteuid() != 0) return check();
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        std::string failed = "cannot become an unprivileged user";
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) failed = check();
        (void)!::write(out[1], failed.data(), failed.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string failed;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) failed.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) return "the check ended by a signal";
    return failed;
}

}  // namespace tavrin::test_support
