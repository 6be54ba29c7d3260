// The layering of src/: every quoted include names a module folder, and a
// module may include only modules on its own layer or below, never one above
// it, and no chain of includes may lead back to where it started.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace architecture_test {

namespace {

namespace fs = std::filesystem;

// The picture of the layers, top first. A module sees only what is on its
// own line or below it; a new module gets a line here before it builds.
const std::vector<std::vector<std::string>> kLayers = {
    {"main"},                                        // the entry point: calls app::run
    {"app"},                                         // composition: modes, the command table, start-up hooks
    {"gdt_smoke", "startup_smoke"},                  // self-test modes on the shell
    {"connector", "linux_desktop_app", "wallet", "contracts", "avv_download"},
    {"lan_discovery", "gdt_import", "station", "updater", "taskbar", "linux_desktop"},
    {"shell"},                                       // window, bridge, assets, dispatcher, tasks
    {"platform"},                                    // thin wrappers on libraries
};

using Graph = std::map<std::string, std::map<std::string, std::string>>;  // from -> to -> first file

std::map<std::string, int> ranks() {
    std::map<std::string, int> out;
    for (size_t i = 0; i < kLayers.size(); ++i)
        for (const auto& m : kLayers[i]) out[m] = static_cast<int>(kLayers.size() - i);
    return out;
}

std::string module_of(const fs::path& relative) {
    auto it = relative.begin();
    std::string first = it->string();
    return ++it == relative.end() ? relative.stem().string() : first;
}

// Module-to-module edges from the quoted includes of every source file.
Graph read_includes(const fs::path& src, std::vector<std::string>* unknown) {
    Graph graph;
    const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
        fs::path rel = fs::relative(entry.path(), src);
        std::string from = module_of(rel);
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, include)) continue;
            std::string target = m[1];
            auto slash = target.find('/');
            // A bare name is a file of the same folder or a generated table.
            if (slash == std::string::npos) continue;
            std::string to = target.substr(0, slash);
            if (to == from) continue;
            if (!fs::is_directory(src / to)) {
                unknown->push_back(rel.string() + " includes \"" + target + "\", which is no module of src/");
                continue;
            }
            graph[from].emplace(to, rel.string());
        }
    }
    return graph;
}

// Edges that point upwards in the picture, and modules it does not place.
std::vector<std::string> layer_faults(const Graph& graph) {
    auto rank = ranks();
    std::vector<std::string> faults;
    std::set<std::string> unplaced;
    for (const auto& [from, edges] : graph) {
        for (const auto& [to, file] : edges) {
            for (const auto& m : {from, to})
                if (!rank.count(m) && unplaced.insert(m).second)
                    faults.push_back("module " + m + " has no layer in the picture");
            if (rank.count(from) && rank.count(to) && rank[to] > rank[from])
                faults.push_back(file + ": " + from + " includes " + to + ", a layer above it");
        }
    }
    return faults;
}

// Every cycle of module includes, as "a -> b -> a".
std::vector<std::string> cycles(const Graph& graph) {
    std::vector<std::string> found;
    std::set<std::string> reported;
    std::map<std::string, int> state;  // 0 new, 1 on the path, 2 done
    std::vector<std::string> path;
    std::function<void(const std::string&)> visit = [&](const std::string& m) {
        state[m] = 1;
        path.push_back(m);
        auto it = graph.find(m);
        if (it != graph.end()) {
            for (const auto& [to, file] : it->second) {
                if (state[to] == 1) {
                    std::string text;
                    auto start = std::find(path.begin(), path.end(), to);
                    for (auto p = start; p != path.end(); ++p) text += *p + " -> ";
                    text += to + " (" + file + ")";
                    if (reported.insert(text).second) found.push_back(text);
                } else if (state[to] == 0) {
                    visit(to);
                }
            }
        }
        path.pop_back();
        state[m] = 2;
    };
    for (const auto& [m, edges] : graph)
        if (state[m] == 0) visit(m);
    return found;
}

std::string joined(const std::vector<std::string>& lines) {
    std::ostringstream out;
    for (const auto& l : lines) out << "\n  " << l;
    return out.str();
}

TEST(Architecture, IncludesLookOnlyDownAndNeverInACircle) {
    fs::path src = fs::path(KELVO_SOURCE_DIR) / "src";
    std::vector<std::string> unknown;
    Graph graph = read_includes(src, &unknown);
    ASSERT_FALSE(graph.empty());
    EXPECT_TRUE(unknown.empty()) << joined(unknown);
    auto faults = layer_faults(graph);
    EXPECT_TRUE(faults.empty()) << "includes against the layers:" << joined(faults);
    auto loops = cycles(graph);
    EXPECT_TRUE(loops.empty()) << "modules that include each other:" << joined(loops);
}

// The checks themselves, on small graphs: an upward edge, a module without
// a layer, and a two-module and a three-module loop are all found.
TEST(Architecture, TheChecksFindWhatTheyGuard) {
    Graph up = {{"shell", {{"connector", "shell/x.cpp"}}}};
    EXPECT_EQ(layer_faults(up).size(), 1u);
    Graph down = {{"connector", {{"shell", "connector/x.cpp"}, {"gdt_import", "connector/y.cpp"}}}};
    EXPECT_TRUE(layer_faults(down).empty());
    Graph stranger = {{"app", {{"billing", "app/x.cpp"}}}};
    EXPECT_EQ(layer_faults(stranger).size(), 1u);
    Graph pair = {{"connector", {{"gdt_import", "a"}}}, {"gdt_import", {{"connector", "b"}}}};
    EXPECT_EQ(cycles(pair).size(), 1u);
    Graph ring = {{"a", {{"b", "1"}}}, {"b", {{"c", "2"}}}, {"c", {{"a", "3"}}}};
    EXPECT_EQ(cycles(ring).size(), 1u);
    EXPECT_TRUE(cycles(down).empty());
}

}  // namespace

}  // namespace architecture_test
