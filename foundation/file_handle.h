// An open stdio file that closes itself: what a function opens for its own work is released on
// every path out of it.
#pragma once

#include <cstdio>
#include <memory>

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

using file_handle = std::unique_ptr<std::FILE, file_closer>;
