// Whole-file reads for tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kptest {

// The file's bytes, or "" when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The saved pages of a folder of them (tests/fixtures/pages/<variant>), as its urls.txt lists them:
// {page name, the URL it was saved from} in the file's order; none when it cannot be read.
inline std::vector<std::pair<std::string, std::string>> saved_page_urls(const std::string &dir)
{
    std::vector<std::pair<std::string, std::string>> v;
    std::istringstream in(read_file(dir + "/urls.txt"));
    std::string name, url;
    while (in >> name >> url)
        v.emplace_back(name, url);
    return v;
}

} // namespace kptest
