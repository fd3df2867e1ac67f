// The tool's crawl run as a program: how it meets a server that refuses concurrent listings (lighttpd),
// a Retry-After, the progress line on a terminal, and the sizes asked for with --head-sizes.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "servers.h"
#include "tool_run.h"

namespace {

#ifndef KPTEST_TOOL // a build without the tool (KPASPNET_TOOLS=OFF): every test skips
#define KPTEST_TOOL ""
#endif
const std::string kTool = KPTEST_TOOL;

using kptest::count_of;
using kptest::Outcome;

std::vector<char *> argv_of(const std::vector<std::string> &args)
{
    std::vector<char *> av;
    for (const std::string &a : args)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    return av;
}

// Runs the tool with args in a session of its own (no terminal), output and errors collected.
Outcome run_tool(const std::vector<std::string> &args)
{
    std::vector<std::string> all = {kTool};
    all.insert(all.end(), args.begin(), args.end());
    return kptest::run(all);
}

// Runs the tool with its standard error on a terminal (standard output to /dev/null): what it drew.
Outcome run_on_terminal(const std::vector<std::string> &args)
{
    std::vector<std::string> all = {kTool};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> av = argv_of(all);
    char *ev[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
    int master = -1;
    Outcome r;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0)
            _exit(126);
        execve(av[0], av.data(), ev);
        _exit(127);
    }
    if (pid < 0)
        return r;
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 20000) == 1) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        r.err.append(buf, (size_t)n);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    close(master);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// testserver.py on a port it writes into a temporary folder; stopped by its pid.
struct TestServer {
    std::string dir, port;
    pid_t pid = -1;

    TestServer()
    {
        char t[] = "/tmp/kpcrawl-srv-XXXXXX";
        if (!mkdtemp(t))
            return;
        dir = t;
        std::string pf = dir + "/port";
        std::vector<std::string> args = {"/usr/bin/python3", KPTEST_SOURCE_DIR "/tests/servers/testserver.py",
                                         "--port-file", pf};
        std::vector<char *> av = argv_of(args);
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
                _exit(126);
            execv(av[0], av.data());
            _exit(127);
        }
        for (int i = 0; i < 200 && pid > 0 && (port = kptest::read_file(pf)).empty(); i++)
            usleep(25000);
        port = port.empty() ? "" : std::to_string(atoi(port.c_str()));
    }
    ~TestServer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty() && system(("rm -rf '" + dir + "'").c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir;
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + port + path; }
};

class Crawl : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (kTool.empty())
            GTEST_SKIP() << "built without the kpaspnet tool";
    }
};

/***  A server that refuses concurrent listings  ***/

// lighttpd answers 503 to a listing asked for while it builds another. The crawl completes with every
// entry, says so in one line (not one per refused folder), and asks for fewer at once: of the requests
// the server refused, most were the first crowd, not retries colliding again and again.
TEST_F(Crawl, LighttpdRefusingConcurrentListingsIsCrawledAtItsPace)
{
    if (!kptest::have_server_binary("lighttpd-default"))
        GTEST_SKIP() << kptest::server_missing("lighttpd-default");
    const int folders = 20, files = 200;
    kptest::Tree tree;
    char t[] = "/tmp/kpcrawl-tree-XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    tree.dir = t;
    tree.root = tree.dir + "/tree";
    chmod(t, 0755);
    ASSERT_EQ(mkdir(tree.root.c_str(), 0755), 0);
    for (int d = 0; d < folders; d++) {
        std::string dir = tree.root + "/dir" + std::to_string(d);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (int f = 0; f < files; f++)
            std::ofstream(dir + "/file" + std::to_string(f) + ".bin");
    }
    kptest::Server srv;
    std::string err;
    ASSERT_TRUE(kptest::start_server(&srv, "lighttpd-default", &tree, tree.dir + "/run", &err)) << err;
    struct Case {
        const char *jobs;
        Outcome r;
    } cases[] = {{"4", {}}, {"16", {}}};
    for (Case &c : cases)
        c.r = run_tool({"-R", "--jobs", c.jobs, "--format", "ndjson", "--fields", "path", "list", srv.url});
    kptest::stop_server(&srv);
    size_t refused = count_of(kptest::read_file(srv.run_dir + "/lighttpd-default/access.log"), "\" 503 ");
    kptest::remove_tree(&tree);
    for (const Case &c : cases) {
        EXPECT_EQ(c.r.status, 0) << c.jobs << ": " << c.r.err;
        EXPECT_EQ(count_of(c.r.out, "\n"), (size_t)(folders + folders * files)) << c.jobs;
        EXPECT_LE(count_of(c.r.err, "\n"), 1u) << c.jobs << ": " << c.r.err;
        if (!c.r.err.empty()) {
            EXPECT_EQ(c.r.err.find("kpaspnet: the server is busy (HTTP 503 at /"), 0u) << c.r.err;
        }
    }
    // the first crowds (3 and 15 at most) and a few tries of two at once
    EXPECT_LT(refused, (size_t)(3 + 15 + 2 * 8)) << "503 answers in the log";
}

/***  Waiting as the server says  ***/

// A 429 with Retry-After is waited out before the folder is asked again, even while the crawl could
// still send more at once (the server answers 400 to a page asked for sooner, which fails the crawl).
TEST_F(Crawl, RetryAfterIsWaitedOut)
{
    TestServer srv;
    if (srv.port.empty())
        GTEST_SKIP() << "testserver.py did not start";
    Outcome r = run_tool({"-R", "--jobs", "8", "--format", "csv", "--fields", "path", "list", srv.url("/busyra/1/")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "path\n/a\n/a/one.bin\n/a/two.bin\n/b\n/b/one.bin\n/b/two.bin\n/top.txt\n");
    EXPECT_EQ(r.err, "kpaspnet: the server is busy (HTTP 429 at /): slowing down\n");
}

/***  Progress  ***/

// On a terminal the line is redrawn while a folder is still being asked for (here the server makes the
// crawl wait 0.25 + 0.5 + 1 s before it lists the first folder), and cleared at the end.
TEST_F(Crawl, ProgressIsRedrawnWhileWaitingAndClearedAtTheEnd)
{
    TestServer srv;
    if (srv.port.empty())
        GTEST_SKIP() << "testserver.py did not start";
    Outcome r = run_on_terminal({"-R", "--format", "csv", "list", srv.url("/busy/3/")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(count_of(r.err, "\r\033[K0/1 folders, 0 entries, 0 folders/s, server busy"), 3u) << r.err;
    EXPECT_NE(r.err.find(", waiting 1 s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\r\033[K1/3 folders, 3 entries"), std::string::npos) << r.err;
    ASSERT_GE(r.err.size(), 4u);
    EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\033[K") << r.err;
}

/***  Sizes from the server  ***/

// The truth entry of a path ("/tricky/a b.txt"), or nullptr.
const kptest::TruthEntry *truth_of(const kptest::Tree &t, const std::string &path)
{
    size_t slash = path.rfind('/');
    auto f = t.truth.find(path.substr(0, slash + 1));
    if (f == t.truth.end())
        return nullptr;
    for (const kptest::TruthEntry &e : f->second)
        if (e.name == path.substr(slash + 1))
            return &e;
    return nullptr;
}

std::string iso_utc(long long secs)
{
    char b[32];
    time_t t = (time_t)secs;
    struct tm tm;
    strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&t, &tm));
    return b;
}

// With --head-sizes every file of a page that shows no sizes (python's http.server: no sizes and no
// times) or rounded ones (Apache's table: "4.2K") gets its exact size, and a time where the page had
// none; without it the page alone is the answer. du counts the same bytes.
TEST_F(Crawl, HeadSizesAreTheFilesOnDisk)
{
    struct Case {
        const char *variant;
        bool times; // the page gives times (kept as they are)
    } cases[] = {{"python-default", false}, {"apache-table", true}};
    for (const Case &c : cases) {
        KPTEST_SHARED_SERVER(srv, c.variant);
        std::vector<std::string> list = {"-R",   "--format", "ndjson", "--fields", "path,type,size,mtime",
                                         "list", srv->url};
        Outcome page = run_tool(list);
        list.insert(list.begin(), "--head-sizes");
        Outcome r = run_tool(list);
        ASSERT_EQ(r.status, 0) << c.variant << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.variant;
        EXPECT_NE(page.out.find("\"type\":\"file\",\"size\":null"), std::string::npos) << c.variant;
        size_t files = 0;
        long long bytes = 0;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            yyjson_doc *d = yyjson_read(line.data(), line.size(), 0);
            yyjson_val *o = yyjson_doc_get_root(d);
            const char *path = yyjson_get_str(yyjson_obj_get(o, "path")),
                       *mt = yyjson_get_str(yyjson_obj_get(o, "mtime"));
            const kptest::TruthEntry *t = path ? truth_of(*srv->tree, path) : nullptr;
            if (t && !t->is_dir) {
                files++;
                bytes += t->size;
                EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(o, "size")), t->size) << c.variant << " " << line;
                if (!c.times) {
                    EXPECT_EQ(mt ? mt : "null", iso_utc(t->mtime)) << c.variant << " " << line;
                }
            }
            EXPECT_TRUE(t) << c.variant << " lists what is not there: " << line;
            yyjson_doc_free(d);
        }
        EXPECT_GT(files, 50u) << c.variant;
        Outcome du = run_tool({"--head-sizes", "--format", "json", "du", srv->url});
        EXPECT_EQ(du.status, 0) << du.err;
        EXPECT_NE(du.out.find("\"bytes\":" + std::to_string(bytes) + ","), std::string::npos) << c.variant << du.out;
    }
}

// A file whose HEAD fails keeps the unknown size of its page, the listing still succeeds, and one line
// says how many stayed unknown and why the first did.
TEST_F(Crawl, FailedHeadKeepsTheUnknownSize)
{
    TestServer srv;
    if (srv.port.empty())
        GTEST_SKIP() << "testserver.py did not start";
    Outcome r = run_tool({"--head-sizes", "--format", "csv", "--fields", "path,size", "list", srv.url("/nosize/")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "path,size\n/gone.bin,\n/ok.bin,700\n");
    EXPECT_EQ(r.err, "kpaspnet: the size of 1 file stays unknown (HEAD of /gone.bin: HTTP 404)\n");

    // behind credentials each HEAD carries them (the server answers 401 to one without)
    std::string with = "http://alice:s3cret@127.0.0.1:" + srv.port + "/nosizeauth/";
    r = run_tool({"--head-sizes", "--format", "csv", "--fields", "path,size", "list", with});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "path,size\n/gone.bin,\n/ok.bin,700\n");
    EXPECT_EQ(r.err, "kpaspnet: the size of 1 file stays unknown (HEAD of /gone.bin: HTTP 404)\n");
}

} // namespace
