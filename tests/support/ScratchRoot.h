#pragma once

#include <filesystem>
#include <string>

#include "support/LogFiles.h"
#include "support/MainLogCapture.h"
#include "support/TempInstallRoot.h"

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

    std::string path() const { return folder.root.string(); }
    const MainLogCapture& mainLog() const { return log; }

private:
    ScratchRoot()
        : folder("<qiv-config>\n\t<logs>\n\t\t<level>5</level>\n\t\t<files_number>10</files_number>\n"
                 "\t</logs>\n</qiv-config>\n"),
          log(folder.root, "qiv_scratch") {}

    TempInstallRoot folder;
    MainLogCapture log;
};

// The main log's lines written since construction.
class LogMark : public LogWatch {
public:
    LogMark() : LogWatch(ScratchRoot::get().mainLog().folder(), ScratchRoot::get().mainLog().prefix()) {}
};

}  // namespace QivTest
