// get -R as a mirror, run as the tool against real servers: every file with the server's bytes and time,
// a second run that fetches nothing, a run killed or interrupted and run again that ends as the tree,
// a full disk that stops the run, and downloads that replace only regular files and check every write.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "servers.h"

extern char **environ;

namespace {

#ifndef KPTEST_TOOL
#define KPTEST_TOOL ""
#endif
const std::string kTool = KPTEST_TOOL;

// The two multi-GiB sparse files of the shared tree stay out of every mirror here.
const std::vector<std::string> kSmall = {"--exclude", "s2147483648.bin", "--exclude", "s5368709121.bin"};

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Starts the tool with args (in a session of its own), its standard output to out_path, error to a
// temporary file whose name goes to *err_path. The pid, or -1.
pid_t start(const std::vector<std::string> &args, const std::string &out_path, std::string *err_path)
{
    std::vector<std::string> all = {kTool};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> av;
    for (const std::string &a : all)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    char ep[] = "/tmp/kpmirror-err-XXXXXX";
    int efd = mkstemp(ep);
    int ofd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    *err_path = ep;
    pid_t pid = efd >= 0 && ofd >= 0 ? fork() : -1;
    if (pid == 0) {
        setsid();
        int ifd = open("/dev/null", O_RDONLY);
        if (ifd < 0 || dup2(ifd, 0) < 0 || dup2(ofd, 1) < 0 || dup2(efd, 2) < 0)
            _exit(126);
        execve(av[0], av.data(), environ);
        _exit(127);
    }
    close(efd);
    close(ofd);
    return pid;
}

Outcome finish(pid_t pid, const std::string &out_path, const std::string &err_path)
{
    Outcome r;
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid)
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = out_path == "/dev/full" ? "" : slurp(out_path);
    r.err = slurp(err_path);
    unlink(err_path.c_str());
    return r;
}

// Runs the tool to its end; standard output to out_path (a temporary file by default).
Outcome run(std::vector<std::string> args, const std::string &out_path = "")
{
    char op[] = "/tmp/kpmirror-out-XXXXXX";
    std::string o = out_path;
    if (o.empty()) {
        int fd = mkstemp(op);
        close(fd);
        o = op;
    }
    std::string e;
    Outcome r = finish(start(args, o, &e), o, e);
    if (out_path.empty())
        unlink(op);
    return r;
}

std::vector<std::string> mirror_args(const kptest::Server &srv, const std::string &dir,
                                     std::vector<std::string> before = {})
{
    before.insert(before.end(), kSmall.begin(), kSmall.end());
    for (const char *s : {"-R", "get"})
        before.push_back(s);
    before.push_back(srv.url);
    before.push_back("/");
    before.push_back(dir);
    return before;
}

std::string temp_dir(const char *name)
{
    std::string t = std::string("/tmp/kpmirror-") + name + "-XXXXXX";
    return mkdtemp(&t[0]) ? t : "";
}

void remove_dir(const std::string &dir)
{
    if (!dir.empty() && system(("rm -rf '" + dir + "'").c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << dir;
}

struct FileState {
    std::string bytes;
    long long mtime;
};

// Every regular file below root (its relative path -> bytes and time); skip_hidden leaves out the names
// (and folders) starting with "." and the two huge files.
void walk(const std::string &root, const std::string &rel, bool skip_hidden, std::map<std::string, FileState> *out)
{
    DIR *d = opendir((root + "/" + rel).c_str());
    if (!d)
        return;
    while (dirent *de = readdir(d)) {
        std::string n = de->d_name;
        if (n == "." || n == ".." || (skip_hidden && (n[0] == '.' || n == "s2147483648.bin" || n == "s5368709121.bin")))
            continue;
        std::string r = rel.empty() ? n : rel + "/" + n, p = root + "/" + r;
        struct stat sb;
        if (lstat(p.c_str(), &sb) != 0)
            continue;
        if (S_ISDIR(sb.st_mode))
            walk(root, r, skip_hidden, out);
        else
            (*out)[r] = {S_ISREG(sb.st_mode) ? slurp(p) : "(not a file)", (long long)sb.st_mtime};
    }
    closedir(d);
}

// The mirror holds exactly the served tree's files (those the server lists), each byte for byte and
// time for time, and nothing else (no part left over).
void expect_converged(const kptest::Server &srv, const std::string &dir, const std::string &err)
{
    std::map<std::string, FileState> want, got;
    walk(srv.tree->root, "", true, &want);
    walk(dir, "", false, &got);
    for (const auto &[rel, st] : want) {
        auto it = got.find(rel);
        if (it == got.end()) {
            ADD_FAILURE() << "missing " << rel << "\n" << err;
            continue;
        }
        EXPECT_TRUE(it->second.bytes == st.bytes) << rel;
        // a server that dates a file from the future "now" in its header shows its time to the minute only
        if (st.mtime < time(nullptr))
            EXPECT_EQ(it->second.mtime, st.mtime) << rel;
        else
            EXPECT_NEAR(it->second.mtime, st.mtime, 60) << rel;
    }
    for (const auto &[rel, st] : got)
        if (!want.count(rel) && rel.find("/.") == std::string::npos && rel[0] != '.')
            ADD_FAILURE() << "not in the tree: " << rel;
    EXPECT_GT(want.size(), 50u);
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// File requests of an access log ("GET /x HTTP" lines whose path does not end in "/").
size_t file_gets(const std::string &log)
{
    size_t n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        n += line.find("\"GET ") != std::string::npos && line.find("/ HTTP/") == std::string::npos;
    return n;
}

class Mirror : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (kTool.empty())
            GTEST_SKIP() << "built without the kpaspnet tool";
    }
};

// A mirror keeps each file's bytes and the server's time, whatever the page shows of them (nginx: exact
// sizes and times to the minute; python: names only; Apache's table: rounded sizes); run again, it
// fetches nothing and exits 0. A copy changed locally (another size, or the time of another file) is
// replaced by the server's.
TEST_F(Mirror, KeepsTimesAndARerunFetchesNothing)
{
    for (const char *variant : {"nginx-default", "python-default", "apache-table"}) {
        SCOPED_TRACE(variant);
        KPTEST_SHARED_SERVER(srv, variant);
        const std::string dir = temp_dir("times") + "/m", log = srv->run_dir + "/" + variant + "/access.log";
        Outcome first = run(mirror_args(*srv, dir));
        ASSERT_EQ(first.status, 0) << first.err;
        expect_converged(*srv, dir, first.err);

        size_t gets = file_gets(slurp(log));
        Outcome again = run(mirror_args(*srv, dir));
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_NE(again.err.find(" 0 files (0 B) downloaded into "), std::string::npos) << again.err;
        // a page without times (python's) is checked with a HEAD per file, never a GET
        EXPECT_EQ(file_gets(slurp(log)), gets) << "a rerun asked for files";

        {
            std::ofstream(dir + "/size1234.txt", std::ios::binary) << "changed";
        }
        struct timespec old[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
        utimensat(AT_FDCWD, (dir + "/README.txt").c_str(), old, 0);
        Outcome third = run(mirror_args(*srv, dir));
        EXPECT_EQ(third.status, 0) << third.err;
        expect_converged(*srv, dir, third.err);
        remove_dir(dir.substr(0, dir.size() - 2));
    }
}

// Files are fetched while the crawl still lists the tree: the first file is asked for (the -v trace's
// request lines, in the order sent) before the last folder is, as the tree's eight levels take eight
// listings one after another. The mirror still ends as the tree.
TEST_F(Mirror, FetchesFilesWhileTheCrawlRuns)
{
    KPTEST_SHARED_SERVER(srv, "nginx-default");
    const std::string dir = temp_dir("early") + "/m";
    Outcome r = run(mirror_args(*srv, dir, {"-v", "--jobs", "2"}));
    ASSERT_EQ(r.status, 0) << r.err;
    size_t k = 0, first_file = 0, last_folder = 0;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("> GET ", 0) != 0)
            continue;
        k++;
        if (line.find("/ HTTP/") != std::string::npos)
            last_folder = k;
        else if (!first_file)
            first_file = k;
    }
    EXPECT_GT(last_folder, 8u);
    EXPECT_GT(first_file, 0u);
    EXPECT_LT(first_file, last_folder) << "the first file was asked for after every folder";
    expect_converged(*srv, dir, r.err);
    remove_dir(dir.substr(0, dir.size() - 2));
}

// A mirror killed (SIGKILL) or interrupted (Ctrl-C) in the middle of a file, run again, ends as the
// tree: the part is resumed with a range request, never spliced onto another file. Ctrl-C ends with
// exit 130 and the command that goes on; the run uses at most --jobs + 2 connections in all.
TEST_F(Mirror, KilledOrInterruptedRunConverges)
{
    KPTEST_SHARED_SERVER(srv, "nginx-slow"); // 4 MB/s a connection: the 5 MiB file takes over a second
    const std::string conn = srv->run_dir + "/nginx-slow/conn.log";
    for (int sig : {SIGKILL, SIGINT}) {
        SCOPED_TRACE(sig);
        const std::string dir = temp_dir("killed") + "/m", part = dir + "/sparse5mb.mp3.part";
        std::string e;
        size_t before = count_of(slurp(conn), "\n");
        pid_t pid = start(mirror_args(*srv, dir, {"--jobs", "2"}), "/dev/null", &e);
        struct stat sb;
        for (int i = 0; i < 1000 && !(stat(part.c_str(), &sb) == 0 && sb.st_size > 1000000); i++)
            usleep(5000);
        kill(pid, sig);
        Outcome cut = finish(pid, "/dev/null", e);
        ASSERT_EQ(cut.status, sig == SIGKILL ? 128 + SIGKILL : 130) << cut.err;
        ASSERT_EQ(stat(part.c_str(), &sb), 0) << "the part of the file being fetched stays";
        if (sig == SIGINT) {
            EXPECT_NE(cut.err.find("interrupted; to go on where it stopped: kpaspnet --continue --jobs 2 "
                                   "--exclude s2147483648.bin --exclude s5368709121.bin -R get " +
                                   srv->url + " / " + dir + "\n"),
                      std::string::npos)
                << cut.err;
        }
        std::string log = slurp(conn);
        std::set<std::string> ids;
        std::istringstream lines(log);
        size_t k = 0;
        for (std::string line; std::getline(lines, line); k++)
            if (k >= before)
                ids.insert(line.substr(0, line.find(' ')));
        EXPECT_LE(ids.size(), 4u) << "connections of one run with --jobs 2";

        size_t ranged = count_of(log, " 206 ");
        Outcome rest = run(mirror_args(*srv, dir, {"--continue"}));
        ASSERT_EQ(rest.status, 0) << rest.err;
        EXPECT_GT(count_of(slurp(conn), " 206 "), ranged) << "the parts were resumed";
        expect_converged(*srv, dir, rest.err);
        remove_dir(dir.substr(0, dir.size() - 2));
    }
}

// On a full disk (a 64 KiB tmpfs in a mount namespace of its own) the run stops at the first failed
// write, instead of trying every other file.
TEST_F(Mirror, FullDiskStopsTheRun)
{
    KPTEST_SHARED_SERVER(srv, "nginx-default");
    const std::string d = temp_dir("full"), log = srv->run_dir + "/nginx-default/access.log";
    size_t gets = file_gets(slurp(log));
    const char *cmd = "mount -t tmpfs -o size=64k kptest \"$0\" || exit 99; exec \"$1\" -q --exclude s2147483648.bin "
                      "--exclude s5368709121.bin -R get \"$2\" / \"$0/t\"";
    pid_t pid = fork();
    if (pid == 0) {
        int nfd = open("/dev/null", O_WRONLY);
        dup2(nfd, 1);
        dup2(nfd, 2);
        execl("/usr/bin/unshare", "unshare", "-m", "/bin/sh", "-c", cmd, d.c_str(), kTool.c_str(), srv->url.c_str(),
              (char *)0);
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    rmdir(d.c_str());
    if (!WIFEXITED(st) || WEXITSTATUS(st) == 99 || WEXITSTATUS(st) == 127)
        GTEST_SKIP() << "no tmpfs in a private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(st), 74);
    // the files already asked for when the disk filled, no more: --jobs 4 and a few small ones
    EXPECT_LT(file_gets(slurp(log)) - gets, 30u);
}

// Downloads replace only regular files: a device named by -o is written into (and stays a device), a
// symbolic link is left alone even with --force, a folder where a mirror's file goes fails that file
// alone. -o DIR/ puts the file into DIR. A failed write to standard output is exit 74 with a message.
TEST_F(Mirror, ReplacesOnlyRegularFilesAndChecksEveryWrite)
{
    KPTEST_SHARED_SERVER(srv, "nginx-default");
    const std::string dir = temp_dir("safe");
    struct stat sb;
    // a device node of the test's own (never the system's /dev/null: a faulty build would replace it)
    const std::string dev = dir + "/null";
    if (mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << strerror(errno);
    for (const std::vector<std::string> &force : {std::vector<std::string>{}, {"--force"}}) {
        std::vector<std::string> a = force;
        for (const char *s : {"get", srv->url.c_str(), "size1234.txt", "-o", dev.c_str()})
            a.push_back(s);
        Outcome r = run(a);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(stat(dev.c_str(), &sb), 0);
        EXPECT_TRUE(S_ISCHR(sb.st_mode)) << "the device was replaced";
    }
    Outcome into = run({"get", srv->url, "size1234.txt", "-o", dir + "/sub/"});
    EXPECT_EQ(into.status, 0) << into.err;
    EXPECT_TRUE(slurp(dir + "/sub/size1234.txt") == slurp(srv->tree->root + "/size1234.txt"));
    EXPECT_EQ(access((dir + "/sub/.part").c_str(), F_OK), -1);

    ASSERT_EQ(symlink("/etc/hostname", (dir + "/link").c_str()), 0);
    Outcome link = run({"--force", "get", srv->url, "size1234.txt", "-o", dir + "/link"});
    EXPECT_EQ(link.status, 73) << link.err;
    EXPECT_NE(link.err.find("is not a regular file: left as it is"), std::string::npos) << link.err;
    EXPECT_EQ(lstat((dir + "/link").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISLNK(sb.st_mode));

    const std::string m = dir + "/m";
    ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((m + "/one.bin").c_str(), 0755), 0);
    Outcome tree = run(mirror_args(*srv, m));
    EXPECT_EQ(tree.status, 73) << tree.err;
    EXPECT_NE(tree.err.find(m + "/one.bin is not a regular file"), std::string::npos) << tree.err;
    EXPECT_NE(tree.err.find(", 1 failed"), std::string::npos) << tree.err;
    EXPECT_TRUE(slurp(m + "/size1234.txt") == slurp(srv->tree->root + "/size1234.txt"));

    Outcome dry = run({"--dry-run", "-R", "get", srv->url, "nested", dir + "/dry"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("get " + dir + "/dry/"), std::string::npos) << dry.out;
    EXPECT_EQ(access((dir + "/dry").c_str(), F_OK), -1) << "a dry run writes nothing";

    for (const std::vector<std::string> &a : {std::vector<std::string>{"list", srv->url},
                                              {"-R", "--format", "ndjson", "list", srv->url, "nested"},
                                              {"--format", "csv", "list", srv->url}}) {
        Outcome full = run(a, "/dev/full");
        EXPECT_EQ(full.status, 74) << a[0] << " " << a[1] << ": " << full.err;
        EXPECT_NE(full.err.find("kpaspnet: cannot write to standard output"), std::string::npos) << full.err;
    }
    remove_dir(dir);
}

} // namespace
