// Pages cut off inside their listing: a close-delimited answer whose server died mid-page, or a length
// that counts only what was sent, reaches the parser as a complete page. Such a page is refused as cut
// (KPDLP_E_CUT), never answered with its rows so far; a cut after the listing closed loses no row.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "list_items.h"
#include "core/entries.h"
#include "ops_common.h"

namespace {

using kptest::read_file;

const std::string k_fix = KPTEST_FIXTURES;
const char *const k_url = "http://127.0.0.1:8080/d/";

struct Parsed {
    int rc = 0;
    kpdlp_listing l{};
    explicit Parsed(const std::string &html, const char *url = k_url)
    {
        rc = kpdlp_parse(html.data(), html.size(), url, nullptr, &l);
    }
    ~Parsed() { kpdlp_free(&l); }
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
};

// An nginx autoindex page of n rows as nginx writes it, each file a size of ten digits (1871284064 and
// on), so that the reproducer's cut after four digits of the last size leaves "1871".
std::string nginx_rows(size_t n, bool close = true)
{
    std::string s = "<html>\r\n<head><title>Index of /d/</title></head>\r\n<body>\r\n<h1>Index of /d/</h1><hr>"
                    "<pre><a href=\"../\">../</a>\r\n";
    char row[200];
    for (size_t i = 0; i < n; i++) {
        snprintf(row, sizeof row, "<a href=\"f%06zu.bin\">f%06zu.bin</a>%38s15-Jan-2024 10:30          %lld\r\n", i, i,
                 "", 1871284064LL + (long long)i);
        s += row;
    }
    return close ? s + "</pre><hr></body>\r\n</html>\r\n" : s;
}

// The reproducer's cut: the page up to the first four digits of its last row's size.
std::string cut_in_last_size(const std::string &page)
{
    size_t row = page.rfind("\r\n<a href=");
    size_t size = page.find("          1", page.find("10:30", row)) + 10;
    return page.substr(0, size + 4);
}

// The bytes of a page handed to kpdlp_parse_fed in pieces of `piece` bytes.
struct Feed {
    const std::string *page;
    size_t piece;
};
size_t feed_more(void *arg, size_t have, int *done)
{
    Feed *f = (Feed *)arg;
    size_t n = std::min(have + f->piece, f->page->size());
    *done = n == f->page->size();
    return n;
}

TEST(CutPage, NginxCutInItsLastRowsSizeIsRefusedByBothParses)
{
    // 15 000 rows: past the size where the guess and reading ahead run.
    const std::string whole = nginx_rows(15000);
    const std::string cut = cut_in_last_size(whole);
    ASSERT_EQ(cut.substr(cut.size() - 4), "1871");
    {
        Parsed p(whole);
        ASSERT_EQ(p.rc, KPDLP_OK);
        ASSERT_EQ(p.l.count, 15000u);
        EXPECT_EQ(p.l.entries[14999].size, 1871284064LL + 14999);
    }
    Parsed p(cut);
    EXPECT_EQ(p.rc, KPDLP_E_CUT);
    EXPECT_EQ(p.l.dialect, KPDLP_NGINX);
    EXPECT_EQ(p.l.count, 0u);
    EXPECT_EQ(p.l.entries, nullptr);
    for (size_t piece : {(size_t)65536, (size_t)4093}) {
        SCOPED_TRACE(piece);
        Feed f{&cut, piece};
        kpdlp_feed feed{cut.data(), feed_more, &f, 0};
        kpdlp_listing l{};
        EXPECT_EQ(kpdlp_parse_fed(&feed, k_url, nullptr, &l), KPDLP_E_CUT);
        EXPECT_EQ(l.count, 0u);
        kpdlp_free(&l);
    }
}

// Small pages of each layout, complete; the cases cut them at a mark.
const std::string k_apache_table =
    "<html><head><title>Index of /d</title></head><body><h1>Index of /d</h1><table>\n"
    "<tr><th><a href=\"?C=N;O=D\">Name</a></th><th><a href=\"?C=M;O=A\">Last modified</a></th>"
    "<th><a href=\"?C=S;O=A\">Size</a></th></tr>\n"
    "<tr><td><a href=\"a.bin\">a.bin</a></td><td>2024-01-15 10:30</td><td>100</td></tr>\n"
    "<tr><td><a href=\"b.bin\">b.bin</a></td><td>2024-01-15 10:30</td><td>200</td></tr>\n"
    "<tr><th colspan=\"3\"><hr></th></tr>\n</table>\n<address>Apache Server</address></body></html>\n";
const std::string k_apache_list =
    "<html><head><title>Index of /d</title></head><body><h1>Index of /d</h1>\n<ul>"
    "<li><a href=\"/\"> Parent Directory</a></li>\n<li><a href=\"a.bin\"> a.bin</a></li>\n"
    "<li><a href=\"b.bin\"> b.bin</a></li>\n</ul>\n</body></html>\n";
const std::string k_nginx_xml = "<?xml version=\"1.0\"?>\r\n<list>\r\n<file mtime=\"2020-02-02T02:02:02Z\" "
                                "size=\"1\">a.bin</file>\r\n<file mtime=\"2020-02-02T02:02:02Z\" "
                                "size=\"22\">b.bin</file>\r\n</list>\r\n";

struct CutCase {
    const char *what;
    const std::string *page;
    const char *at; // the cut falls just before this text's last occurrence (after it with after set)
    bool after;
    int rc;
    size_t count; // rows on success
};

TEST(CutPage, EachCutPointHasItsOutcome)
{
    const std::string nginx = nginx_rows(3);
    const CutCase cases[] = {
        {"nginx, inside a row's name", &nginx, "0002.bin\">", false, KPDLP_E_CUT, 0},
        {"nginx, after a row's line end, before </pre>", &nginx, "</pre>", false, KPDLP_E_CUT, 0},
        {"nginx, right after <pre>", &nginx, "<a href=\"../\">", false, KPDLP_E_CUT, 0},
        {"nginx, after </pre>, before </body>", &nginx, "<hr></body>", false, KPDLP_OK, 3},
        {"apache table, mid-<tr>", &k_apache_table, "<td>200", false, KPDLP_E_CUT, 0},
        {"apache table, after the last row, before </table>", &k_apache_table, "<tr><th colspan", false, KPDLP_E_CUT,
         0},
        {"apache table, after </table>", &k_apache_table, "<address>", false, KPDLP_OK, 2},
        {"apache list, mid-item", &k_apache_list, " b.bin</a>", false, KPDLP_E_CUT, 0},
        {"apache list, after the last item, before </ul>", &k_apache_list, "</ul>", false, KPDLP_E_CUT, 0},
        {"apache list, after </ul>", &k_apache_list, "</ul>", true, KPDLP_OK, 2},
        {"nginx xml, mid-element", &k_nginx_xml, "b.bin</file>", false, KPDLP_E_CUT, 0},
        {"nginx xml, before </list>", &k_nginx_xml, "</list>", false, KPDLP_E_CUT, 0},
        {"nginx xml, complete", &k_nginx_xml, "\r\n", true, KPDLP_OK, 2},
    };
    for (const CutCase &c : cases) {
        SCOPED_TRACE(c.what);
        size_t at = c.page->rfind(c.at);
        ASSERT_NE(at, std::string::npos);
        Parsed p(c.page->substr(0, at + (c.after ? strlen(c.at) : 0)));
        EXPECT_EQ(p.rc, c.rc);
        EXPECT_EQ(p.l.count, c.count);
    }
}

/***  Every saved page, cut anywhere  ***/

struct Saved {
    std::string file, url;
};

std::vector<std::string> files_in(const std::string &dir, const char *ext)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > strlen(ext) && n.compare(n.size() - strlen(ext), strlen(ext), ext) == 0)
                out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Saved> saved_pages()
{
    std::vector<Saved> out;
    for (const std::string &d : files_in(k_fix + "/pages", "")) {
        std::istringstream in(read_file(d + "/urls.txt"));
        std::string name, url;
        while (in >> name >> url)
            out.push_back({d + "/" + name + ".html", url});
    }
    for (const std::string &f : files_in(k_fix + "/other", ".html"))
        out.push_back({f, "http://127.0.0.1:8080/x/"});
    for (const std::string &f : files_in(k_fix + "/aspnet", ".html"))
        out.push_back({f, "http://127.0.0.1:5000/media/"});
    return out;
}

std::string names_of(const kpdlp_listing &l)
{
    std::string s;
    for (size_t i = 0; i < l.count; i++)
        s += std::string(l.entries[i].name) + "\n";
    return s;
}

// A cut anywhere in a saved page either fails or loses nothing: the rows of a page cut inside its
// listing never pass for the folder. Cuts fall at 97 points spread over each page and at each of its
// last 300 bytes, where the listing's end and the document's end are.
TEST(CutPage, NoCutOfASavedPageAnswersFewerRows)
{
    std::vector<Saved> pages = saved_pages();
    ASSERT_GT(pages.size(), 150u);
    size_t refused = 0;
    for (const Saved &s : pages) {
        std::string page = read_file(s.file);
        ASSERT_FALSE(page.empty()) << s.file;
        Parsed whole(page, s.url.c_str());
        if (whole.rc != KPDLP_OK)
            continue;
        std::string want = names_of(whole.l);
        std::vector<size_t> cuts;
        for (size_t k = 1; k < 98; k++)
            cuts.push_back(page.size() * k / 98);
        for (size_t k = page.size() > 300 ? page.size() - 300 : 0; k < page.size(); k++)
            cuts.push_back(k);
        for (size_t cut : cuts) {
            Parsed p(page.substr(0, cut), s.url.c_str());
            if (p.rc != KPDLP_OK) {
                refused++;
                continue;
            }
            ASSERT_EQ(names_of(p.l), want) << s.file << " cut at " << cut << " of " << page.size();
        }
    }
    EXPECT_GT(refused, 0u);
}

/***  Through the list operation  ***/

using namespace ops;

TEST(CutPage, ListAnswersACutPageAsATransportFailure)
{
    fake_fresh();
    const std::string url = "http://127.0.0.1:8080/d/";
    route(url, 200, "Content-Type: text/html", cut_in_last_size(nginx_rows(20)));
    Res r = list(settings_for(url), "");
    EXPECT_EQ(r.rc, KPRCH_E_NETWORK);
    EXPECT_EQ(r.err, "GET " + url + ": HTTP 200 but the page ended inside its listing (cut off)");
    EXPECT_EQ(r.out, error_doc(r.err, KPRCH_E_NETWORK));
    route(url, 200, "Content-Type: text/html", nginx_rows(20));
    r = list(settings_for(url), "");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(items_of(r.out).size(), 20u);
    kpaspnet_fake_reset();
}

TEST(CutPage, ParseAnswersACutPageAsABadPage)
{
    std::string cut = cut_in_last_size(nginx_rows(20));
    Res r = call([&](char *o, int cap) { return kpaspnet_parse(cut.c_str(), k_url, o, cap); });
    EXPECT_EQ(r.rc, KPRCH_E_PROTOCOL);
    EXPECT_EQ(r.err, "the page ended inside its listing (cut off)");
}

// A tiny HTTP/1.0 server on a free port of 127.0.0.1: it answers every request with the head of a
// complete nginx page, close-delimited (no Content-Length), and closes the connection in its last row's
// size, as a server killed mid-page does. Started and stopped by its pid.
const char k_cut_server[] = R"PY(
import socket, sys
page = open(sys.argv[2], 'rb').read()
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 0))
s.listen(8)
with open(sys.argv[1] + '.tmp', 'w') as f:
    f.write(str(s.getsockname()[1]))
import os
os.rename(sys.argv[1] + '.tmp', sys.argv[1])
while True:
    c, _ = s.accept()
    c.recv(65536)
    c.sendall(b'HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n' + page)
    c.shutdown(socket.SHUT_RDWR)
    c.close()
)PY";

struct CutServer {
    std::string dir;
    pid_t pid = -1;
    int port = 0;

    bool start(const std::string &page)
    {
        char t[] = "/tmp/kpcut.XXXXXX";
        if (!mkdtemp(t))
            return false;
        dir = t;
        std::ofstream(dir + "/cut.py") << k_cut_server;
        std::ofstream(dir + "/page.html", std::ios::binary) << page;
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0), dup2(null, 1), dup2(null, 2);
            execl("/usr/bin/python3", "python3", (dir + "/cut.py").c_str(), (dir + "/port").c_str(),
                  (dir + "/page.html").c_str(), (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200 && pid > 0; i++) {
            std::string p = read_file(dir + "/port");
            if (!p.empty()) {
                port = atoi(p.c_str());
                return port > 0;
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            usleep(25000);
        }
        return false;
    }
    ~CutServer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) {
            unlink((dir + "/cut.py").c_str());
            unlink((dir + "/page.html").c_str());
            unlink((dir + "/port").c_str());
            rmdir(dir.c_str());
        }
    }
};

TEST(CutPage, RealCloseDelimitedAnswerCutMidPageIsRefused)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "python3 missing";
    CutServer srv;
    ASSERT_TRUE(srv.start(cut_in_last_size(nginx_rows(2000)))) << "the cut server did not start";
    kpaspnet_use_curl();
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.port) + "/d/";
    Res r = list(settings_for(url), "");
    EXPECT_EQ(r.rc, KPRCH_E_NETWORK);
    EXPECT_EQ(r.err, "GET " + url + ": HTTP 200 but the page ended inside its listing (cut off)");
}

} // namespace
