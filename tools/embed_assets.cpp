// Compiles the front end's build folder into a C++ table of brotli streams.
//   dudo-embed-assets FOLDER OUTPUT.cpp [DEPFILE]
// The depfile names every embedded file, so that a new front-end build is picked up.
#include <fstream>
#include <iostream>

#include "embed.hpp"

namespace {

std::string depfile_escape(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '#' || c == '$') out.push_back(c == '$' ? '$' : '\\');
        out.push_back(c);
    }
    return out;
}

// Written beside and renamed over, so an interrupted build never leaves half a table.
bool write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.good()) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: dudo-embed-assets FOLDER OUTPUT.cpp [DEPFILE]\n";
        return 2;
    }
    std::filesystem::path folder = std::filesystem::absolute(argv[1]);
    auto files = embed::read_folder(folder);
    if (!files) {
        std::cerr << "dudo-embed-assets: " << files.error() << "\n";
        return 1;
    }
    auto source = embed::generate(*files);
    if (!source) {
        std::cerr << "dudo-embed-assets: " << source.error() << "\n";
        return 1;
    }
    if (!write_file(argv[2], *source)) {
        std::cerr << "dudo-embed-assets: cannot write " << argv[2] << "\n";
        return 1;
    }
    if (argc == 4) {
        std::string deps = depfile_escape(argv[2]) + ":";
        for (const auto& f : *files) deps += " \\\n  " + depfile_escape((folder.string() + f.key));
        deps += "\n";
        if (!write_file(argv[3], deps)) {
            std::cerr << "dudo-embed-assets: cannot write " << argv[3] << "\n";
            return 1;
        }
    }
    size_t decoded = 0;
    for (const auto& f : *files) decoded += f.bytes.size();
    std::cout << "embedded " << files->size() << " files (" << decoded << " bytes) from "
              << folder.string() << "\n";
    return 0;
}
