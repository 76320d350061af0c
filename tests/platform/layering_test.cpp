// SPDX-License-Identifier: GPL-3.0-or-later
// The platform layer's shape, read from its sources: its include graph has no circle, its
// modules call one another one way only, and the headers the program sees bring no SDL,
// terminal or POSIX header with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path root = ZULAN_SOURCE_DIR;

// The text without comments and string literals, so that neither counts as code.
std::string code_of(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string s = ss.str();
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, 2, "//") == 0) {
            while (i < s.size() && s[i] != '\n')
                ++i;
            out += '\n';
        } else if (s.compare(i, 2, "/*") == 0) {
            const size_t end = s.find("*/", i + 2);
            i = end == std::string::npos ? s.size() : end + 1;
            out += ' ';
        } else if (s.compare(i, 8, "#include") == 0 && (i == 0 || s[i - 1] == '\n')) {
            for (; i < s.size() && s[i] != '\n'; ++i)
                out += s[i];
            out += '\n';
        } else if (s[i] == '"') {
            // A literal: its text goes, the quotes stay.
            out += '"';
            for (++i; i < s.size() && s[i] != '"'; ++i)
                if (s[i] == '\\')
                    ++i;
            out += '"';
        } else if (s[i] == '\'' && i + 2 < s.size()) {
            out += "' '";
            i += s[i + 1] == '\\' ? 3 : 2;
            while (i < s.size() && s[i] != '\'')
                ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string> quoted_includes(const std::string& code) {
    static const std::regex inc(R"re(#\s*include\s*"([^"]+)")re");
    std::vector<std::string> out;
    for (std::sregex_iterator i(code.begin(), code.end(), inc), end; i != end; ++i)
        out.push_back((*i)[1]);
    return out;
}

std::vector<std::string> system_includes(const std::string& code) {
    static const std::regex inc(R"re(#\s*include\s*<([^>]+)>)re");
    std::vector<std::string> out;
    for (std::sregex_iterator i(code.begin(), code.end(), inc), end; i != end; ++i)
        out.push_back((*i)[1]);
    return out;
}

struct File {
    std::string name;     // "platform/display.cpp"
    std::string module;   // "display": the stem, shared by a header and its source
    std::string code;
};

std::vector<File> platform_files() {
    std::vector<File> files;
    for (const auto& e : fs::directory_iterator(root / "platform")) {
        const std::string ext = e.path().extension();
        if (ext != ".h" && ext != ".cpp")
            continue;
        files.push_back({"platform/" + e.path().filename().string(), e.path().stem(), code_of(e.path())});
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });
    return files;
}

using Graph = std::map<std::string, std::set<std::string>>;

// A circle of the graph as "a -> b -> a", or "" when it has none.
std::string circle_in(const Graph& g) {
    std::map<std::string, int> state;   // 1 on the path, 2 done
    std::vector<std::string> path;
    std::string found;
    auto visit = [&](auto&& self, const std::string& n) -> void {
        state[n] = 1;
        path.push_back(n);
        if (auto it = g.find(n); it != g.end())
            for (const std::string& m : it->second) {
                if (!found.empty())
                    break;
                if (state[m] == 1) {
                    auto from = std::find(path.begin(), path.end(), m);
                    for (; from != path.end(); ++from)
                        found += *from + " -> ";
                    found += m;
                } else if (state[m] == 0) {
                    self(self, m);
                }
            }
        path.pop_back();
        state[n] = 2;
    };
    for (const auto& [n, _] : g)
        if (found.empty() && state[n] == 0)
            visit(visit, n);
    return found;
}

std::string edges_of(const Graph& g) {
    std::string out;
    for (const auto& [from, to] : g)
        for (const std::string& t : to)
            out += "  " + from + " -> " + t + "\n";
    return out;
}

// The functions a header declares at namespace scope, qualified as they are called from
// another file ("display::poll", or "kbhit" for the global ones); members are left out.
std::vector<std::string> declared_functions(const std::string& code) {
    static const std::regex decl(
        R"re(^[ \t]*(?:\[\[\w+\]\][ \t]*)?(?:(?:inline|extern|static)[ \t]+)?[\w:<>,*& \t]*[\w>*&][ \t*&]+(\w+)[ \t]*\([^;{}]*\)[ \t]*;)re",
        std::regex::multiline);
    std::vector<std::string> out;
    // Which scope each offset is in: the namespaces around it, or a class body.
    std::vector<std::string> scopes;   // a namespace's name, "" for any other brace
    size_t scanned = 0;
    auto scan_to = [&](size_t pos) {
        for (; scanned < pos; ++scanned) {
            if (code[scanned] == '{') {
                static const std::regex ns(R"re(namespace[ \t]+(\w+)[ \t]*$)re");
                const size_t line = code.rfind('\n', scanned);
                const std::string before = code.substr(line == std::string::npos ? 0 : line + 1,
                                                       scanned - (line == std::string::npos ? 0 : line + 1));
                std::smatch m;
                scopes.push_back(std::regex_search(before, m, ns) ? m[1].str() : "");
            } else if (code[scanned] == '}' && !scopes.empty()) {
                scopes.pop_back();
            }
        }
    };
    for (std::sregex_iterator i(code.begin(), code.end(), decl), end; i != end; ++i) {
        scan_to(size_t(i->position(0)));
        if (std::find(scopes.begin(), scopes.end(), "") != scopes.end())
            continue;   // a member
        std::string q;
        for (const std::string& n : scopes)
            q += n + "::";
        out.push_back(q + (*i)[1].str());
    }
    return out;
}

// Whether the code calls the function: qualified, or plainly from inside its namespace (or
// at global scope for a global one).
bool calls(const std::string& code, const std::string& function) {
    const size_t colons = function.rfind("::");
    const std::string plain = colons == std::string::npos ? function : function.substr(colons + 2);
    const std::string unqualified = R"re((^|[^\w:.>]))re" + plain + R"re(\s*\()re";
    if (colons == std::string::npos)
        return std::regex_search(code, std::regex(unqualified));
    if (std::regex_search(code, std::regex(R"re(\b)re" + function + R"re(\s*\()re")))
        return true;
    const std::string ns = function.substr(0, colons);
    return std::regex_search(code, std::regex("namespace\\s+" + ns + "\\s*\\{")) &&
           std::regex_search(code, std::regex(unqualified));
}

TEST(Layering, TheIncludeGraphOfThePlatformHasNoCircle) {
    Graph g;
    for (const File& f : platform_files()) {
        g[f.name];
        for (const std::string& inc : quoted_includes(f.code))
            if (inc.rfind("platform/", 0) == 0 && inc != f.name)
                g[f.name].insert(inc);
    }
    ASSERT_GT(g.size(), 20u) << "the platform's sources were not found under " << root;
    const std::string circle = circle_in(g);
    EXPECT_EQ(circle, "") << "files including one another in a circle";
}

// The call graph the layer's README states: a module of the platform calls another when one
// of its files includes the other's header and calls a function that header declares. It
// runs one way.
TEST(Layering, ThePlatformsModulesCallOneAnotherOneWay) {
    const std::vector<File> files = platform_files();
    std::map<std::string, std::vector<std::string>> functions;   // header name -> functions
    for (const File& f : files)
        if (f.name.size() > 2 && f.name.compare(f.name.size() - 2, 2, ".h") == 0)
            functions[f.name] = declared_functions(f.code);
    ASSERT_FALSE(functions["platform/display.h"].empty());
    {
        // The declarations are read as they are called: in their namespace, or global.
        const auto& d = functions["platform/display.h"];
        EXPECT_NE(std::find(d.begin(), d.end(), "display::poll"), d.end());
        const auto& r = functions["platform/runtime.h"];
        EXPECT_NE(std::find(r.begin(), r.end(), "kbhit"), r.end());
        EXPECT_NE(std::find(r.begin(), r.end(), "mouse_swap_handler"), r.end());
        EXPECT_TRUE(functions["platform/backend.h"] ==
                    std::vector<std::string>{"display::make_window_backend"})
            << "members are not module functions";
    }
    Graph g;
    for (const File& f : files) {
        g[f.module];
        for (const std::string& inc : quoted_includes(f.code)) {
            const std::string to = fs::path(inc).stem();
            if (inc.rfind("platform/", 0) != 0 || to == f.module)
                continue;
            for (const std::string& fn : functions[inc])
                if (calls(f.code, fn)) {
                    g[f.module].insert(to);
                    break;
                }
        }
    }
    EXPECT_EQ(circle_in(g), "") << "the calls between the platform's modules:\n" << edges_of(g);
    EXPECT_TRUE(g["runtime"].count("pacing")) << "the old API is not read as calling the pacing";
}

// The program's folders from the bottom up: a folder may use those below it, never one above.
const std::map<std::string, int> folder_rank = {
    {"platform", 0}, {"sim", 1}, {"serial", 1}, {"gui", 1}, {"protocol", 2}, {"app", 3}, {"ctl", 3},
};

std::vector<File> folder_files(const std::string& folder) {
    std::vector<File> files;
    for (const auto& e : fs::recursive_directory_iterator(root / folder)) {
        const std::string ext = e.path().extension();
        if (ext != ".h" && ext != ".cpp")
            continue;
        files.push_back({fs::relative(e.path(), root).string(), e.path().stem(), code_of(e.path())});
    }
    return files;
}

// The names of the functions the code defines: a name, its parameters and a body (a control
// statement's parentheses are no definition).
std::set<std::string> defined_names(const std::string& code) {
    static const std::regex def(R"re((\w+)\s*\([^;{}()]*(\([^;{}()]*\)[^;{}()]*)*\)\s*(const\s*)?(noexcept\s*)?(override\s*)?\{)re");
    static const std::set<std::string> control = {"if", "for", "while", "switch", "catch", "return", "sizeof", "defined"};
    std::set<std::string> out;
    for (std::sregex_iterator i(code.begin(), code.end(), def), end; i != end; ++i)
        if (!control.count((*i)[1]))
            out.insert((*i)[1]);
    return out;
}

std::string plain_name(const std::string& function) {
    const size_t colons = function.rfind("::");
    return colons == std::string::npos ? function : function.substr(colons + 2);
}

// No folder's header declares a function that only a folder above it defines (a seam chosen
// by the linker: the folder below would call up into the one above). Each function a header
// declares is defined in its own folder or one below; and no file includes a header of a
// folder above its own.
TEST(Layering, NoFolderCallsOrIncludesAFolderAboveIt) {
    std::map<std::string, std::vector<File>> files;
    std::map<std::string, std::set<std::string>> definitions;   // file name -> names it defines
    for (const auto& [folder, rank] : folder_rank) {
        files[folder] = folder_files(folder);
        for (const File& f : files[folder])
            definitions[f.name] = defined_names(f.code);
    }
    ASSERT_GT(files["protocol"].size(), 5u);
    std::string faults;
    for (const auto& [folder, rank] : folder_rank) {
        for (const File& f : files[folder]) {
            for (const std::string& inc : quoted_includes(f.code)) {
                const std::string top = inc.substr(0, inc.find('/'));
                const auto r = folder_rank.find(top);
                if (r != folder_rank.end() && r->second > rank)
                    faults += f.name + " includes " + inc + " (a folder above)\n";
            }
            if (f.name.size() < 2 || f.name.compare(f.name.size() - 2, 2, ".h") != 0)
                continue;
            for (const std::string& fn : declared_functions(f.code)) {
                bool here_or_below = false;
                std::string above;
                for (const auto& [other, other_rank] : folder_rank)
                    for (const File& g : files[other])
                        if (g.name.compare(g.name.size() - 4, 4, ".cpp") == 0 || g.name == f.name) {
                            if (!definitions[g.name].count(plain_name(fn)))
                                continue;
                            if (other_rank <= rank)
                                here_or_below = true;
                            else
                                above = g.name;
                        }
                if (!here_or_below && !above.empty())
                    faults += f.name + " declares " + fn + ", which only " + above + " (a folder above) defines\n";
            }
        }
    }
    EXPECT_EQ(faults, "");
}

// zulctl's front ends and its plot each wrap one library in one source file: its header
// (and, for the HTTP server, the descriptors it hands over; for the front ends' libraries,
// loaded when serve needs them, the loader in ctl/dynlib) belongs there and nowhere else.
bool wraps_library(const std::string& file, const std::string& header) {
    static const std::map<std::string, std::set<std::string>> wrappers = {
        {"ctl/front/dynlib.cpp", {"dlfcn.h"}},
        {"ctl/front/http.cpp", {"microhttpd.h", "unistd.h"}},
        {"ctl/front/mqtt.cpp", {"mosquitto.h"}},
        {"ctl/front/notify.cpp", {"systemd/sd-daemon.h"}},
        {"ctl/cmd/plot.cpp", {"png.h"}},
    };
    const auto w = wrappers.find(file);
    return w != wrappers.end() && w->second.count(header);
}

// Above the platform, the program sees the PC's services through the layer's headers: no
// file there (header or source), and no platform header it includes (through any chain),
// brings an SDL, terminal or POSIX header with it. Only the C++ library's own headers
// (<atomic>, <cstdint> ...) may come with them.
TEST(Layering, TheFilesAboveThePlatformIncludeNoSystemHeader) {
    std::vector<fs::path> todo;
    for (const char* dir : {"app", "gui", "protocol", "serial", "ctl"})
        for (const auto& e : fs::recursive_directory_iterator(root / dir))
            if (e.path().extension() == ".h" || e.path().extension() == ".cpp")
                todo.push_back(e.path());
    ASSERT_GT(todo.size(), 10u);
    std::set<fs::path> seen;
    std::string faults;
    while (!todo.empty()) {
        const fs::path p = todo.back();
        todo.pop_back();
        if (!seen.insert(p).second)
            continue;
        const std::string code = code_of(p);
        const bool platform = fs::relative(p, root).begin()->string() == "platform";
        const std::string name = fs::relative(p, root).string();
        if (!platform || p.extension() == ".h")
            for (const std::string& s : system_includes(code))
                if ((s.find('.') != std::string::npos || s.find('/') != std::string::npos) &&
                    !wraps_library(name, s))
                    faults += name + " includes <" + s + ">\n";
        for (const std::string& inc : quoted_includes(code))
            if (inc.rfind("platform/", 0) == 0 && fs::exists(root / inc))
                todo.push_back(root / inc);
    }
    EXPECT_GT(seen.size(), 30u);
    EXPECT_EQ(faults, "");
}

} // namespace
