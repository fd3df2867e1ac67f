// Starting a server or helper process from a test.
#pragma once

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace kptest {

// Runs argv (searched on PATH) in a session of its own, so the test can stop it and its children by its
// pid, with no standard input and both outputs appended to log. Its pid, or -1 when fork fails.
inline pid_t spawn_logged(const std::vector<std::string> &argv, const std::string &log)
{
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int in = open("/dev/null", O_RDONLY), out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> a;
        for (const std::string &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    return pid;
}

} // namespace kptest
