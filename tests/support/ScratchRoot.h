#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include "core/LoggerQiv.h"

namespace QivTest {

// One temporary install root per test process, with a main configuration
// file, and the main log written into its "logs/" folder at trace level.
// Must be first used before anything touches the path manager.
class ScratchRoot {
public:
    static ScratchRoot& get() {
        static ScratchRoot root;
        return root;
    }

    const std::string& path() const { return rootPath; }

    // Everything the main log has written so far.
    std::string logText() const {
        std::string text;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(rootPath + "/logs", ec)) {
            if (entry.path().filename().string().rfind(kLogName, 0) != 0) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return text;
    }

    ~ScratchRoot() {
        std::error_code ec;
        std::filesystem::remove_all(rootPath, ec);
    }

private:
    static constexpr const char* kLogName = "qiv_scratch";

    ScratchRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qiv_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        rootPath = pattern;
        ::setenv("QIV_INSTALL_ROOT", rootPath.c_str(), 1);
        std::filesystem::create_directories(rootPath + "/config");
        std::filesystem::create_directories(rootPath + "/logs");
        std::ofstream(rootPath + "/config/qivconfig.xml")
            << "<qiv-config>\n\t<logs>\n\t\t<level>5</level>\n\t\t<files_number>10</files_number>\n"
               "\t</logs>\n</qiv-config>\n";
        Qiv::LoggerQiv::GetInstance()->initialize(kLogName);
        Qiv::LoggerQiv::GetInstance()->setLevel(Qiv::ILoggerLevel::TRACE_LEVEL);
    }

    std::string rootPath;
};

// The main log's lines written since construction.
class LogMark {
public:
    LogMark() : start(ScratchRoot::get().logText().size()) {}
    std::string since() const {
        const std::string text = ScratchRoot::get().logText();
        return text.size() > start ? text.substr(start) : std::string();
    }

private:
    std::size_t start;
};

}  // namespace QivTest
