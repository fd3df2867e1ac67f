// A copy of some bytes that ends right before an unreadable page, so any read past the end faults.
#pragma once

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace kptest {

class Guarded {
  public:
    explicit Guarded(const std::string &s)
    {
        long pg = sysconf(_SC_PAGESIZE);
        size_t body = (s.size() + pg - 1) / pg * pg;
        total_ = body + pg;
        base_ = (char *)mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mprotect(base_ + body, pg, PROT_NONE);
        p_ = base_ + body - s.size();
        memcpy(p_, s.data(), s.size());
    }
    ~Guarded() { munmap(base_, total_); }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;
    const char *p() const { return p_; }

  private:
    char *base_;
    char *p_;
    size_t total_;
};

} // namespace kptest
