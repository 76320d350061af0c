#include "platform/options.h"

#include <cstring>

namespace options {
namespace {

std::vector<std::string>& store() {
    static std::vector<std::string> a;
    return a;
}

// glibc hands argc/argv to initialisers; priority 101 runs before the constructors of the
// program's global objects, which have the default priority.
__attribute__((constructor(101))) void capture(int argc, char** argv, char**) {
    std::vector<std::string> a;
    for (int i = 1; i < argc && argv; ++i)
        a.emplace_back(argv[i]);
    store() = std::move(a);
}

bool matches(const std::string& arg, const char* name, std::string* value) {
    const size_t n = std::strlen(name);
    if (arg.compare(0, n, name) != 0)
        return false;
    if (arg.size() == n)
        return true;
    if (arg[n] != '=')
        return false;
    if (value)
        *value = arg.substr(n + 1);
    return true;
}

} // namespace

const std::vector<std::string>& args() { return store(); }

bool flag(const char* name) {
    for (const auto& a : store())
        if (matches(a, name, nullptr))
            return true;
    return false;
}

std::string value(const char* name, const std::string& fallback) {
    const auto& a = store();
    for (size_t i = 0; i < a.size(); ++i) {
        std::string v;
        if (!matches(a[i], name, &v))
            continue;
        if (a[i].size() > std::strlen(name))
            return v;
        if (i + 1 < a.size())
            return a[i + 1];
        return fallback;
    }
    return fallback;
}

void set(const std::vector<std::string>& arguments) { store() = arguments; }

} // namespace options
