/*
 * Makes a uniquely named folder under the system's temporary directory, gives it "config" and
 * "logs" subfolders, and points QIV_INSTALL_ROOT at it. The object owns the folder: all that tests
 * put there through write() or by its path goes when the object is destroyed.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace QivTest {

// A fresh install root for one test process, published through
// QIV_INSTALL_ROOT. Create it before the first path or configuration use.
class TempInstallRoot {
public:
    explicit TempInstallRoot(const std::string& mainConfig = defaultMainConfig()) {
        // mkdtemp overwrites the six X in place, so it needs a writable, null-terminated copy.
        std::string pattern = (std::filesystem::temp_directory_path() / "qiv-test-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
        root = buffer.data();
        std::filesystem::create_directories(root / "config");
        std::filesystem::create_directories(root / "logs");
        // An empty text leaves the root without a main configuration file.
        if (!mainConfig.empty()) {
            write("config/qivconfig.xml", mainConfig);
        }
        ::setenv("QIV_INSTALL_ROOT", root.c_str(), 1);
    }

    ~TempInstallRoot() {
        // With an error code remove_all reports a failure there and the destructor does not throw
        // for it.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // Two owners would both delete the same folder.
    TempInstallRoot(const TempInstallRoot&) = delete;
    TempInstallRoot& operator=(const TempInstallRoot&) = delete;

    static std::string defaultMainConfig() {
        return "<qiv-config>\n\t<logs>\n\t\t<level>5</level>\n\t</logs>\n</qiv-config>\n";
    }

    std::filesystem::path path(const std::string& relative) const { return root / relative; }

    void write(const std::string& relative, const std::string& content) const {
        std::filesystem::create_directories(path(relative).parent_path());
        std::ofstream out(path(relative), std::ios::binary | std::ios::trunc);
        out << content;
    }

    std::string read(const std::string& relative) const {
        // A file that cannot be opened reads as "", just like an empty one.
        std::ifstream in(path(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path root;
};

}  // namespace QivTest
