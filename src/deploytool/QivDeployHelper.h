#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ZorvVersion.h"

namespace Qiv {

// The operations of the deployment tool. Each prints its own lines on
// standard output and returns 0 or -1.
class QivDeployHelper {
public:
    QivDeployHelper() = delete;

    // Writes a deployment file at outputXml listing, for the running software,
    // the firmware file of every upgradable unit type, once every file is
    // found in inputDir. Each conditional value reads
    // "--hw-type TYPE --firmware-path PATH".
    static int create(const std::string& firmware, const std::string& inputDir, const std::string& outputDir,
                      const std::string& outputXml, const std::vector<std::string>& conditional, bool forced);
    // The same for a given host version.
    static int create(const std::string& firmware, const std::string& inputDir, const std::string& outputDir,
                      const std::string& outputXml, const std::vector<std::string>& conditional, bool forced,
                      const ZorvVersion& host);

    // Copy input into the vendor's folder of "deploy/config/" or "deploy/bin/".
    static int deployXml(const std::string& input, const std::string& vendor);
    static int deployBin(const std::string& input, const std::string& vendor);
    static int deployFile(const std::string& input, const std::string& vendor, const std::string& subfolder);

    // Brings the two discovery timings up to date where the user never
    // changed them. Always 0.
    static int refreshNetworkSettings();

    static void usage(bool hidden);

    // Hardware type (low 16 bits; 0 when not a number) and path of one
    // conditional value; the path is empty when the value names none.
    static void parseConditional(const std::string& value, uint16_t& hwType, std::string& path);

    // One line on standard output, flushed.
    static void print(const std::string& line);
    // The same for a failure, which also goes to the log.
    static void printError(const std::string& line);
};

}  // namespace Qiv
