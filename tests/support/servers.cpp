// Real web servers for tests; see servers.h.
#include "servers.h"

#include "files.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <yyjson.h>

#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#ifndef KPTEST_SERVERS_DIR
#error "KPTEST_SERVERS_DIR (tests/servers) must be defined"
#endif

namespace kptest {
namespace {

// Wraps s in single quotes so the shell takes it as one literal word. A quote inside closes the
// string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. An empty s becomes '',
// which still counts as an argument.
std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char ch : s) {
        if (ch == '\'')
            q += "'\\''";
        else
            q += ch;
    }
    return q + "'";
}

// Keeps the last n bytes, since a failing command usually explains itself at the end of its log.
std::string tail(const std::string &s, size_t n) { return s.size() <= n ? s : s.substr(s.size() - n); }

// Runs a shell command with its output in log; returns its exit status (-1 when it could not run).
int run(const std::string &cmd, const std::string &log)
{
    // The redirection binds to the last command in cmd, so callers pass a single command, with
    // words already quoted. Each run truncates the log. The sbin directories go last, so programs
    // found earlier in PATH win.
    std::string full = "PATH=\"$PATH:/usr/sbin:/sbin\"; export PATH; " + cmd + " >" + quote(log) + " 2>&1";
    int st = std::system(full.c_str());
    // A shell killed by a signal also gives -1, while a command that is not found exits normally
    // with 127.
    if (st == -1 || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

std::string python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

std::string temp_base()
{
    const char *t = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the templates built from it would land in the
    // root directory.
    return t && *t ? t : "/tmp";
}

// Callback for nftw, where a nonzero return ends the walk, so the first entry that cannot be
// removed leaves the rest in place.
int remove_one(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }

// --- truth JSON ---------------------------------------------------------------------------------------

bool read_entry(yyjson_val *v, TruthEntry *e)
{
    // A missing key yields NULL, which the yyjson type checks below treat as a mismatch, so absent
    // and mistyped fields are rejected by the same test.
    yyjson_val *name = yyjson_obj_get(v, "name"), *dir = yyjson_obj_get(v, "is_dir");
    yyjson_val *size = yyjson_obj_get(v, "size"), *mtime = yyjson_obj_get(v, "mtime");
    if (!yyjson_is_str(name) || !yyjson_is_bool(dir) || !yyjson_is_int(mtime))
        return false;
    e->name.assign(yyjson_get_str(name), yyjson_get_len(name));
    e->is_dir = yyjson_get_bool(dir);
    // size is optional: when absent or not an integer it is recorded as -1, which keeps it apart
    // from a real size of 0.
    e->size = yyjson_is_int(size) ? (long long)yyjson_get_sint(size) : -1;
    e->mtime = yyjson_get_sint(mtime);
    // A missing "hidden" reads as false.
    e->hidden = yyjson_get_bool(yyjson_obj_get(v, "hidden"));
    return true;
}

// --- shared state -------------------------------------------------------------------------------------

struct Shared {
    // Guards both maps and stays held while a tree or server is being made, so two threads asking
    // for the same one cannot build it twice.
    std::mutex lock;
    // The key is the list in the order given, so {1, 2} and {2, 1} make two separate trees.
    std::map<std::vector<int>, std::unique_ptr<Tree>> trees;
    // Each Server points at a Tree owned by the map above, so servers have to go before trees.
    std::map<std::pair<std::string, std::vector<int>>, std::unique_ptr<Server>> servers;
};

Shared &shared()
{
    static Shared *s = new Shared; // never destroyed: stop_all may run from an Environment after main
    return *s;
}

class ServersEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { stop_all(); }
};

// Registered whenever this unit is linked in, which is whenever a test uses it.
const bool g_env_registered = (::testing::AddGlobalTestEnvironment(new ServersEnvironment), true);

} // namespace

// --- trees --------------------------------------------------------------------------------------------

bool load_truth(const std::string &path, Truth *out, std::string *err)
{
    // On failure out may hold the folders read so far, including a half-filled entry, so it is
    // meaningful only when this returns true.
    out->clear();
    std::string text = read_file(path);
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
    if (!doc) {
        *err = "cannot read truth JSON " + path;
        return false;
    }
    // If the root or "folders" is not an object, ok starts false and the loop below never runs.
    yyjson_val *folders = yyjson_obj_get(yyjson_doc_get_root(doc), "folders");
    bool ok = yyjson_is_obj(folders);
    yyjson_val *key, *val;
    yyjson_obj_iter it = yyjson_obj_iter_with(folders);
    while (ok && (key = yyjson_obj_iter_next(&it))) {
        val = yyjson_obj_iter_get_val(key);
        // Indexing creates the list before any entry is read, so an empty folder is still present
        // in out, with an empty list.
        std::vector<TruthEntry> &list = (*out)[std::string(yyjson_get_str(key), yyjson_get_len(key))];
        size_t i, n;
        yyjson_val *v;
        // For a value that is not an array the foreach makes no turns, and the false ok then ends
        // the outer loop.
        ok = yyjson_is_arr(val);
        yyjson_arr_foreach(val, i, n, v)
        {
            TruthEntry e;
            if (!read_entry(v, &e))
                ok = false;
            list.push_back(e);
        }
    }
    // Names and keys were copied into std::string, so nothing in out refers to the document any
    // more.
    yyjson_doc_free(doc);
    if (!ok)
        *err = "unexpected truth JSON layout in " + path;
    return ok;
}

bool make_tree(Tree *t, const std::vector<int> &bigs, std::string *err)
{
    // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
    std::string tmpl = temp_base() + "/kptest-tree-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        *err = "mkdtemp failed under " + temp_base();
        return false;
    }
    // Set only once the directory exists; until then remove_tree has nothing to delete. Later
    // failures leave the directory behind for the caller to remove.
    t->dir = tmpl;
    chmod(t->dir.c_str(), 0755); // the servers' workers run as nobody
    // The served root is a subdirectory, which keeps logs, run directories and the truth JSON out
    // of the listings. mktree.py is given only this root, so it has to write the JSON at the
    // sibling path below.
    t->root = t->dir + "/tree";
    t->truth_path = t->dir + "/tree.truth.json";
    std::string cmd = python() + " " + quote(std::string(KPTEST_SERVERS_DIR) + "/mktree.py") + " " + quote(t->root);
    for (int n : bigs)
        cmd += " --big " + std::to_string(n);
    std::string log = t->dir + "/mktree.log";
    if (run(cmd, log) != 0) {
        *err = "mktree.py failed: " + tail(read_file(log), 2000);
        return false;
    }
    return load_truth(t->truth_path, &t->truth, err);
}

void remove_tree(Tree *t)
{
    // FTW_DEPTH visits contents before their directory, which remove() needs because it deletes
    // only empty ones. FTW_PHYS removes symbolic links themselves instead of walking into their
    // targets.
    if (!t->dir.empty())
        nftw(t->dir.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
    t->dir.clear();
}

// --- servers ------------------------------------------------------------------------------------------

std::string server_binary(const std::string &variant)
{
    // a family of variants ("nginx-" prefix) or one variant with its own program
    static const struct {
        const char *variant;
        bool family;
        const char *program;
    } programs[] = {
        {"nginx-fancy", true, "nginx with the fancyindex module"},
        {"nginx-", true, "nginx"},
        {"apache-", true, "apache2"},
        {"lighttpd-", true, "lighttpd"},
        {"python-", true, "python3"},
        {"caddy", false, "caddy"},
        {"rclone", false, "rclone"},
        {"go", false, "go"},
        {"node", false, "node http-server"},
        {"node-", true, "node http-server"},
        {"serve", false, "npm serve"},
        {"webfs", false, "webfsd"},
        {"minihttpd", false, "mini_httpd"},
        {"twisted", false, "python3 twisted"},
        {"tomcat", false, "tomcat10"},
    };
    // The first match wins, so "nginx-fancy" must stay above "nginx-", which would match it too.
    // Family rows test for a prefix: "nginx-auth" gives nginx. The others need the whole name, so
    // "node" and "node-" each have a row.
    for (const auto &p : programs)
        if (p.family ? variant.rfind(p.variant, 0) == 0 : variant == p.variant)
            return p.program;
    // The empty result is how server_missing and start_server recognize an unknown variant.
    return "";
}

std::string server_missing(const std::string &variant)
{
    if (server_binary(variant).empty())
        return "unknown server variant " + variant;
    std::string log = temp_base() + "/kptest-check-XXXXXX";
    int fd = mkstemp(log.data());
    // Without a log file the check is skipped and nothing is reported missing; an absent program
    // then shows up when the server is started.
    if (fd < 0)
        return "";
    // Only the unique name is needed, as the shell opens the file again for its redirection.
    close(fd);
    int rc = run(quote(std::string(KPTEST_SERVERS_DIR) + "/serve.sh") + " check " + quote(variant), log);
    std::string out = read_file(log);
    ::remove(log.c_str());
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    if (rc == 0)
        return "";
    // The script's own message is preferred; the fallback reads like "caddy: caddy is not
    // installed".
    return out.empty() ? variant + ": " + server_binary(variant) + " is not installed" : out;
}

bool have_server_binary(const std::string &variant) { return server_missing(variant).empty(); }

// Binds to port 0 on loopback so the kernel picks an unused port, then reads it back. The socket
// is closed before returning, so another process can take the port meanwhile; start_server retries
// for that reason. Returns 0 on failure.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool start_server(Server *s, const std::string &variant, const Tree *tree, const std::string &run_dir, std::string *err)
{
    *s = Server{};
    s->variant = variant;
    // Only the pointer is kept, so the tree must outlive the server.
    s->tree = tree;
    s->run_dir = run_dir;
    if (server_binary(variant).empty()) {
        *err = "unknown server variant " + variant;
        return false;
    }
    // The result is ignored because the directory may already exist. If it could not be made, the
    // log redirection in run fails and the start is reported as failed.
    mkdir(run_dir.c_str(), 0755);
    bool redirect = variant == "nginx-redirect";
    if (variant == "nginx-auth") {
        s->user = "alice";
        s->pass = "s3cret";
    }
    std::string log = run_dir + "/serve-start.log";
    for (int attempt = 0; attempt < 5; attempt++) {
        int port = free_port(), port2 = redirect ? free_port() : 0;
        // The two ports can coincide, because the first socket is already closed when the second
        // is chosen. Such a round uses up one of the five attempts.
        if (!port || (redirect && (!port2 || port2 == port)))
            continue;
        // These assignments stand before the command, so they reach serve.sh only and leave the
        // test's own environment alone.
        std::string cmd = "SERVE_ROOT=" + quote(tree->root) + " SERVE_RUN=" + quote(run_dir) + " SERVE_TZ=UTC";
        if (!s->user.empty())
            cmd += " SERVE_AUTH_USER=" + quote(s->user) + " SERVE_AUTH_PASS=" + quote(s->pass);
        cmd += " " + quote(std::string(KPTEST_SERVERS_DIR) + "/serve.sh") + " start " + quote(variant) + " --port " +
               std::to_string(port);
        if (redirect)
            cmd += " --port2 " + std::to_string(port2);
        // run waits for the script to exit, so "start" has to leave the server in the background.
        if (run(cmd, log) == 0) {
            // The ports are set only on success, so stop_server does nothing for a server that
            // failed to start.
            s->port = port;
            s->port2 = port2;
            s->url = "http://127.0.0.1:" + std::to_string(port) + "/";
            if (redirect)
                s->url2 = "http://127.0.0.1:" + std::to_string(port2) + "/";
            return true;
        }
        if (read_file(log).find("already in use") == std::string::npos)
            break; // a real failure, not a lost race for the port
    }
    *err = variant + " did not start: " + tail(read_file(log), 2000);
    return false;
}

void stop_server(Server *s)
{
    // A nonzero port marks a running server. It is cleared below whatever the script returned, so
    // a second stop is a no-op.
    if (!s->port)
        return;
    std::string cmd = "SERVE_RUN=" + quote(s->run_dir) + " " + quote(std::string(KPTEST_SERVERS_DIR) + "/serve.sh") +
                      " stop " + quote(s->variant);
    run(cmd, s->run_dir + "/serve-stop.log");
    s->port = s->port2 = 0;
}

void stop_servers(const std::vector<Server *> &list)
{
    // Each stop blocks on its own shell command, so running them in parallel makes the wait about
    // as long as the slowest one. Every thread changes its own Server without a lock, so the list
    // must not name one twice.
    std::vector<std::thread> threads;
    for (Server *s : list)
        threads.emplace_back([s] { stop_server(s); });
    for (std::thread &t : threads)
        t.join();
}

// --- shared per test program --------------------------------------------------------------------------

namespace {

// A program that dies before its Environment tears down (a sanitizer report, a fatal signal, a ctest
// timeout) would leave its servers running and its tree behind. So each shared tree gets a detached
// watcher that waits for this process to end and then stops every instance under the tree, by the pid
// files serve.sh keeps there, and removes the tree. After a normal end it finds nothing left to do.
void start_watcher(const Tree &t)
{
    // With sh -c the arguments after the script become $0, $1 and $2: this process's pid, the
    // tree's directory and serve.sh. kill -0 sends no signal and only tests that the pid exists.
    // The -d test skips the literal "run-*" left when nothing matches.
    std::string script = "while kill -0 \"$0\" 2>/dev/null; do sleep 1; done; "
                         "for d in \"$1\"/run-*; do [ -d \"$d\" ] && SERVE_RUN=\"$d\" \"$2\" stop all; done; "
                         "rm -rf \"$1\"";
    // setsid puts the watcher in its own session, so signals to the test's process group miss it.
    // Its streams go to /dev/null so that it does not hold open a pipe on which the test runner
    // awaits end of output.
    std::string cmd = "(setsid sh -c " + quote(script) + " " + std::to_string(getpid()) + " " + quote(t.dir) + " " +
                      quote(std::string(KPTEST_SERVERS_DIR) + "/serve.sh") + " </dev/null >/dev/null 2>&1 &)";
    // The watcher goes to the background at once: there is nothing to wait for or report.
    if (std::system(cmd.c_str()) != 0)
        return;
}

// The caller must hold sh.lock. The mutex is not recursive, which is why shared_server calls this
// and not shared_tree.
const Tree *shared_tree_locked(Shared &sh, const std::vector<int> &bigs, std::string *err)
{
    // Indexing inserts an empty slot for a new key; the failure path erases it again, so a later
    // call starts afresh.
    std::unique_ptr<Tree> &slot = sh.trees[bigs];
    if (!slot) {
        auto t = std::make_unique<Tree>();
        std::string e;
        if (!make_tree(t.get(), bigs, &e)) {
            remove_tree(t.get());
            sh.trees.erase(bigs);
            if (err)
                *err = e;
            return nullptr;
        }
        // Started only for a finished tree; a failed one has already been removed above.
        start_watcher(*t);
        slot = std::move(t);
    }
    return slot.get();
}

} // namespace

const Tree *shared_tree(const std::vector<int> &bigs, std::string *err)
{
    Shared &sh = shared();
    std::lock_guard<std::mutex> g(sh.lock);
    return shared_tree_locked(sh, bigs, err);
}

const Truth &shared_truth()
{
    static const Truth none;
    const Tree *t = shared_tree({}, nullptr);
    return t ? t->truth : none;
}

const Server *shared_server(const std::string &variant, const std::vector<int> &bigs, std::string *err)
{
    Shared &sh = shared();
    std::lock_guard<std::mutex> g(sh.lock);
    auto key = std::make_pair(variant, bigs);
    auto it = sh.servers.find(key);
    // A server that is already running is returned as it is, so tests using the same variant and
    // sizes share one instance.
    if (it != sh.servers.end())
        return it->second.get();
    std::string e;
    const Tree *tree = shared_tree_locked(sh, bigs, &e);
    auto s = std::make_unique<Server>();
    // The run directory lies inside the tree's directory under the "run-" prefix that the
    // watcher's script looks for, and remove_tree deletes it too. On failure the tree stays cached
    // for others while the server is not stored, so the next call tries again.
    if (tree && !start_server(s.get(), variant, tree, tree->dir + "/run-" + variant, &e))
        tree = nullptr;
    if (!tree) {
        if (err)
            *err = e;
        return nullptr;
    }
    return (sh.servers[key] = std::move(s)).get();
}

void stop_all()
{
    Shared &sh = shared();
    std::lock_guard<std::mutex> g(sh.lock);
    std::vector<Server *> list;
    for (auto &kv : sh.servers)
        list.push_back(kv.second.get());
    // The order matters: processes stop while their run directories still exist, then the Server
    // objects go, then the trees they point to. Pointers returned earlier by shared_tree and
    // shared_server dangle afterwards. A second call finds empty maps.
    stop_servers(list);
    sh.servers.clear();
    for (auto &kv : sh.trees)
        remove_tree(kv.second.get());
    sh.trees.clear();
}

// --- HTTP ---------------------------------------------------------------------------------------------

std::string url_path(const std::string &folder_key)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up valid for isalnum and as indexes into hex. Each
    // byte is escaped by itself: a space becomes %20 and the UTF-8 pair C3 A9 becomes %C3%A9.
    // Slashes stay, as they separate path segments.
    for (unsigned char ch : folder_key) {
        if (isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/') {
            out += (char)ch;
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

std::string folder_url(const Server &srv, const std::string &folder_key)
{
    return srv.url.substr(0, srv.url.size() - 1) + url_path(folder_key);
}

namespace {

size_t collect(char *p, size_t size, size_t n, void *ud)
{
    // curl may deliver the body in several pieces without a terminating NUL, so each is appended
    // by length. Returning any other count would make curl abort the transfer.
    static_cast<std::string *>(ud)->append(p, size * n);
    return size * n;
}

} // namespace

bool http_get(const std::string &url, std::string *body, long *status, std::string *err, const std::string &userpwd)
{
    body->clear();
    *status = 0;
    CURL *h = curl_easy_init();
    if (!h) {
        *err = "curl_easy_init failed";
        return false;
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    // Keeps curl from using signals for its timeouts, which matters when several threads make
    // requests.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*"); // loopback only, whatever the environment says
    if (!userpwd.empty())
        curl_easy_setopt(h, CURLOPT_USERPWD, userpwd.c_str());
    CURLcode rc = curl_easy_perform(h);
    // Any complete HTTP response counts as success, so a 404 returns true with status 404.
    // Redirects are not followed, and the caller sees the 3xx itself. After a failed transfer body
    // may hold a partial response.
    if (rc == CURLE_OK)
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
    else
        *err = std::string("GET ") + url + ": " + curl_easy_strerror(rc);
    curl_easy_cleanup(h);
    return rc == CURLE_OK;
}

} // namespace kptest
