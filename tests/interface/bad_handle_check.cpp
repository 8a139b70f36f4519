// Calls every interface function that takes the object, as found in the public header and
// exported by the library, with a NULL and with a wrong object: each must return
// OV_J2K_ERR_INVALID_HANDLE before it reads any other argument.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "ov_j2k.h"

// The guard returns before any further argument is read, so the remaining arguments
// may be anything; this signature covers every function's integer registers.
using AnyCall = OvJ2kStatus (*)(void*, void*, void*, void*, void*, void*, void*, void*);

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s header library\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    std::string header = text.str();
    std::regex decl(R"(OV_J2K_API\s+OvJ2kStatus\s+(ov_j2k_\w+)\s*\(\s*CodecHandle\s*\*\s*\w*\s*[,)])");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), decl); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1]);
    void* lib = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    alignas(16) unsigned char fake[4096] = {};
    const uint64_t wrong = 0x0BADC0DE;
    std::memcpy(fake, &wrong, sizeof wrong);
    int checked = 0, failed = 0;
    for (const std::string& n : names) {
        auto fn = reinterpret_cast<AnyCall>(dlsym(lib, n.c_str()));
        if (!fn) {
            std::fprintf(stderr, "%s is declared but not exported\n", n.c_str());
            ++failed;
            continue;
        }
        for (void* h : {static_cast<void*>(nullptr), static_cast<void*>(fake)}) {
            OvJ2kStatus st = fn(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            if (st != OV_J2K_ERR_INVALID_HANDLE) {
                std::fprintf(stderr, "%s(%s) returned %d\n", n.c_str(), h ? "wrong object" : "NULL", st);
                ++failed;
            }
        }
        ++checked;
    }
    std::printf("%d of %zu declared functions checked, %d failures\n", checked, names.size(), failed);
    return failed == 0 && checked > 0 && names.size() > 150 ? 0 : 1;
}
