/*
 * Drives the TCP server base class over real loopback connections, with a small subclass that
 * writes down what the base hands it. Bytes sent by a client come back as parseMsg or
 * parseNotification calls, which add one text line to a shared, mutex-guarded list; the tests poll
 * that list until it matches. Server, log and client work run at their own pace, so results are
 * awaited with a time limit rather than checked at once.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../tools/ipc_client/IpcClient.h"
#include "connectors/service/InterProcessServerBase.h"
#include "support/ScratchRoot.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using QivTest::waitUntil;

// An endpoint that records what reaches the derived class.
class RecordingEndpoint : public Qiv::InterProcessServerBase {
public:
    // The call sits in the constructor body, where mutex and seen already exist and virtual calls
    // resolve to this class; neither would hold inside the base constructor.
    explicit RecordingEndpoint(const std::string& portFile) : InterProcessServerBase(0, portFile, true) {
        openRequests();
    }
    // Stopping here, not only in the base destructor, comes while the list, the mutex and the
    // overrides are still alive. A test may have stopped the server already, so this can be the
    // second stop.
    ~RecordingEndpoint() override { stopTCPServer(); }

    void parseMsg(const Qiv::InterProcessTypes::MsgHeader& header, uint8_t* payload, uint32_t size,
                  Qiv::TCPConnectionProxy*, uint32_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The text is built from the pointer and the size, so the payload needs no terminating
        // zero. Type 3 with "payload-one" becomes "msg 3 payload-one".
        seen.push_back("msg " + std::to_string(header.msgType) + " " + std::string(payload, payload + size));
    }
    void parseNotification(const Qiv::InterProcessTypes::MsgHeader& header, Qiv::TCPConnectionProxy*,
                           uint32_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back("note " + std::to_string(header.msgType));
        if (header.msgType == Qiv::InterProcessTypes::TERMINATE_CONTROL_MSG) {
            // Runs with the mutex held, so nothing reached from here on this thread may lock it
            // again.
            notifyAll(Qiv::InterProcessTypes::TERMINATE_CONTROL_MSG);
        }
    }
    void disconnectClient(uint32_t) override {}

    // Returns a copy taken under the lock, so a test can compare it while more messages are being
    // recorded.
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

private:
    std::mutex mutex;
    std::vector<std::string> seen;
};

class Endpoint : public ::testing::Test {
protected:
    void SetUp() override {
        root = &QivTest::ScratchRoot::get();
        portFile = root->path() + "/queues/endpoint_port.dat";
        std::filesystem::create_directories(root->path() + "/queues");
        endpoint = std::make_unique<RecordingEndpoint>(portFile);
    }

    // Uses EXPECT because ASSERT needs a function returning void. After a failed connect the
    // client is still returned, and the test goes on with it.
    std::unique_ptr<QivIpc::Client> connect() {
        auto client = std::make_unique<QivIpc::Client>();
        std::string error;
        EXPECT_TRUE(client->connect(endpoint->getPort(), error)) << error;
        return client;
    }

    QivTest::ScratchRoot* root = nullptr;
    std::string portFile;
    // Clients are locals of the test bodies, so they are gone before the fixture destroys the
    // endpoint.
    std::unique_ptr<RecordingEndpoint> endpoint;
};

// The header announces exactly the bytes appended: "two" gives a size of 3.
QivIpc::Bytes withPayload(uint32_t type, const std::string& payload) {
    QivIpc::Bytes bytes = QivIpc::header(type, static_cast<uint32_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// However the stream is cut, each message arrives whole and the next one
// starts where it should.
TEST_F(Endpoint, MessagesArriveWholeHoweverTheStreamIsSplit) {
    auto client = connect();
    const QivIpc::Bytes first = withPayload(3, "payload-one");
    QivIpc::Bytes stream = first;
    const QivIpc::Bytes note = QivIpc::header(Qiv::InterProcessTypes::START_SERVICE_MSG);
    stream.insert(stream.end(), note.begin(), note.end());
    const QivIpc::Bytes second = withPayload(5, "two");
    stream.insert(stream.end(), second.begin(), second.end());
    // Cuts inside the first header, inside the payload, and across the
    // second header.
    const std::vector<std::size_t> cuts = {7, 25, 40, 45, stream.size()};
    std::size_t from = 0;
    for (std::size_t to : cuts) {
        // Cuts are end offsets into the stream, so the pieces are bytes 0-6, 7-24, 25-39, 40-44
        // and the rest.
        ASSERT_TRUE(client->sendRaw(stream.data() + from, to - from));
        from = to;
        // Without the pause TCP could join the pieces, and the receiver would never see a partial
        // message.
        std::this_thread::sleep_for(30ms);
    }
    const std::vector<std::string> expected = {"msg 3 payload-one", "note 9", "msg 5 two"};
    EXPECT_TRUE(waitUntil([&] { return endpoint->got() == expected; }, 3s));
    // Reads the list afresh, and on failure prints what arrived, which the wait above cannot do.
    EXPECT_EQ(endpoint->got(), expected);
}

// A payload length beyond the cap ends that connection only.
TEST_F(Endpoint, AnOversizedPayloadClosesOnlyItsConnection) {
    QivTest::LogMark mark;
    auto other = connect();
    auto bad = connect();
    // Only the header is sent, so the connection has to be closed on the announced size alone.
    ASSERT_TRUE(bad->sendRaw(QivIpc::header(9, 0xFFFFFFFFu)));
    EXPECT_TRUE(bad->closedWithin(3s));
    EXPECT_TRUE(mark.eventually("announced a payload of 4294967295 bytes"));
    ASSERT_TRUE(other->send(Qiv::InterProcessTypes::MONITOR_MSG));
    // Equality with a single entry also shows that the oversized message was never handed on.
    EXPECT_TRUE(waitUntil([&] { return endpoint->got() == std::vector<std::string>{"note 6"}; }, 3s));
    // The cap itself is still accepted.
    const std::string largest(Qiv::InterProcessServerBase::kMaxPayloadSize, 'x');
    ASSERT_TRUE(other->sendRaw(withPayload(4, largest)));
    EXPECT_TRUE(waitUntil([&] { return endpoint->got().size() == 2; }, 3s));
}

// After an oversized announcement the connection reads nothing more: the
// requests queued behind it are not carried out, nor logged one by one.
TEST_F(Endpoint, NothingQueuedBehindAnOversizedAnnouncementIsRead) {
    QivTest::LogMark mark;
    auto bad = connect();
    QivIpc::Bytes stream = QivIpc::header(9, 0xFFFFFFFFu);
    for (int i = 0; i < 500; ++i) {
        // Even rounds announce another oversized payload, odd ones are valid notifications without
        // payload. Reading on would therefore show up both as extra log lines and as recorded
        // entries.
        const QivIpc::Bytes more = QivIpc::header(i % 2 ? 9 : 10, i % 2 ? 0 : 0xFFFFFFFFu);
        stream.insert(stream.end(), more.begin(), more.end());
    }
    ASSERT_TRUE(bad->sendRaw(stream));
    EXPECT_TRUE(bad->closedWithin(3s));
    // The count and the empty list mean something only once receiving has ended; checked earlier,
    // they could pass too soon.
    ASSERT_TRUE(mark.eventually("TCP connection : 0 receive context will terminate.", 5s));
    EXPECT_EQ(mark.count("announced a payload of"), 1u);
    EXPECT_TRUE(endpoint->got().empty());
}

// A broadcast reaches every client, the sender too; after the stop nothing
// is sent and the port file is gone.
TEST_F(Endpoint, BroadcastReachesEveryClientUntilTheStop) {
    std::ifstream in(portFile);
    std::string written;
    std::getline(in, written);
    EXPECT_EQ(written, std::to_string(endpoint->getPort()));
    std::vector<std::unique_ptr<QivIpc::Client>> clients;
    for (int i = 0; i < 6; ++i) clients.push_back(connect());
    // A client's connect can return before the server has listed it, and a broadcast sent then
    // would miss it.
    ASSERT_TRUE(waitUntil([&] { return endpoint->connectionCount() == 6; }, 3s));
    ASSERT_TRUE(clients[2]->send(Qiv::InterProcessTypes::TERMINATE_CONTROL_MSG));
    for (auto& client : clients) {
        auto message = client->read(3s);
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->type, Qiv::InterProcessTypes::TERMINATE_CONTROL_MSG);
        EXPECT_TRUE(message->payload.empty());
    }
    endpoint->stopTCPServer();
    EXPECT_FALSE(std::filesystem::exists(portFile));
    // Marked after the stop, so that only the broadcast below can add the line looked for.
    QivTest::LogMark mark;
    endpoint->notifyAll(Qiv::InterProcessTypes::TERMINATE_CONTROL_MSG);
    for (auto& client : clients) {
        EXPECT_FALSE(client->read(200ms).has_value());
    }
    EXPECT_FALSE(mark.contains("Something went wrong during send packet"));
}

// Clients that have gone are dropped, with their threads, at the next run().
TEST_F(Endpoint, GoneClientsArePrunedByRun) {
    for (int i = 0; i < 20; ++i) {
        // Destroyed at the end of its round, right after sending; its message must still be
        // recorded.
        auto client = connect();
        ASSERT_TRUE(client->send(Qiv::InterProcessTypes::MONITOR_MSG));
    }
    ASSERT_TRUE(waitUntil([&] { return endpoint->got().size() == 20; }, 5s));
    auto kept = connect();
    ASSERT_TRUE(waitUntil(
        [&] {
            // Runs on every poll, since one pass may come before the server has noticed all the
            // closed clients.
            endpoint->run();
            return endpoint->connectionCount() == 1;
        },
        5s));
    // The count alone doesn't tell which connection survived; a 21st entry shows that it is the
    // live one.
    ASSERT_TRUE(kept->send(Qiv::InterProcessTypes::MONITOR_MSG));
    EXPECT_TRUE(waitUntil([&] { return endpoint->got().size() == 21; }, 3s));
}

}  // namespace
