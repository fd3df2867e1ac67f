// Real web servers for tests: a generated folder tree (tests/servers/mktree.py) served on 127.0.0.1 by
// nginx, Apache, lighttpd, python's http.server and the other listing servers of tests/servers/serve.sh,
// each instance on free ports with its own state directory, stopped by its own pid.
//
// Typical use, one tree and one server per variant shared by the whole test binary:
//
//     TEST(Real, NginxDates) {
//         KPTEST_SHARED_SERVER(srv, "nginx-default");      // skips when nginx is not installed
//         std::string body, err;
//         long status = 0;
//         ASSERT_TRUE(kptest::http_get(kptest::folder_url(*srv, "/dates/"), &body, &status, &err)) << err;
//         for (const kptest::TruthEntry &e : srv->tree->truth.at("/dates/")) ...
//     }
//
// The KPTEST_SHARED_SERVER macros need gtest included before this header is used.
//
// Shared servers and trees live until the end of the test program: a gtest Environment registered by
// this unit stops every server in parallel (about 2 s each, so never one after the other) and then
// removes the temporary trees. Programs without gtest call kptest::stop_all() themselves. Should the
// program die first (a sanitizer report, a signal, a timeout), a watcher process started with each
// shared tree stops that tree's servers by their pid files and removes the tree about a second later.
// Servers started with start_server over a tree of the caller's own are the caller's to stop.
//
// Variants (serve.sh list): nginx-default, nginx-noexact, nginx-localtime, nginx-noexact-localtime,
// nginx-auth (Basic, user "alice" password "s3cret"), nginx-redirect (/old/... 301 to /new/...; url2 is a
// second port that 301s everything to url), apache-table, apache-pre, apache-list, lighttpd-default,
// python-default; and for the other dialects lighttpd-extcss, lighttpd-dotfiles, caddy, rclone, go, node,
// node-nodotfiles, serve, webfs, minihttpd, twisted, tomcat, nginx-fancy, nginx-fancy-noexact, nginx-json,
// nginx-xml, apache-xhtml (tests/fixtures/README.md says what each shows). Servers run in UTC.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kptest {

// One entry of a folder as it is on disk.
struct TruthEntry {
    std::string name; // bytes exactly as on disk (NFC and NFD names differ)
    bool is_dir = false;
    long long size = -1; // bytes; -1 for a folder
    long long mtime = 0; // Unix seconds, UTC
    bool hidden = false; // name begins with "." (nginx and Apache do not list these)
};

// Folder key ("/", "/tricky/", "/tricky/100%/": unencoded, starts and ends with "/") -> entries sorted
// by name bytes.
using Truth = std::map<std::string, std::vector<TruthEntry>>;

// A generated tree in a temporary folder (mode 0755, so the servers' `nobody` workers can read it).
struct Tree {
    std::string dir;        // the temporary folder holding everything below
    std::string root;       // dir + "/tree": what the servers serve
    std::string truth_path; // dir + "/tree.truth.json"
    Truth truth;
};

// A running server instance.
struct Server {
    std::string variant;
    const Tree *tree = nullptr; // the tree it serves (not owned)
    std::string run_dir;        // its SERVE_RUN state folder (config, logs, pid)
    int port = 0;
    int port2 = 0;          // nginx-redirect's second port, else 0
    std::string url;        // "http://127.0.0.1:PORT/"
    std::string url2;       // "http://127.0.0.1:PORT2/" for nginx-redirect, else ""
    std::string user, pass; // nginx-auth's credentials, else ""
};

// --- trees --------------------------------------------------------------------------------------------

// Builds a tree in a new temporary folder; bigs adds folders "/big<N>/" of N files each. On failure
// returns false with a message in *err. The caller removes it with remove_tree.
bool make_tree(Tree *t, const std::vector<int> &bigs, std::string *err);
void remove_tree(Tree *t); // removes t->dir and everything in it; an empty dir does nothing

// Reads a truth JSON written by mktree.py into *out; false with a message in *err when it cannot.
bool load_truth(const std::string &path, Truth *out, std::string *err);

// --- servers ------------------------------------------------------------------------------------------

// The program a variant needs, for messages ("nginx", "apache2", "npm serve", ...), or "" for an unknown variant.
std::string server_binary(const std::string &variant);
// What of the programs a variant needs is not installed (serve.sh check: binaries in PATH, /usr/sbin and
// /sbin, modules, the npm prefix), "" when everything is there.
std::string server_missing(const std::string &variant);
// True when server_missing says nothing is missing.
bool have_server_binary(const std::string &variant);

// A TCP port on 127.0.0.1 that was free a moment ago (bound with port 0 and released), or 0.
int free_port();

// Starts variant over tree on free ports (retrying with new ports if one is taken meanwhile), with
// run_dir as its state folder (created if missing). False with a message (and serve.sh's output) in *err.
bool start_server(Server *s, const std::string &variant, const Tree *tree, const std::string &run_dir,
                  std::string *err);
// Stops one instance by its pid (serve.sh stop); about 2 s. A server that never started does nothing.
void stop_server(Server *s);
// Stops several at once, one thread each.
void stop_servers(const std::vector<Server *> &list);

// --- shared per test program --------------------------------------------------------------------------

// The program's tree for this set of big folders, made on first use and kept until the end; nullptr on
// failure with a message in *err.
const Tree *shared_tree(const std::vector<int> &bigs = {}, std::string *err = nullptr);
// The program's instance of variant over shared_tree(bigs), started on first use; nullptr on failure
// (*err says why; check have_server_binary to tell a missing program from a fault).
const Server *shared_server(const std::string &variant, const std::vector<int> &bigs = {}, std::string *err = nullptr);
// shared_tree()'s truth (the tree without big folders); empty when that tree cannot be made.
const Truth &shared_truth();
// Stops every shared server (in parallel) and removes every shared tree. Runs by itself at the end of a
// gtest program; idempotent.
void stop_all();

// --- HTTP ---------------------------------------------------------------------------------------------

// The URL path of a folder key: each segment percent-encoded (everything but A-Z a-z 0-9 - . _ ~),
// the slashes kept. "/tricky/100%/" -> "/tricky/100%25/".
std::string url_path(const std::string &folder_key);
// srv->url without its trailing "/" + url_path(folder_key).
std::string folder_url(const Server &srv, const std::string &folder_key);

// One GET with libcurl (no redirects followed, so the page URL is url itself; 30 s limit; Basic
// credentials "user:pass" when userpwd is not empty). Fills the body and the HTTP status; false with a
// message in *err on a transfer failure.
bool http_get(const std::string &url, std::string *body, long *status, std::string *err,
              const std::string &userpwd = "");

} // namespace kptest

// Declares `const kptest::Server *var` = the shared instance of variant (over the shared tree with the
// big folders bigs, a std::vector<int>): skips the test when the server program is not installed, fails
// it when the server cannot be started.
#define KPTEST_SHARED_SERVER_BIGS(var, variant, bigs)                                                                  \
    std::string var##_err;                                                                                             \
    const ::kptest::Server *var = ::kptest::shared_server((variant), (bigs), &var##_err);                              \
    if (!var) {                                                                                                        \
        if (!::kptest::have_server_binary(variant))                                                                    \
            GTEST_SKIP() << ::kptest::server_missing(variant);                                                         \
        FAIL() << (variant) << ": " << var##_err;                                                                      \
    }
#define KPTEST_SHARED_SERVER(var, variant) KPTEST_SHARED_SERVER_BIGS(var, variant, std::vector<int>{})
