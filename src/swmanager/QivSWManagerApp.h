#pragma once

namespace Qiv {

// One run of qiv_sw_manager: the unit-id file commands, or start-up, the
// command line, the connection to the units, one operation and its exit
// code (0 success, -1 failure).
class QivSWManagerApp {
public:
    QivSWManagerApp() = delete;
    static int run(int argc, char** argv);
};

}  // namespace Qiv
