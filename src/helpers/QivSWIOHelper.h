#pragma once

#include <cstdint>
#include <string>

#include "IQiv/SingletonQiv.h"

namespace Qiv {

// The unit-id file: one element id kept between runs of the firmware tool,
// written as "<begin marker><id in decimal><end marker>" scrambled byte by
// byte. Failures are std::runtime_error with the texts below.
class QivSWIOHelper : public SingletonQiv<QivSWIOHelper> {
    friend class SingletonQiv<QivSWIOHelper>;

public:
    // The file every operation works on; set by "--config=".
    std::string path;

    // The id between the markers; 65530 when the content holds no marked id.
    uint32_t getIDFromFile();
    // False for 65530 (never written); true once the file holds the id.
    bool writeIDToFile(uint32_t id);
    bool initIDInFile(uint32_t id);
    // The file's id plus one; true without touching anything when no path is set.
    bool incrementIDInFile();
    // Whether writeIDToFile could replace the file now: a regular file, not a
    // link, that we may write. Asked before a unit is given the file's id.
    bool canUpdateFile() const;

    // Whether a unit may be given id: not one of the reserved 65530 to 65533,
    // nor 4294967295, what a unit presents before it has an id.
    static bool isUnitId(uint32_t id);

    // The same routine both ways.
    std::string encrypt(const std::string& text) const;
    std::string decrypt(const std::string& text) const;

    // "<name>_v<major>-<minor>.<ext>"; 0 and 0 when the name carries no such version.
    void getVersionFromFile(const std::string& name, uint16_t& major, uint16_t& minor);

    static constexpr uint32_t kNoId = 65530;
    // Nothing longer than this is an id file.
    static constexpr std::size_t kMaxFileSize = 4096;

private:
    QivSWIOHelper() = default;

    const char key = 0x5A;
    const std::string beginMarker = "#QIVSW-UNITID-BEG#";
    const std::string endMarker = "#QIVSW-UNITID-END#";
};

}  // namespace Qiv
