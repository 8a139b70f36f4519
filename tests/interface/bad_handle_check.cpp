// Calls every interface function that takes the object, as found in the public header and
// exported by the library, with a NULL and with a wrong object: each must return
// OV_J2K_ERR_INVALID_HANDLE before it reads any other argument.
#include <dlfcn.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "ov_j2k.h"

// The guard returns before any further argument is read, so the remaining arguments
// may be anything; this signature covers every function's integer registers.
using AnyCall = OvJ2kStatus (*)(void*, void*, void*, void*, void*, void*, void*, void*);

// The names of the functions declared as
//   OV_J2K_API OvJ2kStatus ov_j2k_NAME(CodecHandle* [name] , or )
std::set<std::string> object_functions(const std::string& t) {
    std::set<std::string> names;
    auto space = [&](size_t i) {
        while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
        return i;
    };
    auto word = [&](size_t i) {
        while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_')) ++i;
        return i;
    };
    auto take = [&](size_t i, const char* s) {
        return t.compare(i, std::strlen(s), s) == 0 ? i + std::strlen(s) : std::string::npos;
    };
    for (size_t at = t.find("OV_J2K_API"); at != std::string::npos; at = t.find("OV_J2K_API", at + 1)) {
        size_t i = take(space(at + 10), "OvJ2kStatus");
        if (i == std::string::npos || i == space(i)) continue;
        const size_t name = space(i), end = word(name);
        if (t.compare(name, 7, "ov_j2k_") != 0 || end == name + 7) continue;
        i = take(space(end), "(");
        if (i == std::string::npos) continue;
        i = take(space(i), "CodecHandle");
        if (i == std::string::npos) continue;
        i = take(space(i), "*");
        if (i == std::string::npos) continue;
        i = space(word(space(i)));
        if (i < t.size() && (t[i] == ',' || t[i] == ')')) names.insert(t.substr(name, end - name));
    }
    return names;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s header library\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    std::string header = text.str();
    const std::set<std::string> names = object_functions(header);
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
