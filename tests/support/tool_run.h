// Running a program from a test to its end: its exit status and what it wrote.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"

extern char **environ;

namespace kptest {

struct Outcome {
    int status = -1; // exit status, 128 + the signal's number when a signal ended it
    std::string out, err;
};

// Starts args[0] with args, in a session of its own (so it never has a terminal to prompt on), without
// KPASPNET_PASSWORD unless env sets it; env entries are "NAME=value" overrides. Its standard output and
// error go to the files ofd and efd; fsize >= 0 limits the size of the files it writes (RLIMIT_FSIZE).
// Returns the pid, or -1.
inline pid_t spawn(const std::vector<std::string> &args, const std::vector<std::string> &env, const std::string &in,
                   int ofd, int efd, long fsize = -1)
{
    // Everything the child needs is built before fork: no allocation after it.
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) {
        std::string s = *e, name = s.substr(0, s.find('='));
        bool overridden = name == "KPASPNET_PASSWORD";
        for (const std::string &o : env)
            overridden = overridden || o.substr(0, o.find('=')) == name;
        if (!overridden)
            envs.push_back(s);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char *> av, ev;
    for (const std::string &a : args)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (const std::string &e : envs)
        ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        struct rlimit lim = {(rlim_t)fsize, (rlim_t)fsize};
        if (fsize >= 0 && setrlimit(RLIMIT_FSIZE, &lim) != 0)
            _exit(126);
        int ifd = open(in.c_str(), O_RDONLY);
        if (ifd < 0 || dup2(ifd, 0) < 0 || dup2(ofd, 1) < 0 || dup2(efd, 2) < 0)
            _exit(126);
        execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    return pid;
}

// Runs args[0] to its end (see spawn) and collects its exit status and output.
inline Outcome run(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                   const std::string &in = "/dev/null", long fsize = -1)
{
    char outp[] = "/tmp/kpcli-out-XXXXXX", errp[] = "/tmp/kpcli-err-XXXXXX";
    int ofd = mkstemp(outp), efd = mkstemp(errp);
    Outcome r;
    pid_t pid = ofd >= 0 && efd >= 0 ? spawn(args, env, in, ofd, efd, fsize) : -1;
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid)
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    close(ofd);
    close(efd);
    r.out = read_file(outp);
    r.err = read_file(errp);
    unlink(outp);
    unlink(errp);
    return r;
}

// How often what stands in text.
inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace kptest
