// Whole-file reads for tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace kptest {

// The file's bytes, or "" when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace kptest
