// Many operations at once: 32 threads run list, validate, stat and stream URL against real nginx (the
// libcurl transport) and the scripted transport for a few seconds; every answer must be the one a lone
// call gives.
#include "ops_common.h"

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "servers.h"

namespace {

using namespace ops;

struct Op {
    std::string name;
    std::function<int(char *, int)> run;
    std::string answer; // what a lone call answers
};

TEST(Concurrent, ThirtyTwoThreadsMixedOperations)
{
    KPTEST_SHARED_SERVER(srv, "nginx-default");
    const korvalin_io *curl = kpaspnet_io_curl();
    const korvalin_io *fake = kpaspnet_io_fake();
    fake_fresh();
    route("http://h.test/m/", 200, "",
          nginx_page("/m/", {dir_row("d/", "d/"), file_row("a%20b.mp3", "a b.mp3", 4321)}));
    route("http://h.test/m/a%20b.mp3", 206, "Content-Range: bytes 0-0/4321", "x");
    route("http://h.test/m/d/", 200, "", nginx_page("/m/d/", {file_row("x", "x", 1)}));
    // Over a megabyte: parsed on a thread of its own while the pieces arrive, with helpers reading ahead,
    // and its dates and items in parts.
    std::vector<Row> many;
    for (int i = 0; i < 40000; i++) {
        std::string name = std::to_string(i) + ".b";
        many.push_back(file_row(name, name, i));
    }
    route("http://h.test/m/big/", 200, "", nginx_page("/m/big/", many));

    const std::string real = "{\"URL\":\"" + srv->url + "\",\"ID\":\"i\"}";
    const std::string real_auth = "{\"URL\":\"http://u:p@" + srv->url.substr(7) + "\"}";
    const char *fk = "{\"URL\":\"http://h.test/m/\",\"ID\":\"i\"}";
    const char *fk_auth = "{\"URL\":\"http://alice:s3cret@h.test/m/\"}";
    std::vector<Op> ops = {
        {"real list root", [&](char *o, int n) { return kpabi::h_list(curl, real.c_str(), "", o, n); }, ""},
        {"real list tricky", [&](char *o, int n) { return kpabi::h_list(curl, real.c_str(), "/tricky", o, n); }, ""},
        {"real validate", [&](char *o, int n) { return kpabi::h_validate(curl, real.c_str(), o, n); }, ""},
        {"real stat", [&](char *o, int n) { return kpaspnet_stat_io(curl, real.c_str(), "size1234.txt", o, n); }, ""},
        {"real stream",
         [&](char *o, int n) { return kpabi::h_stream_url(curl, real_auth.c_str(), "{\"path\":\"/a b.mp3\"}", o, n); },
         ""},
        {"fake list root", [&](char *o, int n) { return kpabi::h_list(fake, fk, "", o, n); }, ""},
        {"fake list d", [&](char *o, int n) { return kpabi::h_list(fake, fk, "d", o, n); }, ""},
        {"fake list big", [&](char *o, int n) { return kpabi::h_list(fake, fk, "big", o, n); }, ""},
        {"fake validate", [&](char *o, int n) { return kpabi::h_validate(fake, fk, o, n); }, ""},
        {"fake stat", [&](char *o, int n) { return kpaspnet_stat_io(fake, fk_auth, "a b.mp3", o, n); }, ""},
        {"fake stream",
         [&](char *o, int n) { return kpabi::h_stream_url(fake, fk_auth, "{\"path\":\"a b.mp3\"}", o, n); }, ""},
        {"fake missing", [&](char *o, int n) { return kpabi::h_list(fake, fk, "nope", o, n); }, ""},
    };
    for (Op &op : ops) {
        Res r = call(op.run, 8 << 20);
        if (op.name != "fake missing") {
            ASSERT_EQ(r.rc, 0) << op.name << ": " << r.err;
        }
        op.answer = std::to_string(r.rc) + " " + r.out;
    }
    EXPECT_NE(ops[3].answer.find("\"range\":true,\"size\":1234"), std::string::npos) << ops[3].answer;
    EXPECT_NE(ops[2].answer.find("{\"RuntimeType\":\"ASPNET\"}"), std::string::npos);

    std::atomic<long> done{0}, wrong{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; t++)
        threads.emplace_back([&, t] {
            std::vector<char> out(8 << 20);
            for (size_t i = (size_t)t; !stop.load(); i++) {
                const Op &op = ops[i % ops.size()];
                int rc = op.run(out.data(), (int)out.size());
                if (std::to_string(rc) + " " + out.data() != op.answer)
                    wrong++;
                done++;
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (std::thread &th : threads)
        th.join();
    printf("operations: %ld, wrong answers: %ld\n", done.load(), wrong.load());
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(done.load(), 32);
    // The channel holds one whole outcome of some call.
    std::string last = kpaspnet_result_json();
    EXPECT_EQ(last.front(), '{');
    EXPECT_EQ(last.back(), '}');
}

} // namespace
