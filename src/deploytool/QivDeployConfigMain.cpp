// Entry point of the deployment tool.
#include <exception>
#include <iostream>

#include "core/LoggerQiv.h"
#include "deploytool/InputParser.h"
#include "deploytool/QivDeployEntry.h"

int main(int argc, char** argv) {
    try {
        Qiv::LoggerQiv* log = Qiv::LoggerQiv::GetInstance();
        // QivDeployHelper::printError writes to this log as well, so it is set up before any
        // operation can run.
        log->initialize("qiv_config");
        log->setLevel(Qiv::ILoggerLevel::TRACE_LEVEL);
        const Qiv::InputParser args(argc, argv);
        return Qiv::QivDeployEntry::run(args);
    } catch (const std::exception& e) {
        std::cout << "Exception: " << e.what() << std::endl;
    }
    // Reached only through the catch above; a POSIX shell sees this as status 255.
    return -1;
}
