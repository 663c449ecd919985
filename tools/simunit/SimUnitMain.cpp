// qiv_simunit: plays one or more units over UDP on loopback addresses for
// manual and scripted tests of the host side. Commands on standard input
// make the units send frames by themselves or misbehave; SIGTERM stops it.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "SimFrames.h"
#include "SimUdp.h"
#include "SimUnit.h"

namespace {

// Set to 1 by the signal handler and by the quit command, and read by the loop in main, so both
// ways of stopping end in the same shutdown. volatile sig_atomic_t is a type that a signal handler
// may write.
volatile std::sig_atomic_t stopRequested = 0;

// Does nothing but set the flag, because few calls are allowed inside a signal handler; logging
// and stopping the server wait until main sees it.
void onSignal(int) { stopRequested = 1; }

// Serialises the writes of logLine, which main hands to the server and to each unit as their log.
std::mutex logMutex;

// Prefixes the line with local time. The time is taken before the lock, so when callers compete,
// lines can appear slightly out of stamp order.
void logLine(const std::string& line) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // Keeps the part below one second: 1700000005042 ms since the epoch leaves 42, printed as .042
    // by the %03d below.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    // localtime_r fills this local struct, while localtime would return one shared by all callers.
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::lock_guard<std::mutex> lock(logMutex);
    std::fprintf(stderr, "%s.%03d %s\n", stamp, static_cast<int>(ms), line.c_str());
}

// Goes to stdout for --help and to stderr after a command line error. Nothing ties the text to
// parse() and command(), so a new option or command has to be added here by hand.
const char* kUsage =
    "usage: qiv_simunit [--port N] [--discovery-port N] --unit ADDRESS [unit options] [--unit ...]\n"
    "\n"
    "Plays units over UDP. Each unit listens on ADDRESS (a loopback address such as 127.0.0.2)\n"
    "and the data port (default 9020); discovery requests are answered on the discovery port\n"
    "(default: data port + 1). Port 0 lets the system choose.\n"
    "\n"
    "Unit options (apply to the unit named by the last --unit):\n"
    "  --name TEXT               name in the log\n"
    "  --if 1|2                  interface version of element lists and pair replies (default 2)\n"
    "  --id N                    root element id (default 4096 + unit number)\n"
    "  --vendor N                vendor id (default 1)\n"
    "  --hw-type N               hardware type of the root (default 21)\n"
    "  --hw-version N            hardware version (default 1)\n"
    "  --subtype N               hardware subtype of the root and of the children named after it:\n"
    "                            2 two virtual channels, 3 sixteen (e.g. --hw-type 21 --subtype 2\n"
    "                            --child 8192:11 for a host interface with an automation-level unit)\n"
    "  --fw MAJOR.MINOR.BUILD    firmware version (default 1.0.0)\n"
    "  --child ID:HWTYPE[:SLOT[:HWVERSION]]  a sub-unit (repeatable)\n"
    "  --mac AA:BB:CC:DD:EE:FF   MAC address in discovery replies\n"
    "  --refuse-pairs CAUSE      refuse every pair request with this cause\n"
    "  --fault MODE              none, silence, short, long or malformed\n"
    "  --bootloader CPU          sit in the bootloader of CPU (atxmega256a3u or atsam3x8c) and\n"
    "                            answer upgrade frames (17, 19, 22) from a simulated bootloader\n"
    "  --refuse-sw-set CAUSE     refuse the software set before an upgrade with this cause\n"
    "  --upgradable CPU          an accepted software set restarts the unit into a bootloader of\n"
    "                            CPU (atxmega256a3u or atsam3x8c) that holds its identity\n"
    "  --fw-after MAJOR.MINOR.BUILD  the version the unit runs once a bootloader started its\n"
    "                            application (with --bootloader or --upgradable)\n"
    "  --unanswered TYPE         read requests of this message type and never answer (repeatable)\n"
    "  --reboot-ms N             a restart or a hardware configuration takes the unit off the\n"
    "                            network for N ms (default 0: it restarts in place)\n"
    "\n"
    "Commands on standard input (U is the unit number, from 0):\n"
    "  elements U                        send the element list as a change notification\n"
    "  add-child U ID:HWTYPE[:SLOT]      add a sub-unit (send 'elements' to announce it)\n"
    "  remove-child U ID                 remove a sub-unit\n"
    "  pair-end U CLIENT ELEMENT         end a client's pairing\n"
    "  channels U ELEMENT NAME...        channel names of an element, from channel 0\n"
    "  param U CLIENT ELEMENT ID VALUE [VID]  a parameter change for a client\n"
    "  param-high U CLIENT ELEMENT ID VALUE [VID]  the same with a 16-bit value (type 32)\n"
    "  container U SIZE                  the element list in container fragments of SIZE bytes\n"
    "  fault U MODE                      change the fault mode\n"
    "  switch U TYPE ID 0|1              a switch change the unit reports (a chassis, --hw-type 1)\n"
    "  unanswered U TYPE                 leave requests of this message type unanswered\n"
    "  answer U TYPE                     answer requests of this message type again\n"
    "  claim U ID                        take over a root id\n"
    "  disappear U MS                    leave the network for MS milliseconds\n"
    "  quit                              stop\n";

// Result of parse(). main turns each Unit into a SimUnit only after the whole command line has
// been accepted.
struct Options {
    uint16_t port = 9020;
    // 0 means that no discovery port was set; main then leaves the server's own choice in place.
    uint16_t discoveryPort = 0;
    struct Unit {
        QivSim::UnitConfig config;
        std::string address;
        QivSim::Mac mac{};
        QivSim::Fault fault = QivSim::Fault::None;
        std::string bootloader;  // processor of the bootloader the unit sits in; empty: running
        std::string upgradable;  // processor of the bootloader a software set leads to
        // Empty without --fw-after, which main must tell apart from a version given as 0.0.0.
        std::optional<QivSim::FirmwareVersion> after;
        std::vector<uint8_t> unanswered;
    };
    std::vector<Unit> units;
};

// Reads a whole number from 0 to max. Base 0 lets stoul take the prefix into account, so 16, 0x10
// and 020 all give 16. Text without digits makes stoul itself throw, also a std::exception, so
// callers need only one kind of catch.
unsigned long number(const std::string& text, unsigned long max) {
    std::size_t used = 0;
    const unsigned long v = std::stoul(text, &used, 0);
    // used is where stoul stopped reading; without this test 12ab would pass as 12. The check
    // against max is what lets callers cast the result to a narrower type without losing bits.
    if (used != text.size() || v > max) throw std::invalid_argument("bad number: " + text);
    return v;
}

// Cuts text at each separator. An empty part in the middle is kept, so 1::2 gives three parts and
// number() then rejects the empty one. Nothing follows a trailing separator, so 1:2: gives two
// parts, and empty text gives none.
std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) parts.push_back(part);
    return parts;
}

// Takes exactly three parts of at most 65535 each; option serves only to name the culprit in the
// error message.
QivSim::FirmwareVersion version(const std::string& text, const std::string& option) {
    const auto parts = split(text, '.');
    if (parts.size() != 3) throw std::invalid_argument(option + " takes MAJOR.MINOR.BUILD");
    return {static_cast<uint16_t>(number(parts[0], 0xFFFF)), static_cast<uint16_t>(number(parts[1], 0xFFFF)),
            static_cast<uint16_t>(number(parts[2], 0xFFFF))};
}

// Builds a sub-unit from ID:HWTYPE[:SLOT[:HWVERSION]], for --child as well as for the add-child
// command. For example 8192:11 gives id 8192, hardware type 11, slot 0 and the root's hardware
// version.
QivSim::Element parseChild(const std::string& text, const QivSim::Element& root) {
    const auto parts = split(text, ':');
    if (parts.size() < 2 || parts.size() > 4) throw std::invalid_argument("bad child: " + text);
    // Starts from a copy of the root, so whatever the text does not set, such as vendor and
    // subtype, is inherited with the value the root has at this moment. Later changes to the root
    // do not reach the child by themselves.
    QivSim::Element child = root;
    child.id = static_cast<uint32_t>(number(parts[0], 0xFFFFFFFF));
    child.hwType = static_cast<uint16_t>(number(parts[1], 0xFFFF));
    child.slot = parts.size() > 2 ? static_cast<uint8_t>(number(parts[2], 255)) : 0;
    if (parts.size() > 3) child.hwVersion = static_cast<uint16_t>(number(parts[3], 0xFFFF));
    return child;
}

QivSim::Mac parseMac(const std::string& text) {
    const auto parts = split(text, ':');
    if (parts.size() != 6) throw std::invalid_argument("bad MAC: " + text);
    QivSim::Mac mac{};
    for (std::size_t i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(std::stoul(parts[i], nullptr, 16));
    return mac;
}

// Walks the arguments once, from left to right, and throws on the first mistake; main catches that
// and prints the usage. Order matters: an option changes the unit of the last --unit, and a child
// copies the root as set so far.
Options parse(int argc, char** argv) {
    Options o;
    // Returns the argument after the option and moves the caller's i onto it, so the loop's own
    // ++i then steps past the value. It must be called once per option.
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    // The reference points into o.units and is valid only until the next --unit grows the vector,
    // so it must not be kept from one option to the next.
    auto unit = [&](const std::string& option) -> Options::Unit& {
        if (o.units.empty()) throw std::invalid_argument(option + " before any --unit");
        return o.units.back();
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            // Leaves from inside the parser, before main has installed signal handlers or created
            // the server.
            std::exit(0);
        } else if (a == "--port") {
            o.port = static_cast<uint16_t>(number(value(i), 0xFFFF));
        } else if (a == "--discovery-port") {
            o.discoveryPort = static_cast<uint16_t>(number(value(i), 0xFFFF));
        } else if (a == "--unit") {
            Options::Unit u;
            u.address = value(i);
            // The number of units so far becomes this unit's number, the same one that commands
            // use as U. It also makes the default name, id and MAC distinct: the second unit is
            // unit1 with id 4097.
            const auto n = static_cast<uint32_t>(o.units.size());
            u.config.name = "unit" + std::to_string(n);
            u.config.root.id = 4096 + n;
            u.config.root.hwType = 21;
            // The first octet 0x02 marks a locally administered address, which cannot collide with
            // one assigned by a manufacturer. The last two octets vary with the unit number: unit
            // 0 ends in 00:01 and unit 1 in 00:02.
            u.mac = {0x02, 0, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n + 1)};
            o.units.push_back(u);
        } else if (a == "--name") {
            unit(a).config.name = value(i);
        } else if (a == "--if") {
            const auto v = number(value(i), 2);
            if (v < 1) throw std::invalid_argument("--if takes 1 or 2");
            unit(a).config.ifVersion = static_cast<uint8_t>(v);
        } else if (a == "--id") {
            unit(a).config.root.id = static_cast<uint32_t>(number(value(i), 0xFFFFFFFF));
        } else if (a == "--vendor" || a == "--hw-type" || a == "--hw-version") {
            const auto v = static_cast<uint16_t>(number(value(i), 0xFFFF));
            auto& u = unit(a);
            (a == "--vendor" ? u.config.root.vendor : a == "--hw-type" ? u.config.root.hwType
                                                                       : u.config.root.hwVersion) = v;
            // Passes a new vendor on to children named earlier, so --vendor works before or after
            // --child. Hardware version and subtype are not passed on and reach only the children
            // named after them.
            for (auto& c : u.config.children) {
                if (a == "--vendor") c.vendor = v;
            }
        } else if (a == "--subtype") {
            unit(a).config.root.subtype = static_cast<uint8_t>(number(value(i), 255));
        } else if (a == "--fw") {
            // The version is parsed in full before the root is touched, so no half-set version can
            // result.
            const QivSim::FirmwareVersion v = version(value(i), a);
            auto& root = unit(a).config.root;
            root.fwMajor = v.major;
            root.fwMinor = v.minor;
            root.fwBuild = v.build;
        } else if (a == "--fw-after") {
            unit(a).after = version(value(i), a);
        } else if (a == "--upgradable") {
            const std::string type = value(i);
            // Only these two names may pass, because main compares with one of them and takes
            // everything else for the other.
            if (type != "atxmega256a3u" && type != "atsam3x8c")
                throw std::invalid_argument("unknown processor: " + type);
            unit(a).upgradable = type;
        } else if (a == "--child") {
            auto& u = unit(a);
            u.config.children.push_back(parseChild(value(i), u.config.root));
        } else if (a == "--mac") {
            unit(a).mac = parseMac(value(i));
        } else if (a == "--refuse-pairs") {
            auto& u = unit(a);
            // The cause is of use only together with the refusal, so one option sets both.
            u.config.acceptPairs = false;
            u.config.refuseCause = static_cast<uint16_t>(number(value(i), 0xFFFF));
        } else if (a == "--bootloader") {
            const std::string type = value(i);
            if (type != "atxmega256a3u" && type != "atsam3x8c")
                throw std::invalid_argument("unknown processor: " + type);
            auto& u = unit(a);
            u.bootloader = type;
            // In its bootloader a unit reports no firmware version.
            u.config.root.fwMajor = 0xFFFF;
            // These values overwrite an earlier --fw, and a later --fw overwrites them in turn.
            // Children named after this option copy them from the root.
            u.config.root.fwMinor = 0xFFFF;
            u.config.root.swStatus = 0;
        } else if (a == "--refuse-sw-set") {
            auto& u = unit(a);
            u.config.acceptSWSet = false;
            u.config.swSetCause = static_cast<uint16_t>(number(value(i), 0xFFFF));
        } else if (a == "--reboot-ms") {
            unit(a).config.rebootMs = static_cast<unsigned>(number(value(i), 3600000));
        } else if (a == "--unanswered") {
            unit(a).unanswered.push_back(static_cast<uint8_t>(number(value(i), 255)));
        } else if (a == "--fault") {
            // value(i) has already moved i onto the mode, so argv[i] in the message is the
            // rejected text and not the option.
            if (!QivSim::parseFault(value(i), unit(a).fault)) throw std::invalid_argument(std::string("unknown fault: ") + argv[i]);
        } else {
            throw std::invalid_argument("unknown option: " + a);
        }
    }
    // command() relies on this: it uses units.size() - 1 as the highest unit number, which would
    // wrap around with no units.
    if (o.units.empty()) throw std::invalid_argument("no --unit given");
    return o;
}

// One command line from standard input; false on quit.
bool command(const std::string& line, QivSim::SimUdpServer& server,
             std::vector<std::shared_ptr<QivSim::SimUnit>>& units) {
    std::istringstream in(line);
    std::vector<std::string> w;
    // Words are separated by white space and there is no quoting, so no argument, channel names
    // included, can contain a space.
    for (std::string word; in >> word;) w.push_back(word);
    if (w.empty()) return true;
    if (w[0] == "quit") return false;
    if (w.size() < 2) {
        logLine("command needs a unit number: " + line);
        return true;
    }
    // Rejects numbers beyond the last unit by throwing; main logs the message and goes on with the
    // next line.
    const std::size_t u = number(w[1], units.size() - 1);
    QivSim::SimUnit& unit = *units[u];
    // Fetches word k or throws when the line is too short. Word 0 is the command and word 1 the
    // unit, so the command's own arguments start at 2.
    auto arg = [&](std::size_t k) -> const std::string& {
        if (k >= w.size()) throw std::invalid_argument("missing argument in: " + line);
        return w[k];
    };
    if (w[0] == "elements") {
        // u serves as index in units and as the server's unit number alike, which holds because
        // main adds each unit to both in the same order.
        server.sendFromUnit(u, unit.elementListNotification());
    } else if (w[0] == "add-child") {
        // Changes only the unit and sends nothing, so that a test can make several changes and
        // announce them with one elements command.
        unit.addChild(parseChild(arg(2), unit.config().root));
    } else if (w[0] == "remove-child") {
        unit.removeChild(static_cast<uint32_t>(number(arg(2), 0xFFFFFFFF)));
    } else if (w[0] == "pair-end") {
        server.sendFromUnit(u, unit.pairEnd(static_cast<uint32_t>(number(arg(2), 0xFFFFFFFF)),
                                            static_cast<uint32_t>(number(arg(3), 0xFFFFFFFF))));
    } else if (w[0] == "channels") {
        std::vector<QivSim::ChannelName> names;
        // Names start at word 3, which becomes channel 0: "channels 0 4096 Left Right" names
        // channel 0 Left and channel 1 Right. The limit of 255 names keeps the highest channel at
        // 254, within the uint8_t cast. A line without names sends an empty list.
        for (std::size_t k = 3; k < w.size() && names.size() < 255; ++k) {
            names.push_back({static_cast<uint8_t>(k - 3), w[k].substr(0, 255), "", true});
        }
        server.sendFromUnit(u, unit.channelNames(static_cast<uint32_t>(number(arg(2), 0xFFFFFFFF)), names));
    } else if (w[0] == "param") {
        // The VID is the one optional argument, so it is tested by word count instead of through
        // arg(), which would throw when it is absent.
        const uint8_t vid = w.size() > 6 ? static_cast<uint8_t>(number(w[6], 255)) : QivSim::kVidNone;
        server.sendFromUnit(u, unit.parameterChange(static_cast<uint32_t>(number(arg(2), 0xFFFFFFFF)),
                                                    static_cast<uint32_t>(number(arg(3), 0xFFFFFFFF)),
                                                    static_cast<uint8_t>(number(arg(4), 255)),
                                                    static_cast<uint8_t>(number(arg(5), 255)), vid));
    } else if (w[0] == "param-high") {
        // Same word positions as param; the value in word 5 may go up to 65535 here instead of
        // 255.
        const uint8_t vid = w.size() > 6 ? static_cast<uint8_t>(number(w[6], 255)) : QivSim::kVidNone;
        server.sendFromUnit(u, unit.parameterChangeHigh(static_cast<uint32_t>(number(arg(2), 0xFFFFFFFF)),
                                                        static_cast<uint32_t>(number(arg(3), 0xFFFFFFFF)),
                                                        static_cast<uint8_t>(number(arg(4), 255)),
                                                        static_cast<uint16_t>(number(arg(5), 0xFFFF)), vid));
    } else if (w[0] == "container") {
        const std::size_t size = number(arg(2), 1200);
        // Splits one notification and sends the pieces one by one in the order given. A SIZE of 0
        // is raised to 1, since pieces of no bytes could never carry the list.
        for (const auto& f : unit.fragments(unit.elementListNotification(), size == 0 ? 1 : size)) {
            server.sendFromUnit(u, f);
        }
    } else if (w[0] == "fault") {
        // Has no value until parseFault succeeds; the throw on failure keeps it from being used
        // before that.
        QivSim::Fault f;
        if (!QivSim::parseFault(arg(2), f)) throw std::invalid_argument("unknown fault: " + arg(2));
        unit.setFault(f);
    } else if (w[0] == "switch") {
        server.sendFromUnit(u, unit.switchReport(static_cast<uint8_t>(number(arg(2), 255)),
                                                 static_cast<uint8_t>(number(arg(3), 255)), number(arg(4), 1) != 0));
    } else if (w[0] == "unanswered" || w[0] == "answer") {
        // One branch serves both commands: the comparison yields true to start ignoring the type
        // and false to answer it again.
        unit.leaveUnanswered(static_cast<uint8_t>(number(arg(2), 255)), w[0] == "unanswered");
    } else if (w[0] == "claim") {
        unit.claimId(static_cast<uint32_t>(number(arg(2), 0xFFFFFFFF)));
    } else if (w[0] == "disappear") {
        server.disappear(u, std::chrono::milliseconds(number(arg(2), 3600000)));
    } else {
        // A mistyped command is only logged and the function still returns true, so a script's
        // typo does not end the simulation.
        logLine("unknown command: " + w[0]);
    }
    return true;
}

}  // namespace

// Parses the options, builds the units, starts the server and then reads commands until told to
// stop. The exit status is 2 for a bad command line, 1 when the server does not start and 0 after
// a stop.
int main(int argc, char** argv) {
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qiv_simunit: %s\n\n%s", e.what(), kUsage);
        return 2;
    }

    // The empty braces leave sa_flags at 0, without SA_RESTART, so a signal that arrives during a
    // blocking call makes it return early and the loop sees the flag soon.
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    QivSim::SimUdpServer server(options.port, logLine);
    if (options.discoveryPort != 0) server.setDiscoveryPort(options.discoveryPort);
    std::vector<std::shared_ptr<QivSim::SimUnit>> units;
    for (const auto& u : options.units) {
        auto unit = std::make_shared<QivSim::SimUnit>(u.config);
        unit->setLog(logLine);
        if (u.fault != QivSim::Fault::None) unit->setFault(u.fault);
        if (!u.bootloader.empty()) {
            unit->enterBootloader(std::make_shared<QivSimBoot::SimBoot>(
                u.bootloader == "atsam3x8c" ? QivSimBoot::Geometry::atsam3x8c()
                                            : QivSimBoot::Geometry::atxmega256a3u()));
        }
        // The version from the command line, used below as the one after an upgrade when
        // --fw-after was not given.
        const QivSim::FirmwareVersion running{u.config.root.fwMajor, u.config.root.fwMinor, u.config.root.fwBuild};
        // setUpgradable takes the later version along with the bootloader. Without --upgradable
        // the version is handed over separately, and only if --fw-after was given.
        if (!u.upgradable.empty()) {
            unit->setUpgradable(std::make_shared<QivSimBoot::SimBoot>(u.upgradable == "atsam3x8c"
                                                                          ? QivSimBoot::Geometry::atsam3x8c()
                                                                          : QivSimBoot::Geometry::atxmega256a3u()),
                                u.after.value_or(running));
        } else if (u.after) {
            unit->setVersionAfterUpgrade(*u.after);
        }
        for (uint8_t type : u.unanswered) unit->leaveUnanswered(type);
        // Units must be added here and to units in step, since command() uses one index for both.
        server.addUnit(unit, u.address, u.mac);
        units.push_back(unit);
    }
    std::string error;
    if (!server.start(error)) {
        std::fprintf(stderr, "qiv_simunit: %s\n", error.c_str());
        return 1;
    }

    bool readInput = true;
    std::string pending;
    // The 100 ms limit on each wait bounds how long a stop request can go unnoticed while no input
    // arrives.
    while (!stopRequested) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (!readInput || ::poll(&in, 1, 100) <= 0) {
            // Takes the place of poll once input has ended. At end of file poll would report
            // standard input ready at once every time, and the loop would spin.
            if (!readInput) ::usleep(100 * 1000);
            continue;
        }
        char buffer[512];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            readInput = false;  // no more commands; run until signalled
            continue;
        }
        // A read can end in the middle of a line or hold several. With "elements 0\nfau" the first
        // command runs and fau stays in pending until the rest arrives; a command without its
        // newline is not run.
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // Catches per line, so a bad argument costs one command and leaves the units running.
            try {
                if (!command(line, server, units)) stopRequested = 1;
            } catch (const std::exception& e) {
                logLine(std::string("bad command: ") + e.what());
            }
        }
        // All complete lines have been taken out by now, so what is left is one unfinished line;
        // dropping it when it grows past 4096 bytes bounds the memory.
        if (pending.size() > 4096) pending.clear();
    }
    logLine("stopping");
    server.stop();
    return 0;
}
