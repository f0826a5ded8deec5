// Catches what a call prints on standard error, to hold it to one line on failure, none else.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

class Diagnostics {
  public:
    Diagnostics() : saved_(stderr), capture_(open_memstream(&text_, &size_)) {
        if (capture_ == nullptr)
            abort();
        stderr = capture_;
    }
    ~Diagnostics() {
        stderr = saved_;
        fclose(capture_);
        free(text_);
    }
    Diagnostics(const Diagnostics &) = delete;
    Diagnostics &operator=(const Diagnostics &) = delete;

    // Aborts unless a failure printed exactly one whole line and a success printed nothing.
    void check(bool failed) {
        fflush(capture_);
        bool oneLine = size_ > 0 && text_[size_ - 1] == '\n' &&
                       memchr(text_, '\n', size_) == text_ + size_ - 1;
        if (failed ? !oneLine : size_ != 0) {
            fprintf(saved_, "diagnostics of a %s: '%.*s'\n", failed ? "failure" : "success",
                    static_cast<int>(size_), text_);
            abort();
        }
    }

  private:
    FILE *saved_;
    char *text_ = nullptr;
    size_t size_ = 0;
    FILE *capture_;
};
