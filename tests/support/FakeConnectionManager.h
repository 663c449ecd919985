/*
 * Stands in for a connection manager and records selected calls as text, so a test can compare
 * what happened and in which order. A shared base gives empty answers to lookups, and two classes
 * build on it, one per interface. The event list is a single inline variable for the whole program
 * and nothing here empties it, so entries carry over until a test clears them.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connectors/IConnectionManagerExt.h"

namespace QivTest {

// What the fake runtime objects did, in order.
inline std::vector<std::string> events;

// The operations both fakes answer alike.
template <typename Interface>
class FakeManagerBase : public Interface {
public:
    // Recorded so that a test can see when the object ended relative to "terminate".
    ~FakeManagerBase() override { events.push_back("~ConnectionManager"); }
    bool initialize(const char*, const char*) override { return false; }
    bool terminate() override {
        events.push_back("terminate");
        return true;
    }
    std::shared_ptr<Qiv::ConnectionEntry> getElements(uint16_t, uint16_t, uint16_t, uint16_t*) override {
        return {};
    }
    std::shared_ptr<Qiv::ConnectionEntry> getElement(uint32_t) override { return {}; }
    std::shared_ptr<Qiv::IConnectionProxy> getConnection(uint32_t) override { return {}; }
    std::shared_ptr<Qiv::IConnectionExecutor> getConnectionExecutor(uint32_t) override { return {}; }
    void disconnectClient(uint32_t clientId) override { events.push_back("disconnect " + std::to_string(clientId)); }
    void registerTopologyListener(Qiv::IUpdateListener*) override {}
    void unregisterTopologyListener(Qiv::IUpdateListener*) override {}
    void resetConnections() override {}
    int32_t getConnectionType() override { return 0; }
    std::shared_ptr<Qiv::ConnectionEntry> getVersionMismatch(uint16_t*, uint16_t) override { return {}; }
};

// Implements the base interface only, so the extended view must come out null.
class PlainManager : public FakeManagerBase<Qiv::IConnectionManager> {
public:
    bool waitForConnectionInit() override { return true; }
};

// The using-declaration keeps the two-argument initialize visible, because the four-argument
// override below would otherwise hide it from name lookup.
class ExtManager : public FakeManagerBase<Qiv::IConnectionManagerExt> {
public:
    using FakeManagerBase::initialize;
    bool waitForConnectionInit() override {
        events.push_back("waitForConnectionInit");
        return true;
    }
    bool initialize(bool service, bool throughServiceOnly, const char* clientName,
                    Qiv::IApplicationHook* hook) override {
        // For example (true, true, "app", null) gives "initialize service through-service app
        // no-hook", and a null name gives "no-name".
        events.push_back(std::string("initialize ") + (service ? "service" : "client") +
                         (throughServiceOnly ? " through-service" : "") + (clientName ? std::string(" ") + clientName : std::string(" no-name")) +
                         (hook ? " hook" : " no-hook"));
        return true;
    }
};

}  // namespace QivTest
