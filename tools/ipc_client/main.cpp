// qiv_ipc_client: a local client of the service's inter-process link for
// scripted tests and for trying the link by hand. Commands run in order on
// one connection; each prints one line per result.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "IpcClient.h"

namespace {

// Turns the command line into a sequence of calls on one QivIpc::Client and one bridge socket, and
// into an exit status. Leading options settle the port and the waiting time; main then connects,
// opens the bridge socket and walks the remaining words, each command taking its own operands when
// it is reached. The port list from "connections" links commands: bridge-send and bridge-recv look
// their target up in it, so they need an earlier "connections" in the same run. A missing answer
// sets the status to 1 and the run goes on, while a usage error ends it with 2.
const char* kUsage =
    "usage: qiv_ipc_client [--port N | --port-file PATH] [--wait MS] COMMAND...\n"
    "\n"
    "Connects to the service's inter-process port on 127.0.0.1 (default 50166; the supervisor's\n"
    "with --port-file INSTALL_ROOT/queues/zorv_supervisor_file.dat) and runs the\n"
    "commands in order on that one connection:\n"
    "  connections         ask for the bridges; prints \"ports: P1 P2 ...\"\n"
    "  monitor             heartbeat; prints \"monitor: echoed\"\n"
    "  sw-incompatibility  prints \"sw-incompatibility: 0\" or \"... 1\"\n"
    "  terminate           asks the service to end\n"
    "  restart-midi        asks the service to restart its MIDI engine\n"
    "  shutdown-service    to the supervisor: stop the service\n"
    "  start-service       to the supervisor: start the service (a running one is killed first)\n"
    "  restart-service     to the supervisor: stop the service, then start it again\n"
    "  terminate-control   to the supervisor: tell every client to close its control application\n"
    "                      Each of these six holds the connection until the request is seen\n"
    "                      taken and prints \"COMMAND: taken\"; otherwise \"COMMAND: refused (...)\"\n"
    "                      when the server read it and did not carry it out (another user's,\n"
    "                      say), \"COMMAND: not taken, the server closed the connection\",\n"
    "                      \"COMMAND: no answer within MS ms\" or \"COMMAND: not sent\"\n"
    "  bridge-send N HEX   sends the bytes as one datagram to the N-th bridge (from 1) of the\n"
    "                      last \"connections\"\n"
    "  bridge-recv N       prints the next datagram from the N-th bridge, \"bridge N: HEX\", or\n"
    "                      \"bridge N: nothing\"\n"
    "  alarms MS           prints \"alarm: ID STATE\" for each alarm within MS milliseconds\n"
    "  raw HEX             writes the bytes as they are on the TCP connection\n"
    "  closed MS           prints \"closed\" when the service closes the connection within MS ms\n"
    "  sleep MS            waits\n"
    "\n"
    "--wait sets how long a command waits for its answer (default 2000 ms).\n"
    "Exit status: 0 when every command got its answer and every request was taken, 1 when\n"
    "one did not or was not, 2 for bad usage or no connection.\n";

// Returns the exit status so that a caller can report and leave in one statement. With an empty
// problem only the usage text is printed, which --help relies on.
int usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "qiv_ipc_client: " << problem << "\n";
    std::cerr << kUsage;
    return 2;
}

// Must differ from each QivIpc value that requestType returns, or that request would fall through
// to the unknown command branch in main.
constexpr uint32_t kNoRequest = 0xFFFFFFFFu;

// The requests that change something, which the server answers only when it
// has taken them.
uint32_t requestType(const std::string& command) {
    if (command == "terminate") return QivIpc::TERMINATE_SERVICE;
    if (command == "restart-midi") return QivIpc::RESTART_MIDI_ENGINE;
    if (command == "shutdown-service") return QivIpc::SHUTDOWN_SERVICE;
    if (command == "start-service") return QivIpc::START_SERVICE;
    if (command == "restart-service") return QivIpc::RESTART_SERVICE;
    if (command == "terminate-control") return QivIpc::TERMINATE_CONTROL;
    return kNoRequest;
}

// waitMs serves only the noAnswer text; the waiting is over by the time this is called.
std::string describe(QivIpc::Client::Outcome outcome, unsigned long waitMs) {
    switch (outcome) {
        case QivIpc::Client::Outcome::taken: return "taken";
        case QivIpc::Client::Outcome::refused: return "refused (read and not carried out; the server's log says why)";
        case QivIpc::Client::Outcome::ended: return "not taken, the server closed the connection";
        case QivIpc::Client::Outcome::noAnswer: return "no answer within " + std::to_string(waitMs) + " ms";
        case QivIpc::Client::Outcome::notSent: return "not sent";
    }
    // Reached only by a value outside the cases above. main still counts it as a failure, because
    // it compares the outcome with taken and not this text.
    return "not taken";
}

// Digits only, so a sign, a blank or a trailing carriage return fails. Nine digits give at most
// 999999999, which fits a 32-bit unsigned long, so std::stoul cannot throw. On failure out keeps
// its old value.
bool number(const std::string& text, unsigned long& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return false;
    out = std::stoul(text);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    unsigned long port = 50166;
    unsigned long waitMs = 2000;
    std::size_t at = 0;
    // Stops at the first word without a leading "--" and leaves at on it. Options therefore have
    // to come before the commands: a later "--wait" would be taken as a command or an operand.
    for (; at < args.size() && args[at].rfind("--", 0) == 0; ++at) {
        const std::string& option = args[at];
        // The comma operator drops the 2 that usage returns, so asking for help exits with 0.
        if (option == "--help") return usage(""), 0;
        if (at + 1 >= args.size()) return usage(option + " needs a value");
        const std::string& value = args[++at];
        if (option == "--port") {
            if (!number(value, port) || port == 0 || port > 65535) return usage("bad port: " + value);
        } else if (option == "--port-file") {
            std::ifstream in(value);
            std::string text;
            // Only the first line counts, and it must hold nothing but the number. A file that
            // cannot be opened leaves text empty, which number rejects, so both cases end in the
            // same message.
            std::getline(in, text);
            if (!number(text, port) || port == 0 || port > 65535) return usage("no port in " + value);
        } else if (option == "--wait") {
            if (!number(value, waitMs)) return usage("bad wait: " + value);
        } else {
            return usage("unknown option " + option);
        }
    }
    if (at >= args.size()) return usage("no command");

    QivIpc::Client client;
    std::string error;
    // The cast loses nothing: both options that set port refuse values above 65535, and the
    // default lies below that.
    if (!client.connect(static_cast<uint16_t>(port), error)) {
        std::cerr << "qiv_ipc_client: " << error << "\n";
        return 2;
    }
    QivIpc::BridgeSocket bridge;
    if (!bridge.open(error)) {
        std::cerr << "qiv_ipc_client: " << error << "\n";
        return 2;
    }
    const QivIpc::milliseconds wait(waitMs);
    std::vector<uint32_t> ports;
    int status = 0;

    // Maps the 1-based bridge number of the command line to a port. With ports 6001 and 6002, "2"
    // gives ports[1], which is 6002, while "0" and "3" fail. Before the first answered
    // "connections" the list is empty, so every number fails.
    auto bridgePort = [&](const std::string& text, uint32_t& out) {
        unsigned long index = 0;
        if (!number(text, index) || index == 0 || index > ports.size()) return false;
        out = ports[index - 1];
        return true;
    };
    // Null when the command line ends too early. The pointer stays valid because args is not
    // changed after it is built.
    auto operand = [&](std::size_t i) -> const std::string* { return i < args.size() ? &args[i] : nullptr; };

    for (; at < args.size(); ++at) {
        const std::string& command = args[at];
        if (command == "connections") {
            auto got = client.requestConnections(wait);
            // Without an answer the list of an earlier "connections" stays in force for the bridge
            // commands.
            if (!got) {
                std::cout << "ports: no answer" << std::endl;
                status = 1;
                continue;
            }
            ports = *got;
            std::cout << "ports:";
            for (uint32_t p : ports) std::cout << " " << p;
            std::cout << std::endl;
        } else if (command == "monitor") {
            const bool echoed = client.monitor(wait);
            std::cout << "monitor: " << (echoed ? "echoed" : "no answer") << std::endl;
            if (!echoed) status = 1;
        } else if (command == "sw-incompatibility") {
            auto flag = client.swIncompatibility(wait);
            // Two questions in one expression: whether an answer came at all, then what it says. A
            // "0" is an answer like "1" and leaves the status alone.
            std::cout << "sw-incompatibility: " << (flag ? (*flag ? "1" : "0") : "no answer") << std::endl;
            if (!flag) status = 1;
        } else if (const uint32_t type = requestType(command); type != kNoRequest) {
            const auto outcome = client.request(type, wait);
            std::cout << command << ": " << describe(outcome, waitMs) << std::endl;
            if (outcome != QivIpc::Client::Outcome::taken) status = 1;
        } else if (command == "bridge-send" || command == "bridge-recv") {
            uint32_t target = 0;
            const std::string* which = operand(at + 1);
            // Operands are checked only when their command is reached, so a usage error here ends
            // a run whose earlier commands have already taken effect.
            if (which == nullptr || !bridgePort(*which, target)) return usage(command + ": no such bridge");
            ++at;
            if (command == "bridge-send") {
                QivIpc::Bytes datagram;
                const std::string* hex = operand(at + 1);
                if (hex == nullptr || !QivIpc::fromHex(*hex, datagram)) return usage("bridge-send: bad bytes");
                ++at;
                // Success prints nothing; a failed send shows only in the exit status.
                if (!bridge.sendTo(target, datagram)) status = 1;
            } else {
                std::optional<std::pair<QivIpc::Bytes, uint16_t>> got;
                // Datagrams from other bridges are not what was asked for.
                const auto deadline = QivIpc::Clock::now() + wait;
                // The deadline is fixed once and each pass waits only for what is left of it, so
                // stray datagrams cannot prolong the command. With a wait of 2000 ms, one from
                // another port after 500 ms leaves 1500 ms. The loop ends with got either empty or
                // holding a datagram from the target port.
                while ((got = bridge.receive(std::chrono::duration_cast<QivIpc::milliseconds>(
                            deadline - QivIpc::Clock::now()))) &&
                       got->second != target) {
                }
                std::cout << "bridge " << *which << ": " << (got ? QivIpc::toHex(got->first) : "nothing")
                          << std::endl;
                if (!got) status = 1;
            }
        } else if (command == "alarms") {
            unsigned long ms = 0;
            const std::string* text = operand(at + 1);
            if (text == nullptr || !number(*text, ms)) return usage("alarms: bad time");
            ++at;
            const auto deadline = QivIpc::Clock::now() + QivIpc::milliseconds(ms);
            // Listens against a fixed deadline, so a steady stream of alarms does not extend the
            // time. No alarm at all is a valid result and leaves the status unchanged.
            while (auto alarm = client.nextAlarm(
                       std::chrono::duration_cast<QivIpc::milliseconds>(deadline - QivIpc::Clock::now()))) {
                std::cout << "alarm: " << alarm->first << " " << (alarm->second ? 1 : 0) << std::endl;
            }
        } else if (command == "raw") {
            QivIpc::Bytes bytes;
            const std::string* hex = operand(at + 1);
            if (hex == nullptr || !QivIpc::fromHex(*hex, bytes)) return usage("raw: bad bytes");
            ++at;
            // Bytes go out without any framing added here, so a test can send incomplete or
            // malformed messages; later commands share the same connection.
            if (!client.sendRaw(bytes)) status = 1;
        } else if (command == "closed") {
            unsigned long ms = 0;
            const std::string* text = operand(at + 1);
            if (text == nullptr || !number(*text, ms)) return usage("closed: bad time");
            ++at;
            const bool closed = client.closedWithin(QivIpc::milliseconds(ms));
            std::cout << (closed ? "closed" : "still open") << std::endl;
            // A connection that stays open counts as a failure, so a script can use this command
            // as a check.
            if (!closed) status = 1;
        } else if (command == "sleep") {
            unsigned long ms = 0;
            const std::string* text = operand(at + 1);
            if (text == nullptr || !number(*text, ms)) return usage("sleep: bad time");
            ++at;
            // The connection stays open meanwhile, but nothing here reads from it.
            std::this_thread::sleep_for(QivIpc::milliseconds(ms));
        } else {
            return usage("unknown command " + command);
        }
    }
    return status;
}
