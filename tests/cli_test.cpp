// The command-line tool and the example host, run as programs: exit statuses, output forms, the
// settings they build, buffer growth on large listings, and real servers on 127.0.0.1.
//
// Tests of operations that are not in this build yet (the library answers "... is not available in
// this build") skip with a note naming the operation they wait on.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <termios.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "servers.h"
#include "terminal.h"
#include "tool_run.h"

extern char **environ;

namespace {

#ifndef KPTEST_TOOL // a build without the tool (KPASPNET_TOOLS=OFF): every test skips
#define KPTEST_TOOL ""
#define KPTEST_HOST ""
#endif
const std::string kTool = KPTEST_TOOL;
const std::string kFixtures = KPTEST_FIXTURES;

using kptest::Outcome;
using kptest::run;
using kptest::spawn;

std::vector<std::string> tool(std::vector<std::string> args)
{
    args.insert(args.begin(), kTool);
    return args;
}

// The operation is still a stub in this build.
bool waits(const Outcome &r)
{
    return r.status == 6 && r.err.find("is not available in this build") != std::string::npos;
}

#define SKIP_IF_WAITING(r, op)                                                                                         \
    if (!waits(r)) {                                                                                                   \
    } else                                                                                                             \
        GTEST_SKIP() << "waits on the " op " operation"

using Doc = std::unique_ptr<yyjson_doc, void (*)(yyjson_doc *)>;

Doc json(const std::string &s) { return Doc(yyjson_read(s.data(), s.size(), 0), yyjson_doc_free); }

yyjson_val *member(const Doc &d, const char *key) { return yyjson_obj_get(yyjson_doc_get_root(d.get()), key); }

std::string str_member(yyjson_val *o, const char *key)
{
    const char *s = yyjson_get_str(yyjson_obj_get(o, key));
    return s ? s : "";
}

size_t items(const std::string &text)
{
    Doc d = json(text);
    return d ? yyjson_arr_size(member(d, "items")) : 0;
}

std::string write_temp(const std::string &body)
{
    char p[] = "/tmp/kpcli-page-XXXXXX";
    int fd = mkstemp(p);
    if (fd >= 0) {
        if (write(fd, body.data(), body.size()) != (ssize_t)body.size())
            p[0] = '\0';
        close(fd);
    }
    return p;
}

// An nginx-style listing page of n files.
std::string nginx_page(int n)
{
    std::string s = "<html>\r\n<head><title>Index of /big/</title></head>\r\n<body>\r\n<h1>Index of /big/</h1><hr><pre>"
                    "<a href=\"../\">../</a>\r\n";
    char row[160];
    for (int i = 0; i < n; i++) {
        snprintf(row, sizeof row, "<a href=\"f%06d.bin\">f%06d.bin</a>%40s15-Jan-2024 10:30%20d\r\n", i, i, "", i);
        s += row;
    }
    return s + "</pre><hr></body>\r\n</html>\r\n";
}

const std::string kRootPage = kFixtures + "/pages/nginx-default/root.html";
const std::string kRootUrl = "http://127.0.0.1:18080/";

class Cli : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (kTool.empty())
            GTEST_SKIP() << "built without the kpaspnet tool";
    }
};
using CliServer = Cli;
using ExampleHost = Cli;

/***  Without a server  ***/

TEST_F(Cli, UsageErrorsHelpAndVersion)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        bool on_stdout;
        const char *text;
    } cases[] = {
        {{"--help"}, 0, true, "Usage: kpaspnet [OPTIONS] COMMAND ARGS..."},
        {{"--help"}, 0, true, "64 usage or argument error"},
        {{"--version"}, 0, true, "kpaspnet 1.0.0 (library 1.0.0, runtime type ASPNET, caps 35)"},
        {{}, 64, false, "no command given"},
        {{"bogus"}, 64, false, "unknown command: bogus"},
        {{"list"}, 64, false, "wrong number of arguments for list"},
        {{"stat", "http://h/"}, 64, false, "wrong number of arguments for stat"},
        {{"list", "http://h/", "a", "b"}, 64, false, "wrong number of arguments for list"},
        {{"--frobnicate", "list", "http://h/"}, 64, false, "unknown option: --frobnicate"},
        {{"list", "http://h/", "--id"}, 64, false, "option needs a value: --id"},
        {{"--date-order", "ymd", "list", "http://h/"}, 64, false, "--date-order takes dmy or mdy, not ymd"},
        {{"--table", "stat", "http://h/", "a"}, 64, false, "--format and --table apply to list, du and parse"},
        {{"--id", "x", "parse", "f", "http://h/"}, 64, false, "parse takes no settings"},
        {{"parse", "/nonexistent/page.html", "http://h/"}, 66, false, "cannot read /nonexistent/page.html"},
    };
    for (const Case &c : cases) {
        Outcome r = run(tool(c.args));
        std::string where = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << where << "\n" << r.err;
        EXPECT_NE((c.on_stdout ? r.out : r.err).find(c.text), std::string::npos) << where << "\n" << r.out << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.out, "") << where;
        }
    }
}

TEST_F(Cli, UserNeedsPasswordFromEnvironmentOrTerminal)
{
    // No KPASPNET_PASSWORD and no terminal: refused before anything is sent.
    Outcome r = run(tool({"--user", "bob", "list", "http://127.0.0.1:9/"}));
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("set KPASPNET_PASSWORD"), std::string::npos) << r.err;
    // User information in the URL and --user at once is ambiguous.
    r = run(tool({"--user", "bob", "list", "http://ann:pw@127.0.0.1:9/"}), {"KPASPNET_PASSWORD=x"});
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("already carries user information"), std::string::npos) << r.err;
}

// A user:password@ URL is accepted, and the password is blanked in the tool's command line as soon as
// the settings are built, so the process list shows it no longer.
TEST_F(Cli, PasswordInUrlIsBlankedFromTheProcessList)
{
    // A server that accepts and never answers keeps the tool waiting while its command line is read.
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    ASSERT_EQ(bind(ls, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    ASSERT_EQ(getsockname(ls, (sockaddr *)&a, &alen), 0);
    std::string url = "http://ann:secretpw@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = spawn(tool({"list", url}), {}, "/dev/null", devnull, devnull);
    ASSERT_GT(pid, 0);
    pollfd p{ls, POLLIN, 0};
    int ready = poll(&p, 1, 10000);
    int conn = ready == 1 ? accept4(ls, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    std::string cmdline = kptest::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char &ch : cmdline)
        ch = ch ? ch : ' ';
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (conn >= 0)
        close(conn);
    close(ls);
    close(devnull);
    ASSERT_GE(conn, 0) << "the tool never connected";
    EXPECT_EQ(cmdline.find("secretpw"), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find("http://ann:********@127.0.0.1:"), std::string::npos) << cmdline;
}

// On a terminal the password is prompted for with echo off, and the terminal is left as it was.
TEST_F(Cli, PasswordPromptOnTerminalWithoutEcho)
{
    kptest::Terminal t;
    ASSERT_TRUE(kptest::start_on_terminal(tool({"--user", "bob", "stream-url", "http://127.0.0.1:9/", "a.mp3"}), &t));
    const std::string &seen = t.seen;
    t.read_until("Password for bob: ");
    bool prompted = seen.find("Password for bob: ") != std::string::npos;
    termios tio{};
    bool quiet = tcgetattr(t.master, &tio) == 0 && !(tio.c_lflag & ECHO);
    if (prompted && write(t.master, "zq9secret\n", 10) != 10)
        prompted = false;
    t.read_until("}");
    termios after{};
    bool restored = tcgetattr(t.master, &after) == 0 && (after.c_lflag & ECHO);
    int st = t.wait();
    t.read_until("\n\n"); // whatever is left
    ASSERT_TRUE(prompted) << seen;
    EXPECT_TRUE(quiet) << "echo was on while the password was typed";
    EXPECT_TRUE(restored) << "echo was not restored";
    EXPECT_EQ(seen.find("zq9secret"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"Authorization\":\"Basic Ym9iOnpxOXNlY3JldA==\""), std::string::npos) << seen;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << seen;
}

TEST_F(Cli, ParseFixturePageInEveryForm)
{
    Outcome compact = run(tool({"parse", kRootPage, kRootUrl}));
    ASSERT_EQ(compact.status, 0) << compact.err;
    EXPECT_EQ(compact.err, "");
    Doc c = json(compact.out);
    ASSERT_TRUE(c) << compact.out;
    EXPECT_STREQ(yyjson_get_str(member(c, "dialect")), "nginx");
    EXPECT_EQ(yyjson_arr_size(member(c, "items")), 14u);
    EXPECT_EQ(compact.out.find('\n'), compact.out.size() - 1) << "compact JSON is one line";

    // --pretty is the same document, indented; --full is the result channel's document (for parse, the
    // same one); "-" reads the page from standard input.
    Outcome pretty = run(tool({"--pretty", "parse", kRootPage, kRootUrl}));
    Outcome full = run(tool({"parse", "--full", kRootPage, kRootUrl}));
    Outcome in = run(tool({"parse", "-", kRootUrl}), {}, kRootPage);
    for (const Outcome *r : {&pretty, &full, &in}) {
        ASSERT_EQ(r->status, 0) << r->err;
        Doc d = json(r->out);
        ASSERT_TRUE(d) << r->out;
        EXPECT_TRUE(yyjson_equals(yyjson_doc_get_root(c.get()), yyjson_doc_get_root(d.get())));
    }
    EXPECT_NE(pretty.out.find("\n  \"dialect\": \"nginx\",\n"), std::string::npos) << pretty.out;
}

TEST_F(Cli, TableShowsHumanSizesLocalTimeAndFolderMarks)
{
    Outcome utc = run(tool({"--table", "parse", kRootPage, kRootUrl}), {"TZ=UTC"});
    ASSERT_EQ(utc.status, 0) << utc.err;
    const char *want[] = {
        "TYPE       SIZE  MODIFIED          NAME\n",          "dir           -  2021-06-07 08:09  big100000/\n",
        "file    4.2 KiB  2020-02-02 02:02  a b.mp3\n",       "file        0 B  2020-02-02 02:02  empty.bin\n",
        "file    5.0 MiB  2020-02-02 02:02  sparse5mb.mp3\n", "8 folders, 6 files, 5.0 MiB in files\n",
    };
    for (const char *w : want)
        EXPECT_NE(utc.out.find(w), std::string::npos) << w << "in\n" << utc.out;
    // The same instant in the reader's zone (UTC+05:30).
    Outcome ist = run(tool({"--table", "parse", kRootPage, kRootUrl}), {"TZ=Asia/Kolkata"});
    EXPECT_NE(ist.out.find("file    4.2 KiB  2020-02-02 07:32  a b.mp3\n"), std::string::npos) << ist.out;

    // A name with a C1 control (U+009B, a terminal's CSI) is printed with '?' in its place.
    std::string page = write_temp("<html><head><title>Index of /m/</title></head><body><h1>Index of /m/</h1><hr><pre>"
                                  "<a href=\"../\">../</a>\r\n"
                                  "<a href=\"c%C2%9B2J.mp3\">c</a>  15-Jan-2024 10:30  5\r\n"
                                  "</pre><hr></body></html>");
    Outcome ctl = run(tool({"--table", "parse", page, "http://127.0.0.1/m/"}), {"TZ=UTC"});
    unlink(page.c_str());
    EXPECT_NE(ctl.out.find("5 B  2024-01-15 10:30  c?2J.mp3\n"), std::string::npos) << ctl.out;
}

TEST_F(Cli, LibraryStatusesBecomeExitStatuses)
{
    std::string html = write_temp("<html><body><p>Hello</p></body></html>");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *err;
    } cases[] = {
        // The library's -8 refuses what the arguments said: a usage error of the tool's.
        {{"parse", kRootPage, "/relative/"}, 64, "kpaspnet: page_url is not an absolute http(s) URL\n"},
        {{"parse", html, kRootUrl}, 5, "kpaspnet: not a directory index\n"},
        {{"list", "ftp://127.0.0.1/"}, 64, "kpaspnet: "},
        {{"list", "not a url"}, 64, "kpaspnet: "},
    };
    for (const Case &c : cases) {
        Outcome r = run(tool(c.args));
        if (waits(r))
            continue; // list: waits on the list operation
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << "\n" << r.err;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // --full also prints the error document of the result channel.
    Outcome r = run(tool({"--full", "parse", html, kRootUrl}));
    unlink(html.c_str());
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "{\"error\":\"not a directory index\",\"code\":-5}\n");
}

TEST_F(Cli, BufferGrowsToTheSizeTheLibraryNames)
{
    // 100000 entries (the most a page may hold): an answer of several MB, far over the first buffer.
    std::string page = write_temp(nginx_page(100000));
    Outcome r = run(tool({"parse", page, "http://127.0.0.1/big/"}));
    Outcome f = run(tool({"--full", "parse", page, "http://127.0.0.1/big/"}));
    unlink(page.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(r.out.size(), 5000000u);
    EXPECT_EQ(items(r.out), 100000u);
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, r.out);
}

TEST_F(Cli, SettingsAreJsonWhateverTheArguments)
{
    // A broken settings text would be refused as "settings are not a JSON object" (8); every other
    // answer shows the library read the URL, ID and path as given.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out, *err;
    } cases[] = {
        {{"stream-url", "http://127.0.0.1:9/a\"b\\c/", "x \"y\""},
         0,
         "{\"url\":\"http://127.0.0.1:9/a%22b%5Cc/x%20%22y%22\"}\n",
         ""},
        {{"stream-url", "http://127.0.0.1:9/a\tb/", "x"}, 64, "", "kpaspnet: URL contains a control character\n"},
        {{"--id", "i\"d\\", "--date-order", "mdy", "validate", "http://127.0.0.1:9/"}, 4, "", "kpaspnet: GET "},
        {{"stream-url", "http://127.0.0.1:9/", "bad\xff"}, 64, "", "kpaspnet: PATH must be valid UTF-8 text\n"},
        {{"list", "http://127.0.0.1:9/\xc3"}, 64, "", "kpaspnet: the URL, --id and --user must be valid UTF-8"},
    };
    for (const Case &c : cases) {
        Outcome r = run(tool(c.args));
        SKIP_IF_WAITING(r, "stream-url or validate");
        EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
}

TEST_F(Cli, SettingsCarryEscapedCredentials)
{
    // The user name and password travel percent-encoded in the settings URL, the settings JSON is
    // written by yyjson; quotes, backslashes, ':' '@' '/' '%' and spaces must all come back intact in
    // the Authorization header of the stream URL.
    const std::string user = "a\"b\\c d@e", pass = "p\"@:/\\% x\xc3\xa9";
    Outcome r = run(tool({"--user", user, "stream-url", "http://127.0.0.1:9/m/", "dir/a b.mp3"}),
                    {"KPASPNET_PASSWORD=" + pass});
    SKIP_IF_WAITING(r, "stream-url");
    ASSERT_EQ(r.status, 0) << r.err;
    Doc d = json(r.out);
    ASSERT_TRUE(d) << r.out;
    EXPECT_EQ(str_member(yyjson_doc_get_root(d.get()), "url"), "http://127.0.0.1:9/m/dir/a%20b.mp3");
    std::string auth = str_member(yyjson_obj_get(yyjson_doc_get_root(d.get()), "headers"), "Authorization");
    ASSERT_EQ(auth.rfind("Basic ", 0), 0u) << r.out;
    static const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string dec;
    unsigned v = 0;
    int bits = 0;
    for (char ch : auth.substr(6)) {
        if (ch == '=')
            break;
        v = (v << 6) | (unsigned)b64.find(ch);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            dec += (char)((v >> bits) & 0xff);
        }
    }
    EXPECT_EQ(dec, user + ":" + pass);
    // The result channel's document never carries the credential.
    Outcome f = run(tool({"--full", "--user", user, "stream-url", "http://127.0.0.1:9/m/", "a.mp3"}),
                    {"KPASPNET_PASSWORD=" + pass});
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out.find("Basic"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("\"auth_header\":true"), std::string::npos) << f.out;
}

/***  Against real servers  ***/

const std::vector<int> kBig = {100000};

TEST_F(CliServer, ListShowsTheFolder)
{
    KPTEST_SHARED_SERVER(srv, "nginx-default");
    Outcome r = run(tool({"list", srv->url}));
    SKIP_IF_WAITING(r, "list");
    ASSERT_EQ(r.status, 0) << r.err;
    size_t visible = 0;
    for (const kptest::TruthEntry &e : srv->tree->truth.at("/"))
        visible += !e.hidden;
    EXPECT_EQ(items(r.out), visible);
    EXPECT_NE(r.out.find("\"path\":\"/a b.mp3\""), std::string::npos) << r.out;

    Outcome t = run(tool({"--table", "list", srv->url}), {"TZ=UTC"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("file    4.2 KiB  2020-02-02 02:02  a b.mp3\n"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("  nested/\n"), std::string::npos) << t.out;

    Outcome full = run(tool({"--full", "list", srv->url, "nested"}));
    EXPECT_EQ(full.status, 0) << full.err;
    EXPECT_NE(full.out.find("\"op\":\"list\",\"code\":0,\"folder\":\"/nested\""), std::string::npos) << full.out;
}

TEST_F(CliServer, FailuresBecomeExitStatuses)
{
    KPTEST_SHARED_SERVER(srv, "nginx-default");
    Outcome r = run(tool({"list", srv->url, "no-such-folder"}));
    SKIP_IF_WAITING(r, "list");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("HTTP 404"), std::string::npos) << r.err;
    int port = kptest::free_port();
    r = run(tool({"list", "http://127.0.0.1:" + std::to_string(port) + "/"}));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.rfind("kpaspnet: ", 0), std::string::npos);
}

TEST_F(CliServer, PasswordFromEnvironment)
{
    KPTEST_SHARED_SERVER(srv, "nginx-auth");
    Outcome ok = run(tool({"--user", srv->user, "list", srv->url}), {"KPASPNET_PASSWORD=" + srv->pass});
    SKIP_IF_WAITING(ok, "list");
    EXPECT_EQ(ok.status, 0) << ok.err;
    Outcome bad = run(tool({"--user", srv->user, "list", srv->url}), {"KPASPNET_PASSWORD=wrong"});
    EXPECT_EQ(bad.status, 1) << bad.err;
    EXPECT_EQ(bad.err.find("wrong"), std::string::npos) << "the password never shows in a message";
}

TEST_F(CliServer, ValidateStatAndStreamUrl)
{
    KPTEST_SHARED_SERVER(srv, "nginx-default");
    Outcome v = run(tool({"validate", srv->url}));
    if (!waits(v)) {
        ASSERT_EQ(v.status, 0) << v.err;
        Doc d = json(v.out);
        EXPECT_EQ(str_member(yyjson_doc_get_root(d.get()), "RuntimeType"), "ASPNET") << v.out;
        EXPECT_EQ(str_member(yyjson_doc_get_root(d.get()), "ID").size(), 36u) << v.out;
        Outcome kept = run(tool({"--id", "mine", "validate", srv->url}));
        EXPECT_EQ(kept.status, 0);
        EXPECT_EQ(kept.out.find("\"ID\""), std::string::npos) << kept.out;
    }
    Outcome s = run(tool({"stat", srv->url, "a b.mp3"}));
    if (!waits(s)) {
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_NE(s.out.find("\"range\":true,\"size\":4321"), std::string::npos) << s.out;
        EXPECT_EQ(run(tool({"stat", srv->url, "missing.mp3"})).status, 2);
    }
    Outcome u = run(tool({"stream-url", srv->url, "/a b.mp3"}));
    if (!waits(u)) {
        ASSERT_EQ(u.status, 0) << u.err;
        EXPECT_EQ(u.out, "{\"url\":\"" + srv->url + "a%20b.mp3\"}\n");
    }
    if (waits(v) || waits(s) || waits(u))
        GTEST_SKIP() << "waits on the validate, stat or stream-url operation";
}

// The whole listing of 100 000 entries arrives: the tool grows its buffer to what the library names.
TEST_F(CliServer, HundredThousandEntries)
{
    struct Case {
        const char *variant;
        int status;
    } cases[] = {
        {"nginx-default", 0},
        {"apache-list", 0},
        {"apache-pre", 0},
        // Apache's table form spends some 210 bytes a row: 100 000 rows exceed the 16 MiB page limit.
        {"apache-table", 5},
    };
    for (const Case &c : cases) {
        KPTEST_SHARED_SERVER_BIGS(srv, c.variant, kBig);
        Outcome r = run(tool({"list", srv->url, "big100000"}));
        SKIP_IF_WAITING(r, "list");
        EXPECT_EQ(r.status, c.status) << c.variant << ": " << r.err;
        if (c.status == 0) {
            EXPECT_EQ(items(r.out), 100000u) << c.variant;
        } else {
            EXPECT_NE(r.err.find("larger than 16 MiB"), std::string::npos) << c.variant << ": " << r.err;
        }
    }
}

using kptest::count_of;

// Every listing is one request: the first buffer holds the largest answer, and with --full the result
// channel already holds the document.
TEST_F(CliServer, GrowthRequestsCounted)
{
    KPTEST_SHARED_SERVER_BIGS(srv, "nginx-default", kBig);
    const std::string log = srv->run_dir + "/nginx-default/access.log", req = "\"GET /big100000/ HTTP/1.1\"";
    struct Case {
        std::vector<std::string> args;
        size_t requests;
    } cases[] = {
        {{"list", srv->url, "big100000"}, 1},
        {{"--full", "list", srv->url, "big100000"}, 1},
        {{"list", srv->url, "nested"}, 0},
    };
    for (const Case &c : cases) {
        size_t before = count_of(kptest::read_file(log), req);
        Outcome r = run(tool(c.args));
        SKIP_IF_WAITING(r, "list");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_of(kptest::read_file(log), req) - before, c.requests) << c.args[0] << " " << c.args.back();
    }
}

/***  The tool as people use it  ***/

void remove_dir(const std::string &dir)
{
    if (system(("rm -rf '" + dir + "'").c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << dir;
}

// testserver.py in a directory of its own, on the port it writes to a file there; stopped by its pid
// (stop, or when the record goes), and the directory removed with the record.
struct PyServer {
    std::string dir, port; // port: "" when the server did not start
    pid_t pid = -1;

    explicit PyServer(const char *name)
    {
        std::string t = std::string("/tmp/kpcli-") + name + "-XXXXXX";
        if (mkdtemp(&t[0]))
            dir = t;
    }
    ~PyServer()
    {
        stop();
        if (!dir.empty())
            remove_dir(dir);
    }
    // Starts it with the extra arguments; true once its port is known.
    bool start(const std::vector<std::string> &extra = {})
    {
        std::string pf = dir + "/port";
        std::vector<std::string> args = {"/usr/bin/python3", KPTEST_SOURCE_DIR "/tests/servers/testserver.py",
                                         "--port-file", pf};
        args.insert(args.end(), extra.begin(), extra.end());
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid = spawn(args, {}, "/dev/null", devnull, devnull);
        close(devnull);
        for (int i = 0; i < 200 && (port = kptest::read_file(pf)).empty(); i++)
            usleep(25000);
        port = port.empty() ? "" : std::to_string(atoi(port.c_str()));
        return !port.empty();
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

TEST_F(Cli, HelpPerCommandUsageLinesAndSuggestions)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        bool on_stdout;
        const char *text;
    } cases[] = {
        {{"help", "list"}, 0, true, "Usage: kpaspnet [OPTIONS] list URL [FOLDER]\n"},
        {{"list", "--help"}, 0, true, "Usage: kpaspnet [OPTIONS] list URL [FOLDER]\n"},
        {{"get", "-h"}, 0, true, "kpaspnet [OPTIONS] get -R URL FOLDER [DIR]"},
        {{"help"}, 0, true, "Usage: kpaspnet [OPTIONS] COMMAND ARGS..."},
        {{"help", "size"}, 0, true, "Usage: kpaspnet [OPTIONS] du URL [FOLDER]"},
        {{"help", "nope"}, 64, false, "unknown command: nope"},
        {{"lsit", "http://h/"}, 64, false, "Did you mean 'list'?"},
        {{"sream-url"}, 64, false, "Did you mean 'stream-url'?"},
        {{"tree"}, 64, false, "wrong number of arguments for tree\nUsage: kpaspnet [OPTIONS] tree URL [FOLDER]\n"},
        {{"get", "http://h/"}, 64, false, "Usage: kpaspnet [OPTIONS] get URL PATH [-o FILE]"},
        {{"list", "http://h/", "a/../b"}, 64, false, "may not hold \".\" or \"..\" segments"},
        {{"--format", "xml", "list", "http://h/"}, 64, false, "--format takes json, ndjson, csv or table"},
        {{"--jobs", "0", "list", "http://h/"}, 64, false, "--jobs takes a number from 1 to 32"},
        {{"-R", "stat", "http://h/", "a"}, 64, false, "-R applies to list and get"},
        {{"--cacert", "/nonexistent.pem", "list", "http://h/"}, 66, false, "cannot read the --cacert file"},
    };
    for (const Case &c : cases) {
        Outcome r = run(tool(c.args));
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.err;
        EXPECT_NE((c.on_stdout ? r.out : r.err).find(c.text), std::string::npos) << c.args[0] << "\n" << r.out << r.err;
    }
    // The man page comes from the same source as --help.
    std::string man = kptest::read_file(std::string(KPTEST_BINARY_DIR) + "/tools/kpaspnet.1");
    EXPECT_EQ(man.rfind(".TH KPASPNET 1", 0), 0u);
    EXPECT_NE(man.find("\\-\\-max\\-depth"), std::string::npos);
}

// The bash completion written at build time completes commands (aliases too), options and their
// choices from the same list as the help.
TEST_F(Cli, BashCompletionOffersCommandsOptionsAndChoices)
{
    const std::string script = std::string(KPTEST_BINARY_DIR) + "/tools/kpaspnet.bash";
    struct Case {
        const char *words; // the command line up to the cursor, the word under it last
        const char *offered;
    } cases[] = {
        {"kpaspnet s", "size stat stream-url"},
        {"kpaspnet -R l", "list"},
        {"kpaspnet --ti", "--timeout --time-style"},
        {"kpaspnet --format ", "json ndjson csv table"},
        {"kpaspnet --date-order ", "dmy mdy"},
        {"kpaspnet help d", "du"},
        {"kpaspnet list --rec", "--recursive"},
        // an option's value is not the command: commands are still offered after it
        {"kpaspnet --format table l", "list"},
        {"kpaspnet -j 4 --user ann s", "size stat stream-url"},
        // the fields before the last comma stay in the word
        {"kpaspnet --fields name,s", "name,size"},
        {"kpaspnet --fields path,type,m", "path,type,mtime"},
    };
    for (const Case &c : cases) {
        std::string line = c.words;
        Outcome r = run({"/bin/bash", "-c",
                         "source \"$0\" && COMP_WORDS=($1) && COMP_CWORD=${#COMP_WORDS[@]} && "
                         "[[ $1 == *' ' ]] && COMP_WORDS+=('') || COMP_CWORD=$((COMP_CWORD - 1)); "
                         "_kpaspnet && echo \"${COMPREPLY[*]}\"",
                         script, line});
        EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
        EXPECT_EQ(r.out, std::string(c.offered) + "\n") << line;
    }
}

// The tool's own formats over one saved page: unknown values are "-" in tables, null in JSON and empty
// in CSV; filters, order and fields; the summary does not count unknown sizes as 0 B.
TEST_F(Cli, OwnFormatsFiltersAndOrder)
{
    std::string page = write_temp("<html><head><title>Index of /m/</title></head><body><h1>Index of /m/</h1>"
                                  "<hr><pre><a href=\"../\">../</a>\r\n"
                                  "<a href=\"sub/\">sub/</a>                15-Jan-2024 10:30       -\r\n"
                                  "<a href=\"b.mp3\">b.mp3</a>              16-Jan-2024 10:30     300\r\n"
                                  "<a href=\"a%2Cc.txt\">a,c.txt</a>        14-Jan-2024 10:30     100\r\n"
                                  "<a href=\"c.mp3\">c.mp3</a>              17-Jan-2024 10:30       -\r\n"
                                  "</pre><hr></body></html>");
    const std::string url = "http://127.0.0.1:9/m/";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--format", "csv", "--fields", "name,type,size", "--sort", "size"},
         "name,type,size\nsub,dir,\nc.mp3,file,\n\"a,c.txt\",file,100\nb.mp3,file,300\n"},
        {{"--format", "ndjson", "--fields", "name,size,mtime", "--include", "*.mp3"},
         "{\"name\":\"b.mp3\",\"size\":300,\"mtime\":\"2024-01-16T10:30:00Z\"}\n"
         "{\"name\":\"c.mp3\",\"size\":null,\"mtime\":\"2024-01-17T10:30:00Z\"}\n"},
        {{"--format", "csv", "--fields", "name", "--sort", "time", "--reverse", "--dirs-first"},
         "name\nsub\nc.mp3\nb.mp3\n\"a,c.txt\"\n"},
        {{"--format", "csv", "--fields", "name", "--exclude", "*.mp3"}, "name\nsub\n\"a,c.txt\"\n"},
        {{"--format", "json", "--fields", "name", "--exclude", "[bcs]*"},
         "{\"items\":[{\"name\":\"a,c.txt\"}],\"rejected\":0}\n"},
        {{"--table", "--utc", "--bytes", "--exclude", "sub"},
         "TYPE       SIZE  MODIFIED          NAME\n"
         "file        300  2024-01-16 10:30  b.mp3\n"
         "file        100  2024-01-14 10:30  a,c.txt\n"
         "file          -  2024-01-17 10:30  c.mp3\n"
         "0 folders, 3 files, 400 B in files (1 size unknown)\n"},
        {{"--format", "csv", "--fields", "mtime", "--time-style", "full", "--utc", "--include", "b*"},
         "mtime\n2024-01-16 10:30:00.000 +0000\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"parse", page, url});
        Outcome r = run(tool(args), {"TZ=Asia/Kolkata"});
        EXPECT_EQ(r.status, 0) << c.args[1] << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[1];
    }
    unlink(page.c_str());
}

// Names the library could not list are reported on standard error (once) and in the tool's JSON.
TEST_F(Cli, RejectedNamesAreReported)
{
    std::string page = write_temp("<html><head><title>Index of /m/</title></head><body><h1>Index of /m/</h1><hr><pre>"
                                  "<a href=\"../\">../</a>\r\n"
                                  "<a href=\"a%01b.mp3\">a</a>   15-Jan-2024 10:30   5\r\n"
                                  "<a href=\"ok.mp3\">ok.mp3</a>   15-Jan-2024 10:30   5\r\n</pre></body></html>");
    const std::string note = "kpaspnet: 1 entry could not be listed: names with control characters\n";
    Outcome plain = run(tool({"parse", page, "http://127.0.0.1/m/"}));
    Outcome own = run(tool({"--format", "json", "--fields", "name", "parse", page, "http://127.0.0.1/m/"}));
    Outcome quiet = run(tool({"-q", "--table", "parse", page, "http://127.0.0.1/m/"}));
    unlink(page.c_str());
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, note);
    EXPECT_EQ(own.err, note);
    EXPECT_EQ(own.out, "{\"items\":[{\"name\":\"ok.mp3\"}],\"rejected\":1}\n");
    EXPECT_EQ(quiet.err, "");
    // A script's folders opened by query are named for what they are.
    page = write_temp("<ul><li><a href=\"?dir=a\">a</a></li><li><a href=\"?dir=b\">b</a></li>"
                      "<li><a href=\"f.mp3\">f.mp3</a></li></ul>");
    Outcome script = run(tool({"parse", page, "http://127.0.0.1/m/"}));
    unlink(page.c_str());
    EXPECT_EQ(script.status, 0);
    EXPECT_EQ(script.err, "kpaspnet: 2 entries could not be listed: 2 folders a script opens by query (?dir=)\n");
}

// https with a private CA: --cacert trusts it, without it the server is refused, --insecure skips the
// check and says so.
TEST_F(CliServer, PrivateCaThroughCacertAndInsecureMarked)
{
    PyServer srv("tls");
    ASSERT_FALSE(srv.dir.empty());
    const std::string certs = srv.dir + "/certs";
    ASSERT_EQ(system((KPTEST_SOURCE_DIR "/tests/servers/mkcerts.sh '" + certs + "' >/dev/null").c_str()), 0);
    srv.start({"--tls", certs + "/server.pem", certs + "/server.key"});
    std::string url = "https://127.0.0.1:" + srv.port + "/busy/0/";
    Outcome trusted =
        run(tool({"--cacert", certs + "/ca.pem", "-R", "--format", "csv", "--fields", "path", "list", url}));
    Outcome other = run(tool({"--cacert", certs + "/other-ca.pem", "list", url}));
    // The environment as curl's tool reads it (an empty value counts as unset).
    Outcome env_file =
        run(tool({"list", url}), {"CURL_CA_BUNDLE=", "SSL_CERT_DIR=", "SSL_CERT_FILE=" + certs + "/ca.pem"});
    Outcome env_bundle =
        run(tool({"list", url}), {"CURL_CA_BUNDLE=" + certs + "/ca.pem", "SSL_CERT_FILE=" + certs + "/other-ca.pem"});
    Outcome env_wrong =
        run(tool({"list", url}), {"CURL_CA_BUNDLE=", "SSL_CERT_DIR=", "SSL_CERT_FILE=" + certs + "/other-ca.pem"});
    Outcome insecure = run(tool({"--insecure", "--format", "csv", "--fields", "name", "list", url}));
    srv.stop();
    if (srv.port.empty())
        GTEST_SKIP() << "testserver.py did not start";
    EXPECT_EQ(trusted.status, 0) << trusted.err;
    EXPECT_EQ(trusted.out, "path\n/a\n/a/one.bin\n/a/two.bin\n/b\n/b/one.bin\n/b/two.bin\n/top.txt\n");
    EXPECT_EQ(other.status, 4) << other.err;
    EXPECT_EQ(env_file.status, 0) << env_file.err;
    EXPECT_EQ(env_bundle.status, 0) << "CURL_CA_BUNDLE comes first\n" << env_bundle.err;
    EXPECT_EQ(env_wrong.status, 4) << env_wrong.err;
    EXPECT_EQ(insecure.status, 0) << insecure.err;
    EXPECT_EQ(insecure.out, "name\na\nb\ntop.txt\n");
    EXPECT_NE(insecure.err.find("WARNING: --insecure: server certificates are NOT verified"), std::string::npos);
}

// Every path of a folder key and its entries, as "path<TAB>type<TAB>size" lines, sorted.
std::vector<std::string> truth_lines(const kptest::Tree &t, bool sizes)
{
    std::vector<std::string> v;
    for (const auto &[key, entries] : t.truth)
        for (const kptest::TruthEntry &e : entries) {
            bool hidden_below = e.hidden || key.find("/.") != std::string::npos;
            if (!hidden_below)
                v.push_back(key + e.name + "\t" + (e.is_dir ? "dir" : "file") + "\t" +
                            (e.is_dir || !sizes ? "" : std::to_string(e.size)));
        }
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> ndjson_lines(const std::string &out, bool sizes)
{
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        Doc d = json(line);
        yyjson_val *o = yyjson_doc_get_root(d.get()), *sz = yyjson_obj_get(o, "size");
        v.push_back(str_member(o, "path") + "\t" + str_member(o, "type") + "\t" +
                    (yyjson_is_int(sz) && sizes ? std::to_string(yyjson_get_sint(sz)) : ""));
    }
    std::sort(v.begin(), v.end());
    return v;
}

// The whole tricky-name tree, crawled on several threads, is the tree on disk; tree and du agree.
TEST_F(CliServer, RecursiveListingIsTheWholeTree)
{
    struct Case {
        const char *variant;
        bool sizes; // exact sizes in the listing
    } cases[] = {{"nginx-default", true}, {"apache-list", false}};
    for (const Case &c : cases) {
        KPTEST_SHARED_SERVER(srv, c.variant);
        Outcome r =
            run(tool({"-R", "--jobs", "8", "--format", "ndjson", "--fields", "path,type,size", "list", srv->url}));
        ASSERT_EQ(r.status, 0) << c.variant << r.err;
        EXPECT_EQ(r.err, "") << "no progress on a pipe";
        std::vector<std::string> want = truth_lines(*srv->tree, c.sizes), got = ndjson_lines(r.out, c.sizes);
        if (std::string(c.variant).rfind("apache", 0) == 0) // Apache hides these names (IndexIgnore)
            std::erase_if(want, [](const std::string &l) {
                std::string name = l.substr(0, l.find('\t'));
                name = name.substr(name.rfind('/') + 1);
                return name.ends_with("~") || name.ends_with("#") || name == "RCS" || name == "CVS" ||
                       name.ends_with(",v") || name.ends_with(",t");
            });
        std::vector<std::string> missing, extra;
        std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
        std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
        for (const std::string &m : missing)
            ADD_FAILURE() << c.variant << " does not list " << m;
        for (const std::string &x : extra)
            ADD_FAILURE() << c.variant << " lists what is not there: " << x;

        size_t files = 0, dirs = 0;
        for (const std::string &l : want)
            (l.find("\tdir\t") != std::string::npos ? dirs : files)++;
        Outcome du = run(tool({"--format", "json", "du", srv->url}));
        EXPECT_EQ(du.status, 0) << du.err;
        EXPECT_NE(du.out.find("{\"files\":" + std::to_string(files) + ",\"folders\":" + std::to_string(dirs)),
                  std::string::npos)
            << c.variant << du.out;
        Outcome table = run(tool({"--table", "list", srv->url, "tricky"}));
        EXPECT_NE(table.out.find("  ' leading space.txt'\n"), std::string::npos) << "spaces at a name's ends show";
        Outcome t = run(tool({"--max-depth", "0", "tree", srv->url, "nested"}));
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.out.rfind("nested\n", 0), 0u) << t.out;
    }
}

std::string file_bytes(const std::string &p) { return kptest::read_file(p); }

// Downloads are the file's bytes, never left half written, resumed with a Range request, and never
// over an existing file without --force; get -R keeps the folder structure. A file size limit makes a
// failed write (exit 74), not a death by SIGXFSZ, and leaves a part that --continue resumes.
TEST_F(CliServer, DownloadsAreByteIdenticalAndResume)
{
    KPTEST_SHARED_SERVER(srv, "nginx-default");
    char d[] = "/tmp/kpcli-get-XXXXXX";
    ASSERT_TRUE(mkdtemp(d));
    const std::string dir = d, out = dir + "/five.mp3", want = file_bytes(srv->tree->root + "/sparse5mb.mp3");
    Outcome g = run(tool({"get", srv->url, "sparse5mb.mp3", "-o", out}));
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_TRUE(file_bytes(out) == want);
    EXPECT_EQ(access((out + ".part").c_str(), F_OK), -1);

    Outcome again = run(tool({"get", srv->url, "sparse5mb.mp3", "-o", out}));
    EXPECT_EQ(again.status, 73);
    EXPECT_NE(again.err.find("exists; --force replaces it"), std::string::npos) << again.err;

    // An interrupted download: a file size limit stops it after `limit` bytes, then --continue.
    auto cut = [&](const std::string &url, const std::string &dest, long limit) {
        Outcome r = run(tool({"get", url, "sparse5mb.mp3", "-o", dest}), {}, "/dev/null", limit);
        EXPECT_EQ(r.status, 74) << r.err;
        EXPECT_NE(r.err.find("cannot write " + dest + ".part: File too large; --continue resumes it"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(file_bytes(dest + ".part") == want.substr(0, (size_t)limit));
    };
    unlink(out.c_str());
    cut(srv->url, out, 1000);
    const std::string log = srv->run_dir + "/nginx-default/access.log";
    size_t ranged = count_of(kptest::read_file(log), " 206 ");
    Outcome cont = run(tool({"--continue", "get", srv->url, "sparse5mb.mp3", "-o", out}));
    ASSERT_EQ(cont.status, 0) << cont.err;
    EXPECT_TRUE(file_bytes(out) == want);
    EXPECT_EQ(count_of(kptest::read_file(log), " 206 "), ranged + 1) << "the resume was a range request";
    EXPECT_EQ(access((out + ".part.meta").c_str(), F_OK), -1) << "the part's record goes with it";

    // A part that already holds the whole file: its last byte is asked for again, and the part is the file.
    unlink(out.c_str());
    cut(srv->url, out, 1000);
    {
        std::ofstream part(out + ".part", std::ios::binary);
        part << want;
    }
    Outcome whole = run(tool({"--continue", "get", srv->url, "sparse5mb.mp3", "-o", out}));
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_TRUE(file_bytes(out) == want);
    // A part longer than the file it was started for is not taken for it: the file comes again.
    unlink(out.c_str());
    cut(srv->url, out, 1000);
    {
        std::ofstream part(out + ".part", std::ios::binary);
        part << want << "extra";
    }
    Outcome longer = run(tool({"--continue", "get", srv->url, "sparse5mb.mp3", "-o", out}));
    EXPECT_EQ(longer.status, 0) << longer.err;
    EXPECT_TRUE(file_bytes(out) == want);
    // --force replaces; standard output takes the bytes as they come.
    Outcome forced = run(tool({"--force", "get", srv->url, "one.bin", "-o", dir + "/two.bin"}));
    EXPECT_EQ(forced.status, 0) << forced.err;
    Outcome again2 = run(tool({"--force", "get", srv->url, "a b.mp3", "-o", dir + "/two.bin"}));
    EXPECT_EQ(again2.status, 0) << again2.err;
    EXPECT_TRUE(file_bytes(dir + "/two.bin") == file_bytes(srv->tree->root + "/a b.mp3"));
    Outcome piped = run(tool({"get", srv->url, "a b.mp3", "-o", "-"}));
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(piped.out == file_bytes(srv->tree->root + "/a b.mp3"));

    Outcome missing = run(tool({"get", srv->url, "no-such.bin", "-o", dir + "/x"}));
    EXPECT_EQ(missing.status, 2) << missing.err;
    EXPECT_EQ(access((dir + "/x").c_str(), F_OK), -1);

    // Apache serves the same bytes, and resumes too.
    KPTEST_SHARED_SERVER(apache, "apache-list");
    cut(apache->url, dir + "/ap.mp3", 4096);
    Outcome ap = run(tool({"--continue", "get", apache->url, "sparse5mb.mp3", "-o", dir + "/ap.mp3"}));
    ASSERT_EQ(ap.status, 0) << ap.err;
    EXPECT_TRUE(file_bytes(dir + "/ap.mp3") == want);

    Outcome tree = run(tool({"-R", "get", srv->url, "tricky", dir + "/t"}));
    ASSERT_EQ(tree.status, 0) << tree.err;
    size_t n = 0;
    for (const auto &[key, entries] : srv->tree->truth) {
        if (key.rfind("/tricky/", 0) != 0 || key.find("/.") != std::string::npos)
            continue;
        for (const kptest::TruthEntry &e : entries)
            if (!e.is_dir && !e.hidden) {
                std::string rel = key.substr(8) + e.name;
                EXPECT_TRUE(file_bytes(dir + "/t/" + rel) == file_bytes(srv->tree->root + "/tricky/" + rel))
                    << rel << "\n"
                    << tree.err;
                n++;
            }
    }
    EXPECT_GT(n, 10u);
    remove_dir(dir);
}

// A server that answers 429 slows the crawl down; the listing still completes, with one line about it.
TEST_F(CliServer, BusyServerSlowsTheCrawlDown)
{
    PyServer srv("busy");
    ASSERT_FALSE(srv.dir.empty());
    if (!srv.start())
        GTEST_SKIP() << "testserver.py did not start";
    std::string url = "http://127.0.0.1:" + srv.port + "/busy/2/";
    Outcome r = run(tool({"-R", "--format", "csv", "--fields", "path", "list", url}));
    srv.stop();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "path\n/a\n/a/one.bin\n/a/two.bin\n/b\n/b/one.bin\n/b/two.bin\n/top.txt\n");
    EXPECT_EQ(r.err, "kpaspnet: the server is busy (HTTP 429 at /): slowing down\n");
}

// A download redirected to a target with a userinfo (testserver.py's /uiredir, to a path that asks for
// credentials) does not answer the challenge with the credentials the server chose.
TEST_F(CliServer, DownloadSendsNoCredentialsFromALocation)
{
    PyServer srv("uiredir");
    ASSERT_FALSE(srv.dir.empty());
    if (!srv.start())
        GTEST_SKIP() << "testserver.py did not start";
    const std::string &p = srv.port;
    Outcome r = run(tool({"get", "http://127.0.0.1:" + p + "/uiredir/" + p + "/", "auth", "-o", "-"}));
    srv.stop();
    EXPECT_EQ(r.out.find("Authorization"), std::string::npos) << r.out;
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("401"), std::string::npos) << r.err;
}

// --continue goes on only with the file its part was started for. testserver.py cuts the first download
// of each file after 300 bytes; then it serves the file unchanged, without ranges, or changed (with an
// ETag, with a date alone, ignoring If-Range, without any validator).
TEST_F(CliServer, ResumeContinuesOnlyTheSameFile)
{
    PyServer srv("versions");
    ASSERT_FALSE(srv.dir.empty());
    if (!srv.start())
        GTEST_SKIP() << "testserver.py did not start";
    struct Case {
        const char *mode;
        char version;        // the version the download must end as, whole
        const char *answers; // the statuses the server sent, the cut first download's included
    } cases[] = {
        {"stable", '0', "200 206"},
        {"norange", '0', "200 200"},
        {"changes", '1', "200 200"},
        {"changes-lm", '1', "200 200"},
        {"changes-noifrange", '2', "200 206 200"}, // the 206 names another ETag: asked again, whole
        {"changes-none", '1', "200 200"},
    };
    // Versions differ everywhere but at bytes 290-309, so the byte a resume asks for again matches.
    auto version = [](char v) { return std::string(290, v) + std::string(20, '=') + std::string(390, v); };
    for (const Case &c : cases) {
        const std::string base = "http://127.0.0.1:" + srv.port, url = base + "/versions/" + c.mode + "/",
                          out = srv.dir + "/" + c.mode;
        Outcome first = run(tool({"get", url, "f", "-o", out}));
        EXPECT_EQ(first.status, 4) << c.mode << ": " << first.err;
        if (strcmp(c.mode, "changes-none") == 0) {
            // nothing names the file those bytes came from: the part is not kept, and one without a
            // record (as an earlier run may leave) is not continued either
            EXPECT_EQ(access((out + ".part").c_str(), F_OK), -1) << first.err;
            std::ofstream part(out + ".part", std::ios::binary);
            part << version('0').substr(0, 300);
        }
        EXPECT_EQ(file_bytes(out + ".part"), version('0').substr(0, 300)) << c.mode;
        Outcome cont = run(tool({"--continue", "get", url, "f", "-o", out}));
        EXPECT_EQ(cont.status, 0) << c.mode << ": " << cont.err;
        EXPECT_EQ(file_bytes(out), version(c.version)) << c.mode << ": " << cont.err;
        EXPECT_EQ(run(tool({"get", base + "/answers/" + c.mode + "/", "f", "-o", "-"})).out, c.answers) << c.mode;
        EXPECT_EQ(access((out + ".part").c_str(), F_OK), -1) << c.mode;
        EXPECT_EQ(access((out + ".part.meta").c_str(), F_OK), -1) << c.mode;
    } // A 206 to a request for the whole file, with only its first byte, is not taken for the file.
    Outcome part = run(tool({"get", "http://127.0.0.1:" + srv.port + "/range/", "206nocr", "-o", srv.dir + "/p"}));
    EXPECT_EQ(part.status, 5) << part.err;
    EXPECT_NE(part.err.find("HTTP 206 with only a part of the file"), std::string::npos) << part.err;
    EXPECT_EQ(access((srv.dir + "/p").c_str(), F_OK), -1);
    EXPECT_EQ(access((srv.dir + "/p.part").c_str(), F_OK), -1);
}

// get -R onto a full disk (a 64 KiB tmpfs in a mount namespace of its own) fails as a write and leaves
// no empty .part file: only a part that holds bytes, with the record to resume them, stays.
TEST_F(CliServer, FullDiskLeavesNoEmptyParts)
{
    KPTEST_SHARED_SERVER(srv, "nginx-default");
    char d[] = "/tmp/kpcli-full-XXXXXX";
    ASSERT_TRUE(mkdtemp(d));
    // what is left is listed inside the namespace: the tmpfs ends with it
    const char *script = "mount -t tmpfs -o size=64k kptest \"$0\" || exit 99; \"$1\" -q -R get \"$2\" sizes "
                         "\"$0/t\"; echo \"exit $?\"; cd \"$0/t\" && find . -name '*.part*' -printf '%s %p\\n' | sort";
    Outcome r = run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, d, kTool, srv->url});
    rmdir(d);
    if (r.out.rfind("exit ", 0) != 0)
        GTEST_SKIP() << "no tmpfs in a private mount namespace here: " << r.err;
    EXPECT_EQ(r.out.substr(0, 8), "exit 74\n") << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    std::istringstream left(r.out.substr(8));
    for (std::string line; std::getline(left, line);) {
        EXPECT_NE(line.rfind("0 ", 0), 0u) << "an empty part is left: " << line << "\n" << r.out;
        if (line.size() > 5 && line.compare(line.size() - 5, 5, ".part") == 0) {
            EXPECT_NE(r.out.find(line.substr(line.find(' ')) + ".meta"), std::string::npos) << r.out;
        }
    }
}

// On a terminal a crawl shows its progress on standard error (and clears the line at the end).
TEST_F(CliServer, ProgressOnATerminal)
{
    KPTEST_SHARED_SERVER(srv, "nginx-default");
    kptest::Terminal t;
    ASSERT_TRUE(kptest::start_on_terminal(tool({"-R", "--format", "csv", "--fields", "name", "list", srv->url}), &t));
    t.read_until("");
    int st = t.wait();
    const std::string &seen = t.seen;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << seen;
    EXPECT_NE(seen.find(" folders/s"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\033[K"), std::string::npos) << seen;
}

// Messages that say what to do: credentials missing or refused, a file named as a folder, a deadline.
TEST_F(CliServer, MessagesSayWhatToDo)
{
    KPTEST_SHARED_SERVER(srv, "nginx-auth");
    Outcome none = run(tool({"list", srv->url}));
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("give them with --user NAME"), std::string::npos) << none.err;
    Outcome bad = run(tool({"--user", srv->user, "list", srv->url}), {"KPASPNET_PASSWORD=wrong"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("the server refused these credentials"), std::string::npos) << bad.err;

    KPTEST_SHARED_SERVER(plain, "nginx-default");
    Outcome file = run(tool({"list", plain->url, "a b.mp3"}));
    EXPECT_EQ(file.status, 2);
    EXPECT_NE(file.err.find("a b.mp3 is a file, not a folder"), std::string::npos) << file.err;
    Outcome url = run(tool({"list", plain->url + "a%20b.mp3"}));
    EXPECT_EQ(url.status, 2);
    EXPECT_NE(url.err.find("the URL names a file, not a folder"), std::string::npos) << url.err;
    Outcome insecure = run(tool({"--insecure", "list", plain->url, "nested"}));
    EXPECT_EQ(insecure.status, 0);
    EXPECT_NE(insecure.err.find("WARNING: --insecure"), std::string::npos) << insecure.err;

    // A server that accepts and never answers: --timeout ends the whole command.
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    ASSERT_EQ(bind(ls, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(ls, 8), 0);
    ASSERT_EQ(getsockname(ls, (sockaddr *)&a, &alen), 0);
    Outcome slow =
        run(tool({"--timeout", "0.5", "-R", "list", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"}));
    close(ls);
    EXPECT_EQ(slow.status, 4);
    EXPECT_NE(slow.err.find("the --timeout ran out"), std::string::npos) << slow.err;
}

/***  The example host  ***/

TEST_F(ExampleHost, ListsThroughItsOwnTransport)
{
    KPTEST_SHARED_SERVER_BIGS(srv, "nginx-default", kBig);
    size_t visible = 0;
    for (const kptest::TruthEntry &e : srv->tree->truth.at("/"))
        visible += !e.hidden;
    struct Case {
        const char *folder;
        size_t items;
        const char *calls;
    } cases[] = {
        // One request, through the host's extension table rather than its v1 one.
        {"", visible, "0 v1 calls, 1 korvalin_http calls"},
        // The first buffer (1 MiB) is too small: -9 names the size, the second call fits.
        {"big100000", 100000, "0 v1 calls, 2 korvalin_http calls"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {KPTEST_HOST, KPTEST_SO, srv->url};
        if (*c.folder)
            args.push_back(c.folder);
        Outcome r = run(args);
        if (r.status == 1 && r.err.find("is not available in this build") != std::string::npos)
            GTEST_SKIP() << "waits on the list operation";
        ASSERT_EQ(r.status, 0) << c.folder << ": " << r.err;
        EXPECT_EQ(items(r.out), c.items) << c.folder << ": " << r.out.substr(0, 300);
        EXPECT_NE(r.err.find(c.calls), std::string::npos) << c.folder << ": " << r.err;
    }
}

// The library hands the settings' credentials to the host's extension table, which sends them.
TEST_F(ExampleHost, SendsTheCredentialsItIsGiven)
{
    KPTEST_SHARED_SERVER(srv, "nginx-auth");
    std::string with = "http://" + srv->user + ":" + srv->pass + "@" + srv->url.substr(7);
    Outcome ok = run({KPTEST_HOST, KPTEST_SO, with});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_GT(items(ok.out), 0u) << ok.out;
    Outcome none = run({KPTEST_HOST, KPTEST_SO, srv->url});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("list failed (-1)"), std::string::npos) << none.err;
}

// A host may unload the library while threads that read the result channel live on: their per-thread
// copies are released when they end, by code that must still be mapped then.
TEST(Host, UnloadWhileAThreadHoldsItsResultCopy)
{
    void *lib = dlopen(KPTEST_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto last_error = (const char *(*)(void))dlsym(lib, "kpaspnet_last_error");
    auto result_json = (const char *(*)(void))dlsym(lib, "kpaspnet_result_json");
    ASSERT_TRUE(last_error && result_json);
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;
    std::thread t([&] {
        last_error();
        result_json();
        std::unique_lock<std::mutex> lk(m);
        stage = 1;
        cv.notify_all();
        cv.wait(lk, [&] { return stage == 2; });
    });
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return stage == 1; });
    }
    EXPECT_EQ(dlclose(lib), 0);
    {
        std::lock_guard<std::mutex> lk(m);
        stage = 2;
    }
    cv.notify_all();
    t.join(); // crashed here while the library could be unmapped
}

/***  Command-line conventions  ***/

// getopt_long's conventions: bundled short options, unique abbreviations, --name=VALUE; a mistyped or
// ambiguous option is named with what it may have meant. Arguments sent to the server must be UTF-8.
TEST_F(Cli, OptionsBundleAbbreviateAndSuggest)
{
    const std::string page = kRootPage, url = kRootUrl;
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *text; // the start of stdout when 0, else a part of stderr
    } cases[] = {
        {{"-qr", "--format=csv", "--fields", "name", "parse", page, url}, 0, "name\nsparse5mb.mp3\n"},
        {{"--forma", "csv", "--fie=name", "parse", page, url}, 0, "name\nbig100000\n"},
        {{"--fromat", "csv", "parse", page, url}, 64, "unknown option: --fromat\nDid you mean '--format'?\n"},
        {{"--f", "parse", page, url}, 64, "ambiguous option: --f could be --format, --fields, --full, --force\n"},
        {{"--force=yes", "get", "http://h/", "a"}, 64, "option takes no value: --force=yes\n"},
        {{"-Rx", "list", "http://h/"}, 64, "unknown option: -x\n"},
        {{"list", "http://h/", "-j"}, 64, "option needs a value: -j\nUsage: kpaspnet [OPTIONS] list URL [FOLDER]\n"},
        {{"list", "http://h/", "a\xff"}, 64, "kpaspnet: FOLDER must be valid UTF-8 text\n"},
        {{"-R", "get", "http://h/", "\xed\xa0\x80", "d"}, 64, "kpaspnet: FOLDER must be valid UTF-8 text\n"},
        {{"stat", "http://h/", "\xc0\xaf"}, 64, "kpaspnet: PATH must be valid UTF-8 text\n"},
        {{"--help"}, 0, "Usage: kpaspnet [OPTIONS] COMMAND ARGS..."},
    };
    for (const Case &c : cases) {
        Outcome r = run(tool(c.args));
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.err;
        if (c.status == 0)
            EXPECT_EQ(r.out.rfind(c.text, 0), 0u) << c.args[0] << "\n" << r.out;
        else
            EXPECT_NE(r.err.find(c.text), std::string::npos) << c.args[0] << "\n" << r.err;
    }
    // The help and the man page name the proxy variables libcurl reads.
    Outcome help = run(tool({"--help"}));
    EXPECT_NE(help.out.find("https_proxy"), std::string::npos);
    EXPECT_NE(kptest::read_file(std::string(KPTEST_BINARY_DIR) + "/tools/kpaspnet.1").find("no_proxy"),
              std::string::npos);
}

// --include/--exclude: a glob with "/" matches the path below FOLDER ("*" within one folder), one that
// begins with "/" the path below URL, --ignore-case folds case (non-ASCII letters too).
TEST_F(CliServer, GlobsMatchPathsAndIgnoreCase)
{
    PyServer srv("globs");
    ASSERT_FALSE(srv.dir.empty());
    if (!srv.start())
        GTEST_SKIP() << "testserver.py did not start";
    const std::string url = "http://127.0.0.1:" + srv.port + "/busy/0/";
    struct Case {
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {{"--include", "a/*"}, "/a/one.bin\n/a/two.bin\n"},
        {{"--include", "*.BIN"}, ""},
        {{"--ignore-case", "--include", "A/ONE.*"}, "/a/one.bin\n"},
        {{"--exclude", "*/two.bin"}, "/a\n/a/one.bin\n/b\n/b/one.bin\n/top.txt\n"},
        {{"--include", "*"}, "/a/one.bin\n/a/two.bin\n/b/one.bin\n/b/two.bin\n/top.txt\n"},
        {{"--include", "/*"}, "/top.txt\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-R", "--format", "csv", "--fields", "path"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"list", url});
        Outcome r = run(tool(args));
        EXPECT_EQ(r.status, 0) << c.args.back() << "\n" << r.err;
        EXPECT_EQ(r.out, std::string("path\n") + c.out) << c.args.back();
    }
    // Below a FOLDER the path glob starts there; a leading "/" still starts at URL.
    Outcome below = run(tool({"-R", "--format", "csv", "--fields", "path", "--include", "*.bin", "--exclude",
                              "/b/two.bin", "list", url, "b"}));
    Outcome anchored = run(tool({"-R", "--format", "csv", "--fields", "path", "--include", "one.*", "list", url, "b"}));
    srv.stop();
    EXPECT_EQ(below.out, "path\n/b/one.bin\n") << below.err;
    EXPECT_EQ(anchored.out, "path\n/b/one.bin\n") << anchored.err;

    std::string page = write_temp("<html><head><title>Index of /m/</title></head><body><h1>Index of /m/</h1>"
                                  "<hr><pre><a href=\"../\">../</a>\r\n"
                                  "<a href=\"B%C3%96RK.FLAC\">B\xc3\x96RK.FLAC</a>  16-Jan-2024 10:30  300\r\n"
                                  "<a href=\"x.mp3\">x.mp3</a>                     16-Jan-2024 10:30  300\r\n"
                                  "</pre><hr></body></html>");
    Outcome folded = run(tool({"--ignore-case", "--include", "b\xc3\xb6rk.flac", "--format", "csv", "--fields", "name",
                               "parse", page, "http://127.0.0.1/m/"}));
    Outcome one_char =
        run(tool({"--include", "B?RK.*", "--format", "csv", "--fields", "name", "parse", page, "http://127.0.0.1/m/"}),
            {"LC_ALL=C"});
    unlink(page.c_str());
    EXPECT_EQ(folded.out, "name\nB\xc3\x96RK.FLAC\n") << folded.err;
    EXPECT_EQ(one_char.out, "name\nB\xc3\x96RK.FLAC\n") << "\"?\" is one character, whatever the locale";
}

// -v shows each request and answer on standard error with the credentials redacted; -vv adds libcurl's
// notes and timings; without -v nothing of it.
TEST_F(CliServer, VerboseTraceRedactsCredentials)
{
    PyServer srv("verbose");
    ASSERT_FALSE(srv.dir.empty());
    if (!srv.start())
        GTEST_SKIP() << "testserver.py did not start";
    const std::string base = "http://127.0.0.1:" + srv.port + "/";
    const std::vector<std::string> env = {"KPASPNET_PASSWORD=s3cr3t-pw"};
    Outcome get = run(tool({"-v", "--user", "ann", "get", base, "auth", "-o", "-"}), env);
    Outcome list = run(tool({"-vv", "list", base + "dir/"}));
    Outcome plain = run(tool({"--user", "ann", "get", base, "auth", "-o", "-"}), env);
    // user information in any URL the trace quotes (a Location, libcurl's note of the next request)
    Outcome redirected = run(tool({"-vv", "get", base, "uiredir/" + srv.port + "/auth", "-o", "-"}));
    srv.stop();
    EXPECT_NE(redirected.err.find("< Location: http://[redacted]@127.0.0.1:"), std::string::npos) << redirected.err;
    EXPECT_EQ(redirected.err.find("evil:pw"), std::string::npos) << redirected.err;
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_NE(get.err.find("> GET /auth HTTP/1.1\n"), std::string::npos) << get.err;
    EXPECT_NE(get.err.find("> Authorization: Basic [redacted]\n"), std::string::npos) << get.err;
    EXPECT_NE(get.err.find("< HTTP/1.1 200 OK\n"), std::string::npos) << get.err;
    EXPECT_NE(get.err.find("< Content-Type: application/json\n"), std::string::npos) << get.err;
    EXPECT_EQ(get.err.find("YW5uOnMzY3IzdC1wdw"), std::string::npos) << "the Basic credential shows";
    EXPECT_EQ(get.err.find("* "), std::string::npos) << "libcurl's notes are for -vv\n" << get.err;
    EXPECT_NE(get.out.find("YW5uOnMzY3IzdC1wdw"), std::string::npos) << "the credential was sent";
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.err.find("> GET /dir/ HTTP/1.1\n"), std::string::npos) << list.err;
    EXPECT_NE(list.err.find("* answer after "), std::string::npos) << list.err;
    EXPECT_NE(list.err.find("* done after "), std::string::npos) << list.err;
    EXPECT_EQ(plain.err, "");
}

// Credentials from a netrc file: --netrc-file, or ~/.netrc; the entry for the host (for --user's login
// when given); macro bodies and other hosts' entries are skipped; quoted tokens are read whole.
TEST_F(CliServer, CredentialsFromNetrc)
{
    KPTEST_SHARED_SERVER(srv, "nginx-auth");
    char d[] = "/tmp/kpcli-netrc-XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d, good = dir + "/good", bad = dir + "/bad", home = dir + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const std::string entry = "machine 127.0.0.1 login \"" + srv->user + "\" password \"" + srv->pass + "\"\n";
    std::ofstream(good) << "machine example.org login x password y\n"
                           "macdef init\nmachine 127.0.0.1 login nobody password inside-a-macro\n\n"
                        << entry;
    std::ofstream(bad) << "default login " << srv->user << " password wrong-pw\n";
    std::ofstream(home + "/.netrc") << entry;
    Outcome file = run(tool({"--netrc-file", good, "--format", "csv", "--fields", "name", "list", srv->url}));
    Outcome by_home = run(tool({"--format", "csv", "--fields", "name", "list", srv->url}), {"HOME=" + home});
    Outcome for_user = run(tool({"--netrc-file", good, "--user", srv->user, "list", srv->url}));
    Outcome other_user = run(tool({"--netrc-file", good, "--user", "someone", "list", srv->url}));
    Outcome refused = run(tool({"--netrc-file", bad, "list", srv->url}));
    Outcome missing = run(tool({"--netrc-file", dir + "/none", "list", srv->url}));
    Outcome none = run(tool({"list", srv->url}), {"HOME=" + dir});
    remove_dir(dir);
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_GT(file.out.size(), 5u) << file.out;
    EXPECT_EQ(by_home.status, 0) << by_home.err;
    EXPECT_EQ(by_home.out, file.out);
    EXPECT_EQ(for_user.status, 0) << "the netrc password of --user's login, no prompt\n" << for_user.err;
    EXPECT_EQ(other_user.status, 64) << "no entry for that login: a password is still needed\n" << other_user.err;
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("refused these credentials (from the netrc file)"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("wrong-pw"), std::string::npos) << refused.err;
    EXPECT_EQ(missing.status, 66) << missing.err;
    EXPECT_NE(missing.err.find("cannot read the netrc file"), std::string::npos) << missing.err;
    EXPECT_EQ(none.status, 1) << "without a netrc file nothing is sent\n" << none.err;
    EXPECT_NE(none.err.find("give them with --user"), std::string::npos) << none.err;
}

// A certificate the tool cannot verify: the error says how to trust the server, for list and get.
TEST_F(CliServer, UntrustedCertificateGivesTheWayOut)
{
    PyServer srv("tlshint");
    ASSERT_FALSE(srv.dir.empty());
    const std::string certs = srv.dir + "/certs";
    ASSERT_EQ(system((KPTEST_SOURCE_DIR "/tests/servers/mkcerts.sh '" + certs + "' >/dev/null").c_str()), 0);
    if (!srv.start({"--tls", certs + "/server.pem", certs + "/server.key"}))
        GTEST_SKIP() << "testserver.py did not start";
    const std::string url = "https://127.0.0.1:" + srv.port + "/";
    const std::vector<std::string> env = {"CURL_CA_BUNDLE=", "SSL_CERT_DIR=", "SSL_CERT_FILE="};
    Outcome list = run(tool({"list", url + "dir/"}), env);
    Outcome get = run(tool({"get", url, "big/10", "-o", "-"}), env);
    Outcome plain = run(tool({"list", "http://127.0.0.1:" + std::to_string(kptest::free_port()) + "/"}));
    srv.stop();
    for (const Outcome *r : {&list, &get}) {
        EXPECT_EQ(r->status, 4) << r->err;
        EXPECT_NE(r->err.find("certificate is not trusted: give the authority that signed it with --cacert FILE, "
                              "or skip the check with --insecure"),
                  std::string::npos)
            << r->err;
    }
    EXPECT_EQ(plain.err.find("--cacert"), std::string::npos) << "only for a certificate refusal";
}

// list prints the tool's one JSON shape, the same as --format json; --full the library's document.
TEST_F(CliServer, ListPrintsTheToolsOneJsonShape)
{
    KPTEST_SHARED_SERVER(srv, "nginx-default");
    Outcome plain = run(tool({"list", srv->url}));
    Outcome own = run(tool({"--format", "json", "list", srv->url}));
    Outcome full = run(tool({"--full", "list", srv->url}));
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, own.out);
    EXPECT_NE(plain.out.find("\"type\":\"file\",\"size\":"), std::string::npos) << plain.out.substr(0, 300);
    EXPECT_EQ(plain.out.find("mtime_ms"), std::string::npos) << plain.out.substr(0, 300);
    EXPECT_NE(full.out.find("\"mtime_ms\":"), std::string::npos) << full.out.substr(0, 300);
}

} // namespace
