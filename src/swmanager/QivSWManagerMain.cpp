#include <iostream>

// Placeholder entry: the command line and its operations are not here yet.
int main() {
    std::cerr << "qiv_sw_manager: not built yet" << std::endl;
    return 255;
}
