#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/FreshRoot.h"
#include "support/LogFiles.h"
#include "support/MainLogCapture.h"
#include "support/TempInstallRoot.h"

namespace QivTest {

// One temporary install root per test process, with a main configuration
// file, and the main log written into its "logs/" folder at trace level.
// Must be first used before anything touches the path manager. When a test
// with a FreshRoot dropped the services since, the next get() sets them up
// on this root again.
class ScratchRoot {
public:
    static ScratchRoot& get() {
        static ScratchRoot root;
        root.reestablish();
        return root;
    }

    std::string path() const { return folder.root.string(); }
    const MainLogCapture& mainLog() const { return log; }

private:
    ScratchRoot()
        : folder("<qiv-config>\n\t<logs>\n\t\t<level>5</level>\n\t\t<files_number>10</files_number>\n"
                 "\t</logs>\n</qiv-config>\n"),
          log(folder.root, "qiv_scratch"),
          generation(servicesGeneration()) {}

    void reestablish() {
        if (generation == servicesGeneration()) return;
        ::setenv("QIV_INSTALL_ROOT", folder.root.c_str(), 1);
        resetServices();
        generation = servicesGeneration();
        log = MainLogCapture(folder.root, "qiv_scratch");
    }

    TempInstallRoot folder;
    MainLogCapture log;
    unsigned generation;
};

// The main log's lines written since construction.
class LogMark : public LogWatch {
public:
    LogMark() : LogWatch(ScratchRoot::get().mainLog().folder(), ScratchRoot::get().mainLog().prefix()) {}
};

}  // namespace QivTest
