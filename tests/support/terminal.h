// A program run on a pseudo-terminal of its own, for what a tool does only on a terminal (a password
// prompt without echo, a progress line).
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kptest {

struct Terminal {
    pid_t pid = -1;   // the program, until wait() has reaped it
    int master = -1;  // the terminal's other side: what the program writes is read here
    std::string seen; // everything read from the terminal so far

    Terminal() = default;
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    ~Terminal()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0)
            close(master);
    }

    // Reads into seen until it holds what ("": until the program closes the terminal), the terminal
    // closes, or 10 s pass without output.
    void read_until(const std::string &what)
    {
        char buf[4096];
        pollfd p{master, POLLIN, 0};
        while ((what.empty() || seen.find(what) == std::string::npos) && poll(&p, 1, 10000) == 1) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            seen.append(buf, (size_t)n);
        }
    }

    // Waits for the program to end; its wait status.
    int wait()
    {
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return st;
    }
};

// Starts args[0] with args on a new pseudo-terminal, with PATH=/usr/bin:/bin as its whole environment.
// False when it cannot be started.
inline bool start_on_terminal(const std::vector<std::string> &args, Terminal *t)
{
    // Everything the child needs is built before the fork: no allocation after it.
    std::vector<char *> av;
    for (const std::string &a : args)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    char *ev[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
    t->pid = forkpty(&t->master, nullptr, nullptr, nullptr);
    if (t->pid == 0) {
        execve(av[0], av.data(), ev);
        _exit(127);
    }
    return t->pid > 0;
}

} // namespace kptest
