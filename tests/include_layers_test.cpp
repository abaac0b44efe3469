// No folder of the plug-in or the host includes a header of a layer above its own, so that the
// layers stay a ladder and never a circle: in the plug-in engine < isolation < module < ui, in
// the host interface < toolkit < internals < program. The plug-in includes only the host's
// interface, and its panel the toolkit as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "temp_files.hpp"

namespace fs = std::filesystem;

namespace {

enum class Side { PLUGIN, HOST };

struct Layer {
    const char* name;
    Side side;
    int rank;
};

const Layer LAYERS[] = {
    {"engine", Side::PLUGIN, 0},  {"isolation", Side::PLUGIN, 1}, {"module", Side::PLUGIN, 2},
    {"ui", Side::PLUGIN, 3},      {"interface", Side::HOST, 0},   {"toolkit", Side::HOST, 1},
    {"internals", Side::HOST, 2}, {"program", Side::HOST, 3},
};

struct Prefix {
    const char* prefix;
    const char* layer;
};

// Where each layer's files are, by the start of their path in the tree. The module's own file
// stays at the top of src/, as its log lines name it.
const Prefix FOLDERS[] = {
    {"src/engine/", "engine"},
    {"src/isolation/", "isolation"},
    {"src/module/", "module"},
    {"src/Scriblet.", "module"},
    {"src/ui/", "ui"},
    {"host/include/norvo/", "interface"},
    {"host/include-ui/norvo/ui/", "toolkit"},
    {"host/include-internal/norvo/host/", "internals"},
    {"host/src/", "internals"},
    {"host/app/", "program"},
};

// The host's headers by the prefix they are included with, the longest first.
const Prefix HOST_HEADERS[] = {
    {"norvo/ui/", "toolkit"},
    {"norvo/host/", "internals"},
    {"norvo/", "interface"},
};

// The highest layer of the host that each layer of the plug-in may include, by the plug-in
// layer's name.
const Prefix PLUGIN_REACH[] = {
    {"engine", "interface"},
    {"isolation", "interface"},
    {"module", "interface"},
    {"ui", "toolkit"},
};

// Where a quoted include that is not beside its file is found: the folders on each side's
// include paths.
const char* const PLUGIN_SEARCH[] = {"src/engine", "src/isolation", "src/module", "src", "src/ui"};
const char* const HOST_SEARCH[] = {"host/src", "host/app"};

const Layer* layerNamed(const std::string& name) {
    for (const Layer& layer : LAYERS)
        if (name == layer.name) return &layer;
    return nullptr;
}

const Layer* layerByPrefix(const std::string& text, const Prefix* begin, const Prefix* end) {
    for (const Prefix* p = begin; p != end; ++p)
        if (text.rfind(p->prefix, 0) == 0) return layerNamed(p->layer);
    return nullptr;
}

const Layer* layerOfFile(const std::string& relative) {
    return layerByPrefix(relative, std::begin(FOLDERS), std::end(FOLDERS));
}

bool mayInclude(const Layer& from, const Layer& to) {
    if (from.side == to.side) return to.rank <= from.rank;
    if (from.side == Side::HOST) return false;
    for (const Prefix& reach : PLUGIN_REACH)
        if (std::string(from.name) == reach.prefix) return to.rank <= layerNamed(reach.layer)->rank;
    return false;
}

// The layer of the header that file (relative to root) includes, or null for one outside both
// (the system's, Csound's, a stand-in that is found nowhere).
const Layer* layerOfHeader(const fs::path& root, const std::string& file, bool quoted,
                           const std::string& header) {
    if (!quoted) return layerByPrefix(header, std::begin(HOST_HEADERS), std::end(HOST_HEADERS));
    std::vector<std::string> folders{fs::path(file).parent_path().string()};
    const Layer* own = layerOfFile(file);
    if (own && own->side == Side::PLUGIN)
        folders.insert(folders.end(), std::begin(PLUGIN_SEARCH), std::end(PLUGIN_SEARCH));
    else
        folders.insert(folders.end(), std::begin(HOST_SEARCH), std::end(HOST_SEARCH));
    for (const std::string& folder : folders) {
        fs::path candidate = fs::path(folder) / header;
        if (fs::is_regular_file(root / candidate))
            return layerOfFile(candidate.lexically_normal().generic_string());
    }
    return nullptr;
}

struct Scan {
    // "FILE:LINE (LAYER) includes HEADER (LAYER)", one per include that climbs.
    std::vector<std::string> violations;
    // The layers that had a file scanned.
    std::set<std::string> layersSeen;
};

void scanFile(const fs::path& root, const std::string& file, const Layer& layer, Scan& scan) {
    static const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    std::ifstream in(root / file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::smatch match;
        if (!std::regex_search(line, match, include)) continue;
        bool quoted = match[1] == "\"";
        std::string header = match[2];
        const Layer* target = layerOfHeader(root, file, quoted, header);
        if (!target || mayInclude(layer, *target)) continue;
        scan.violations.push_back(file + ":" + std::to_string(number) + " (" + layer.name +
                                  ") includes " + (quoted ? "\"" : "<") + header +
                                  (quoted ? "\"" : ">") + " (" + target->name + ")");
    }
}

// Every source and header of src/ and host/ under root that belongs to a layer.
Scan scanTree(const fs::path& root) {
    Scan scan;
    for (const char* top : {"src", "host"}) {
        if (!fs::is_directory(root / top)) continue;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / top)) {
            static const std::set<std::string> code{".cpp", ".hpp", ".h", ".c"};
            if (!entry.is_regular_file() || !code.count(entry.path().extension().string()))
                continue;
            std::string file = entry.path().lexically_relative(root).generic_string();
            const Layer* layer = layerOfFile(file);
            if (!layer) continue;
            scan.layersSeen.insert(layer->name);
            scanFile(root, file, *layer, scan);
        }
    }
    return scan;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

TEST(IncludeLayers, NoFileIncludesAHeaderOfAHigherLayer) {
    Scan scan = scanTree(SCRIBLET_SOURCE_DIR);
    EXPECT_TRUE(scan.violations.empty()) << joined(scan.violations);
    // Every layer was found where the table says, so that none is skipped unseen.
    for (const Layer& layer : LAYERS)
        EXPECT_TRUE(scan.layersSeen.count(layer.name)) << layer.name;
}

// A file of a small tree that includes one header; the tree holds every header named here.
struct IncludeCase {
    const char* file;
    const char* include;
    bool allowed;
};

const IncludeCase INCLUDE_CASES[] = {
    // Down the plug-in's ladder, and the host's interface from every layer.
    {"src/ui/Panel.cpp", "\"Engine.hpp\"", true},
    {"src/module/Core.cpp", "\"Channel.hpp\"", true},
    {"src/engine/Engine.cpp", "<norvo/string.hpp>", true},
    {"src/ui/Panel.cpp", "<norvo/ui/widget.hpp>", true},
    // Up the plug-in's ladder.
    {"src/engine/Engine.cpp", "\"Panel.hpp\"", false},
    {"src/isolation/Channel.cpp", "\"Core.hpp\"", false},
    {"src/Scriblet.cpp", "\"Panel.hpp\"", false},
    // Widgets below the panel; the host's internals anywhere in the plug-in.
    {"src/isolation/Channel.cpp", "<norvo/ui/widget.hpp>", false},
    {"src/module/Core.cpp", "<norvo/ui/app.hpp>", false},
    {"src/ui/Panel.cpp", "<norvo/host/log.hpp>", false},
    // The host's ladder.
    {"host/app/main.cpp", "<norvo/host/log.hpp>", true},
    {"host/src/widget.cpp", "<norvo/ui/widget.hpp>", true},
    {"host/include/norvo/engine.hpp", "<norvo/ui/widget.hpp>", false},
    {"host/include-ui/norvo/ui/widget.hpp", "<norvo/host/log.hpp>", false},
    {"host/src/widget.cpp", "\"rack.hpp\"", false},
};

TEST(IncludeLayers, CatchesAnIncludeThatClimbs) {
    const char* const headers[] = {
        "src/engine/Engine.hpp",
        "src/isolation/Channel.hpp",
        "src/module/Core.hpp",
        "src/ui/Panel.hpp",
        "host/app/rack.hpp",
        "host/include/norvo/string.hpp",
        "host/include-ui/norvo/ui/widget.hpp",
        "host/include-internal/norvo/host/log.hpp",
    };
    for (const IncludeCase& c : INCLUDE_CASES) {
        SCOPED_TRACE(std::string(c.file) + " includes " + c.include);
        testfiles::TempDir tree;
        for (const char* header : headers) {
            fs::create_directories(fs::path(tree.path) / fs::path(header).parent_path());
            testfiles::writeFile(tree.path + "/" + header, "#pragma once\n");
        }
        fs::create_directories(fs::path(tree.path) / fs::path(c.file).parent_path());
        testfiles::writeFile(tree.path + "/" + c.file,
                             std::string("// A file.\n#include ") + c.include + "\n");
        Scan scan = scanTree(tree.path);
        if (c.allowed) {
            EXPECT_TRUE(scan.violations.empty()) << joined(scan.violations);
        } else {
            ASSERT_EQ(scan.violations.size(), 1u) << joined(scan.violations);
            EXPECT_EQ(scan.violations[0].rfind(std::string(c.file) + ":2 (", 0), 0u)
                << scan.violations[0];
        }
    }
}

} // namespace
