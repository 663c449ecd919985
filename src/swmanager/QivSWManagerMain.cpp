// Entry point of the firmware tool.
#include "swmanager/QivSWManagerApp.h"

int main(int argc, char** argv) { return Qiv::QivSWManagerApp::run(argc, argv); }
