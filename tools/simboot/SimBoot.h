#pragma once

// A simulated unit bootloader: FLASH and EEPROM of one processor, the
// selected memory and page, and the command set that travels in DFU
// downloads, answered through GETSTATUS and UPLOAD. No transport here:
// SimBootUsb.h answers control transfers, SimBootTunnel.h device frames.
// Written apart from the host's DFU code so that the two check each other.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QivSimBoot {

using Bytes = std::vector<uint8_t>;

// Class requests of USB DFU 1.1.
enum Request : uint8_t {
    DETACH = 0,
    DNLOAD = 1,
    UPLOAD = 2,
    GETSTATUS = 3,
    CLRSTATUS = 4,
    GETSTATE = 5,
    ABORT = 6,
};

// Statuses and states of USB DFU 1.1 that this bootloader reports.
enum Status : uint8_t {
    OK = 0x00,
    errTARGET = 0x01,
    errFILE = 0x02,
    errWRITE = 0x03,
    errCHECK_ERASED = 0x05,
    errADDRESS = 0x08,
    errNOTDONE = 0x09,
    errSTALLEDPKT = 0x0F,
};
enum State : uint8_t {
    dfuIDLE = 0x02,
    dfuDNBUSY = 0x04,
    dfuDNLOAD_IDLE = 0x05,
    dfuERROR = 0x0A,
};

enum Memory : uint8_t { FLASH = 0, EEPROM = 1 };

struct Geometry {
    uint32_t flashSize = 0x42000;
    uint32_t flashPageSize = 512;
    uint32_t bootStart = 0x40000;  // the bootloader's own section, never erased or written
    uint32_t bootEnd = 0x41FFF;
    uint32_t eepromSize = 1024;
    uint32_t eepromPageSize = 32;

    static Geometry atxmega256a3u() { return {}; }
    static Geometry atsam3x8c() { return {0x100000, 256, 0x00000, 0x7FFFF, 1024, 512}; }
};

// The identity a unit keeps at EEPROM 0x70..0x7F (multi-byte fields little-endian).
struct Identity {
    uint16_t vendor = 1;
    uint32_t elementId = 0xFFFFFFFF;
    uint16_t hwType = 0xFFFF;
    uint16_t hwVersion = 0xFFFF;
    uint8_t memoryMapping = 0;
    uint8_t mcuType = 0xFF;
};

// One command as the bootloader understood it.
struct Command {
    enum Kind { Erase, SelectMemory, SelectPage, BlankCheck, Read, Program, StartApp, Leave, Unknown };
    Kind kind = Unknown;
    uint8_t memory = 0;
    uint16_t page = 0;
    uint32_t first = 0;  // low 16 bits, as sent
    uint32_t last = 0;
    std::size_t length = 0;  // bytes of the download
};

// The transfer counter of DNLOAD and UPLOAD requests (wValue), as seen.
struct Setup {
    uint8_t request = 0;
    uint16_t value = 0;
    std::size_t length = 0;
};

class SimBoot {
public:
    static constexpr unsigned kForever = std::numeric_limits<unsigned>::max();

    explicit SimBoot(Geometry g = Geometry::atxmega256a3u())
        : geometry(g), flash(g.flashSize, 0xFF), eeprom(g.eepromSize, 0xFF) {}

    // ---- requests; a false or empty answer is a stalled request ----

    bool requestOut(uint8_t request, uint16_t value, const uint8_t* data, std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        setups.push_back({request, value, n});
        switch (request) {
            case DNLOAD:
                if (state == dfuERROR) return false;
                return download(data, n);
            case CLRSTATUS:
                setStatus(OK, dfuIDLE);
                busyPolls = 0;
                return true;
            case ABORT:
                setStatus(OK, dfuIDLE);
                return true;
            case DETACH:
                return true;
            default:
                return stall();
        }
    }

    std::optional<Bytes> requestIn(uint8_t request, uint16_t value, std::size_t wLength) {
        std::lock_guard<std::mutex> lock(mutex);
        setups.push_back({request, value, wLength});
        switch (request) {
            case GETSTATUS:
                return statusAnswer();
            case GETSTATE:
                return Bytes{state};
            case UPLOAD: {
                if (state == dfuERROR) return std::nullopt;
                if (pendingAddress) return clip(*pendingAddress, wLength);
                if (pendingRead) return clip(readBack(), wLength);
                stall();
                return std::nullopt;
            }
            default:
                stall();
                return std::nullopt;
        }
    }

    // ---- what goes wrong on purpose ----

    // Reads of this FLASH address give a wrong byte: always the same one,
    // or another one on every read; for the first `times` reads only.
    void wrongReadByte(uint32_t address, bool varying, unsigned times = kForever) {
        std::lock_guard<std::mutex> lock(mutex);
        wrongAddress = address;
        wrongVarying = varying;
        wrongReadsLeft = times;
    }
    // The start-application command is refused (a stalled request).
    void refuseStartApp(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        startRefused = on;
    }
    // The empty download that ends the bootloader after the start command is
    // lost on its way: the bootloader never leaves.
    void loseLeave(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        leaveLost = on;
    }
    // After an erase, this many status requests answer "not done" while busy.
    void eraseBusyFor(unsigned polls) {
        std::lock_guard<std::mutex> lock(mutex);
        eraseBusyPolls = polls;
    }
    // After skip answers, the next n are lost (to any request, or only to
    // this one).
    void dropReplies(unsigned n, int onlyRequest = -1, unsigned skip = 0) {
        std::lock_guard<std::mutex> lock(mutex);
        drops = n;
        dropFilter = onlyRequest;
        dropSkip = skip;
    }
    // Answers to an upload through the tunnel come in parts of this size.
    void splitUploads(std::size_t partSize) {
        std::lock_guard<std::mutex> lock(mutex);
        uploadPartSize = std::max<std::size_t>(partSize, 1);
    }
    // After skip status answers, the next n are cut to three bytes.
    void shortStatusFor(unsigned n, unsigned skip = 0) {
        std::lock_guard<std::mutex> lock(mutex);
        shortStatus = n;
        shortSkip = skip;
    }
    // Reads and programming are refused as on a locked device.
    void writeProtect(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        writeProtected = on;
    }

    // For the transports: whether the answer to this request is to be lost.
    bool takeDrop(uint8_t request) {
        std::lock_guard<std::mutex> lock(mutex);
        if (drops == 0 || (dropFilter >= 0 && dropFilter != request)) return false;
        if (dropSkip > 0) {
            --dropSkip;
            return false;
        }
        --drops;
        ++dropped;
        return true;
    }
    std::size_t uploadParts() {
        std::lock_guard<std::mutex> lock(mutex);
        return uploadPartSize;
    }

    // ---- contents ----

    void setIdentity(const Identity& id) {
        std::lock_guard<std::mutex> lock(mutex);
        auto put = [&](uint32_t at, uint64_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) eeprom[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        put(0x71, id.vendor, 2);
        put(0x76, id.elementId, 4);
        put(0x7A, id.hwType, 2);
        put(0x7C, id.hwVersion, 2);
        eeprom[0x7E] = id.memoryMapping;
        eeprom[0x7F] = id.mcuType;
    }
    void fill(Memory m, uint32_t at, const Bytes& bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        Bytes& mem = m == FLASH ? flash : eeprom;
        std::copy(bytes.begin(), bytes.end(), mem.begin() + at);
    }
    Bytes memory(Memory m) {
        std::lock_guard<std::mutex> lock(mutex);
        return m == FLASH ? flash : eeprom;
    }
    Geometry layout() const { return geometry; }

    // ---- what the bootloader saw ----

    std::vector<Command> commands() {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
    std::vector<Setup> requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return setups;
    }
    unsigned droppedReplies() {
        std::lock_guard<std::mutex> lock(mutex);
        return dropped;
    }
    uint8_t currentStatus() {
        std::lock_guard<std::mutex> lock(mutex);
        return status;
    }
    uint8_t currentState() {
        std::lock_guard<std::mutex> lock(mutex);
        return state;
    }
    bool applicationStarted() {
        std::lock_guard<std::mutex> lock(mutex);
        return started;
    }

private:
    static Bytes clip(Bytes b, std::size_t n) {
        if (b.size() > n) b.resize(n);
        return b;
    }

    void setStatus(uint8_t s, uint8_t st) {
        status = s;
        state = st;
    }
    bool fail(uint8_t s) {
        setStatus(s, dfuERROR);
        return true;  // the download itself went through
    }
    bool stall() {
        if (state != dfuERROR) setStatus(errSTALLEDPKT, dfuERROR);
        return false;
    }

    Bytes& selected() { return memorySelected == FLASH ? flash : eeprom; }
    uint32_t base() const { return static_cast<uint32_t>(page) << 16; }
    bool inBoot(uint32_t at) const {
        return memorySelected == FLASH && geometry.bootStart <= geometry.bootEnd && at >= geometry.bootStart &&
               at <= geometry.bootEnd;
    }

    Bytes statusAnswer() {
        if (shortStatus > 0 && shortSkip > 0) {
            --shortSkip;
        } else if (shortStatus > 0) {
            --shortStatus;
            return Bytes{status, 0, 0};
        }
        if (busyPolls > 0) {
            if (busyPolls != kForever) --busyPolls;
            return Bytes{errNOTDONE, 0, 0, 0, dfuDNBUSY, 0};
        }
        return Bytes{status, 0, 0, 0, state, 0};
    }

    Bytes readBack() {
        Bytes out(selected().begin() + pendingRead->first, selected().begin() + pendingRead->second + 1);
        if (memorySelected == FLASH && wrongAddress >= pendingRead->first && wrongAddress <= pendingRead->second &&
            wrongReadsLeft > 0) {
            const uint8_t flip = wrongVarying ? static_cast<uint8_t>(1 + reads % 255) : 0x01;
            out[wrongAddress - pendingRead->first] ^= flip;
            ++reads;
            if (wrongReadsLeft != kForever) --wrongReadsLeft;
        }
        return out;
    }

    // One download: a command, a program block, or the empty download that
    // ends the bootloader after the start command.
    bool download(const uint8_t* d, std::size_t n) {
        pendingAddress.reset();
        if (n == 0) {
            if (startRequested && leaveLost) return true;
            if (startRequested) {
                started = true;
                log.push_back({Command::Leave});
            }
            setStatus(OK, dfuIDLE);
            return true;
        }
        startRequested = false;
        pendingRead.reset();
        auto word = [&](std::size_t at) { return static_cast<uint32_t>(d[at] << 8 | d[at + 1]); };
        if (n == 3 && d[0] == 0x04 && d[1] == 0x00 && d[2] == 0xFF) return erase();
        if (n == 3 && d[0] == 0x04 && d[1] == 0x03 && d[2] == 0x00) {
            log.push_back({Command::StartApp});
            if (startRefused) return stall();
            startRequested = true;
            setStatus(OK, dfuDNLOAD_IDLE);
            return true;
        }
        if (n == 4 && d[0] == 0x06 && d[1] == 0x03 && d[2] == 0x00) {
            log.push_back({Command::SelectMemory, d[3]});
            if (d[3] > EEPROM) return fail(errTARGET);
            memorySelected = static_cast<Memory>(d[3]);
            page = 0;
            return ok();
        }
        if (n == 5 && d[0] == 0x06 && d[1] == 0x03 && d[2] == 0x01) {
            const uint16_t p = static_cast<uint16_t>(word(3));
            log.push_back({Command::SelectPage, memorySelected, p});
            if ((static_cast<uint64_t>(p) << 16) >= selected().size()) return fail(errADDRESS);
            page = p;
            return ok();
        }
        if (n == 6 && d[0] == 0x03 && (d[1] == 0x00 || d[1] == 0x01)) {
            const bool blank = d[1] == 0x01;
            const uint32_t first = word(2), last = word(4);
            log.push_back({blank ? Command::BlankCheck : Command::Read, memorySelected, page, first, last, n});
            const uint64_t to = static_cast<uint64_t>(base()) + last;
            if (first > last || to >= selected().size()) return fail(errADDRESS);
            if (blank) {
                for (uint32_t a = base() + first; a <= to; ++a) {
                    if (selected()[a] != 0xFF) {
                        pendingAddress = Bytes{static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
                        setStatus(errCHECK_ERASED, dfuDNLOAD_IDLE);
                        return true;
                    }
                }
                return ok();
            }
            if (writeProtected) return fail(errFILE);
            pendingRead = std::make_pair(base() + first, static_cast<uint32_t>(to));
            return ok();
        }
        if (d[0] == 0x01 && n >= 64 + 16 + 1) return program(d, n);
        log.push_back({Command::Unknown, memorySelected, page, 0, 0, n});
        return fail(errTARGET);
    }

    bool ok() {
        setStatus(OK, dfuDNLOAD_IDLE);
        return true;
    }

    bool erase() {
        log.push_back({Command::Erase, memorySelected});
        Bytes& mem = selected();
        for (uint32_t a = 0; a < mem.size(); ++a) {
            if (!inBoot(a)) mem[a] = 0xFF;
        }
        busyPolls = eraseBusyPolls;
        return ok();
    }

    // Header (0x01, 0, first, last), data at 64 + first % 64, then the
    // reversed DFU suffix right after the data.
    bool program(const uint8_t* d, std::size_t n) {
        static constexpr uint8_t suffix[16] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x44, 0x46, 0x55,
                                               0x01, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const uint32_t first = static_cast<uint32_t>(d[2] << 8 | d[3]);
        const uint32_t last = static_cast<uint32_t>(d[4] << 8 | d[5]);
        log.push_back({Command::Program, memorySelected, page, first, last, n});
        if (last < first) return fail(errTARGET);
        const std::size_t offset = 64 + first % 64;
        const std::size_t count = last - first + 1;
        if (d[1] != 0x00 || count > 1024 || n != offset + count + 16 ||
            std::memcmp(d + offset + count, suffix, sizeof(suffix)) != 0) {
            return fail(errTARGET);
        }
        for (std::size_t k = 6; k < offset; ++k) {
            if (d[k] != 0) return fail(errTARGET);
        }
        if (writeProtected) return fail(errFILE);
        Bytes& mem = selected();
        if (static_cast<uint64_t>(base()) + last >= mem.size()) return fail(errADDRESS);
        for (std::size_t k = 0; k < count; ++k) {
            const uint32_t a = base() + first + static_cast<uint32_t>(k);
            if (inBoot(a)) return fail(errWRITE);
            // FLASH only clears bits; EEPROM takes the byte as it comes.
            mem[a] = memorySelected == FLASH ? static_cast<uint8_t>(mem[a] & d[offset + k]) : d[offset + k];
        }
        return ok();
    }

    std::mutex mutex;
    Geometry geometry;
    Bytes flash;
    Bytes eeprom;
    Memory memorySelected = FLASH;
    uint16_t page = 0;
    uint8_t status = OK;
    uint8_t state = dfuIDLE;
    unsigned busyPolls = 0;
    bool startRequested = false;
    bool started = false;
    bool leaveLost = false;
    std::optional<Bytes> pendingAddress;
    std::optional<std::pair<uint32_t, uint32_t>> pendingRead;

    unsigned eraseBusyPolls = 0;
    uint32_t wrongAddress = std::numeric_limits<uint32_t>::max();
    bool wrongVarying = false;
    unsigned wrongReadsLeft = kForever;
    bool startRefused = false;
    unsigned reads = 0;
    unsigned drops = 0;
    int dropFilter = -1;
    unsigned dropSkip = 0;
    unsigned dropped = 0;
    std::size_t uploadPartSize = 1200;
    unsigned shortStatus = 0;
    unsigned shortSkip = 0;
    bool writeProtected = false;

    std::vector<Command> log;
    std::vector<Setup> setups;
};

}  // namespace QivSimBoot
