/*
 * Guards the binary interface that programs linked against the runtime library rely on. The first
 * test turns pointers to virtual members into slot numbers and compares them with a fixed order.
 * The second compares the type information exported by the loaded library with this program's own,
 * then obtains executors, a manager and replies through a proxy and identifies them with
 * dynamic_cast. For that the proxy is opened and answered by a simulated unit, and the client is
 * initialized and paired before the module is queried.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "ExecutorTestSupport.h"
#include "proxy/ConnectionExecutor.h"
#include "proxy/ControllerExecutor.h"
#include "proxy/IConnection.h"
#include "proxy/IConnectionExecutor.h"
#include "proxy/IControllerExecutor.h"
#include "proxy/IMultiChannelManager.h"
#include "proxy/MultiChannelManager.h"
#include "proxy/messages/ReplyMessages.h"
#include "support/ScratchRoot.h"

namespace {

using namespace QivTest;

// The slot of a virtual operation in its class's table of virtual functions,
// as the Itanium C++ ABI encodes a pointer to a virtual member (offset + 1).
// A virtual destructor takes the first two slots.
template <typename F>
long slotOf(F member) {
    // A pointer to a member function is two words here: the function address or encoded slot, then
    // an adjustment of this. Its bytes are copied because no cast turns such a pointer into an
    // integer.
    struct Representation {
        std::uintptr_t pointer;
        std::ptrdiff_t adjustment;
    };
    static_assert(sizeof(F) == sizeof(Representation));
    Representation r;
    std::memcpy(&r, &member, sizeof r);
    // A non-virtual member stores a function address, taken to be even, so the low bit marks a
    // virtual one. This depends on an ABI that keeps the mark in this word, as x86-64 does.
    if ((r.pointer & 1) == 0) return -1;  // not virtual
    // With 8-byte pointers, slot 2 lies at byte offset 16 and is stored as 17, so (17 - 1) / 8
    // gives 2.
    return static_cast<long>((r.pointer - 1) / sizeof(void*));
}

struct Slot {
    const char* name;
    long slot;
};

// The entry at index i must sit in slot first + i, so the lists below have to follow declaration
// order. With first = 2, getConfigExt at index 9 of its list is expected in slot 11. An operation
// inserted in the middle moves all later ones, and each is reported, because EXPECT_EQ lets the
// loop go on.
void expectOrder(const char* type, const std::vector<Slot>& slots, long first) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        EXPECT_EQ(slots[i].slot, first + static_cast<long>(i)) << type << "::" << slots[i].name;
    }
}

// Programs built against the runtime library call these interfaces by slot:
// the order is a binary interface.
TEST(ExecutorInterface, VirtualOperationsKeepTheirOrder) {
    using Qiv::IConnectionExecutor;
    // These two operations also head the executor lists below, so adding one here would move the
    // later slots of both executor interfaces.
    expectOrder("IConnection",
                {{"getElementId", slotOf(&Qiv::IConnection::getElementId)},
                 {"getVirtualId", slotOf(&Qiv::IConnection::getVirtualId)}},
                2);
    expectOrder("IConnectionExecutor",
                {{"getElementId", slotOf(&IConnectionExecutor::getElementId)},
                 {"getVirtualId", slotOf(&IConnectionExecutor::getVirtualId)},
                 {"initialize", slotOf(&IConnectionExecutor::initialize)},
                 {"discover", slotOf(&IConnectionExecutor::discover)},
                 {"pushParameter", slotOf(&IConnectionExecutor::pushParameter)},
                 {"pushParameters", slotOf(&IConnectionExecutor::pushParameters)},
                 {"pushParameterHigh", slotOf(&IConnectionExecutor::pushParameterHigh)},
                 {"pushParametersHigh", slotOf(&IConnectionExecutor::pushParametersHigh)},
                 {"pushParameterEvent", slotOf(&IConnectionExecutor::pushParameterEvent)},
                 {"getConfigExt", slotOf(&IConnectionExecutor::getConfigExt)},
                 {"setConfigExt", slotOf(&IConnectionExecutor::setConfigExt)},
                 {"pair", slotOf(&IConnectionExecutor::pair)},
                 {"unpair", slotOf(&IConnectionExecutor::unpair)},
                 {"startSWUpgrade", slotOf(&IConnectionExecutor::startSWUpgrade)},
                 {"sendSWUpgradeMsg", slotOf(&IConnectionExecutor::sendSWUpgradeMsg)},
                 {"restartUnit", slotOf(&IConnectionExecutor::restartUnit)},
                 {"isValid", slotOf(&IConnectionExecutor::isValid)},
                 {"isPaired", slotOf(&IConnectionExecutor::isPaired)},
                 {"getControllerExtension", slotOf(&IConnectionExecutor::getControllerExtension)},
                 {"setMaintenanceMode", slotOf(&IConnectionExecutor::setMaintenanceMode)},
                 {"setMaintenanceOperation", slotOf(&IConnectionExecutor::setMaintenanceOperation)},
                 {"getMultiChannelManager", slotOf(&IConnectionExecutor::getMultiChannelManager)},
                 {"getInfo", slotOf(&IConnectionExecutor::getInfo)},
                 {"getParametersConfig", slotOf(&IConnectionExecutor::getParametersConfig)},
                 {"getParametersState", slotOf(&IConnectionExecutor::getParametersState)},
                 {"setParametersSetup", slotOf(&IConnectionExecutor::setParametersSetup)},
                 {"registerParamListener", slotOf(&IConnectionExecutor::registerParamListener)},
                 {"unregisterParamListener", slotOf(&IConnectionExecutor::unregisterParamListener)},
                 {"getHWConfig", slotOf(&IConnectionExecutor::getHWConfig)},
                 {"getPluginHWConfig", slotOf(&IConnectionExecutor::getPluginHWConfig)},
                 {"getConnectionProxy", slotOf(&IConnectionExecutor::getConnectionProxy)}},
                2);
    using Qiv::IControllerExecutor;
    expectOrder("IControllerExecutor",
                {{"getElementId", slotOf(&IControllerExecutor::getElementId)},
                 {"getVirtualId", slotOf(&IControllerExecutor::getVirtualId)},
                 {"setSwitchState", slotOf(&IControllerExecutor::setSwitchState)},
                 {"getSwitchesState", slotOf(&IControllerExecutor::getSwitchesState)},
                 {"registerSwitchListener", slotOf(&IControllerExecutor::registerSwitchListener)},
                 {"unregisterSwitchListener", slotOf(&IControllerExecutor::unregisterSwitchListener)}},
                2);
    using Qiv::ControllerExecutor;
    // The class keeps the interface's slots 2 to 7 and can add its own only behind them, which
    // puts reply in slot 8.
    expectOrder("ControllerExecutor",
                {{"getElementId", slotOf(&ControllerExecutor::getElementId)},
                 {"getVirtualId", slotOf(&ControllerExecutor::getVirtualId)},
                 {"setSwitchState", slotOf(&ControllerExecutor::setSwitchState)},
                 {"getSwitchesState", slotOf(&ControllerExecutor::getSwitchesState)},
                 {"registerSwitchListener", slotOf(&ControllerExecutor::registerSwitchListener)},
                 {"unregisterSwitchListener", slotOf(&ControllerExecutor::unregisterSwitchListener)},
                 {"reply", slotOf(&ControllerExecutor::reply)}},
                2);
    using Qiv::IMultiChannelManager;
    expectOrder("IMultiChannelManager",
                {{"setUnitMode", slotOf(&IMultiChannelManager::setUnitMode)},
                 {"getUnitModeSetup", slotOf(&IMultiChannelManager::getUnitModeSetup)},
                 {"setUnitModeSetup", slotOf(&IMultiChannelManager::setUnitModeSetup)}},
                2);
    // The client's listener: one operation, no destructor in the table.
    EXPECT_EQ(slotOf(&Qiv::IControllerSwitchStateListener::switchStateChanged), 0);
}

// This program links the runtime library: the library exports the type
// information of what it hands out, and what it makes is tested here by type.
TEST(ExecutorInterface, TypeTestsWorkAcrossTheRuntimeLibrary) {
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so a null result
    // means that this program was not linked to it.
    void* library = dlopen(QIV_RUNTIME_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << "the runtime library is not linked: " << dlerror();
    // Each symbol is _ZTI followed by the mangled class name, in which every part has its length
    // in front: 3Qiv, 11IConnection. A renamed class needs its string changed by hand, as the
    // compiler checks only the typeid side.
    const std::vector<std::pair<const char*, const std::type_info*>> types = {
        {"_ZTIN3Qiv11IConnectionE", &typeid(Qiv::IConnection)},
        {"_ZTIN3Qiv19IConnectionExecutorE", &typeid(Qiv::IConnectionExecutor)},
        {"_ZTIN3Qiv18ConnectionExecutorE", &typeid(Qiv::ConnectionExecutor)},
        {"_ZTIN3Qiv19IControllerExecutorE", &typeid(Qiv::IControllerExecutor)},
        {"_ZTIN3Qiv18ControllerExecutorE", &typeid(Qiv::ControllerExecutor)},
        {"_ZTIN3Qiv20IMultiChannelManagerE", &typeid(Qiv::IMultiChannelManager)},
        {"_ZTIN3Qiv19MultiChannelManagerE", &typeid(Qiv::MultiChannelManager)},
    };
    for (const auto& [symbol, here] : types) {
        void* there = dlsym(library, symbol);
        ASSERT_NE(there, nullptr) << symbol << " is not exported";
        // Compared as type_info values, not by address, since library and program may each hold a
        // copy.
        EXPECT_EQ(*static_cast<const std::type_info*>(there), *here) << symbol;
    }
    // The successful dlopen() took a reference of its own; giving it back does not unload a
    // library the program is linked to.
    dlclose(library);

    ScratchRoot::get();
    auto proxy = std::make_shared<TestProxy>();
    proxy->setRoot(chassisTree());
    proxy->setTimeouts(1000, 1000);
    proxy->open();
    SimBehindProxy sim(*proxy);

    // Made inside the library by the proxy's factory.
    std::shared_ptr<Qiv::IConnectionExecutor> executor = proxy->getConnectionExecutor(kModule);
    ASSERT_NE(executor, nullptr);
    EXPECT_NE(dynamic_cast<Qiv::ConnectionExecutor*>(executor.get()), nullptr);
    // Going through the base pointer makes the next two casts depend on run-time type information.
    // The second must fail, because a module's executor is not a controller's.
    Qiv::IConnection* connection = executor.get();
    EXPECT_EQ(dynamic_cast<Qiv::IConnectionExecutor*>(connection), executor.get());
    EXPECT_EQ(dynamic_cast<Qiv::IControllerExecutor*>(connection), nullptr);
    executor->initialize(kClient);
    ASSERT_EQ(executor->pair(zorv_priority_code_e(60), false, false, 1, 0), 0);

    auto manager = executor->getMultiChannelManager();
    EXPECT_NE(dynamic_cast<Qiv::MultiChannelManager*>(manager.get()), nullptr);
    // dynamic_cast of a null pointer is null, so the check on this reply and those on the later
    // ones also fail when no reply came back.
    auto setup = manager->getUnitModeSetup();
    EXPECT_NE(dynamic_cast<Qiv::UnitModeSetupReply*>(setup.get()), nullptr);
    auto state = executor->getParametersState(1);
    EXPECT_NE(dynamic_cast<Qiv::ParametersStateReply*>(state.get()), nullptr);
    auto hw = executor->getHWConfig(1, false);
    EXPECT_NE(dynamic_cast<Qiv::IReplyMessage*>(hw.get()), nullptr);

    // The controller comes from the chassis, the root of the tree, not from the module. The
    // executor it is taken from is a temporary, so this reference to it ends with the statement
    // while the controller stays in use.
    auto controller = proxy->getConnectionExecutor(kChassis)->getControllerExtension();
    ASSERT_NE(controller, nullptr);
    EXPECT_NE(dynamic_cast<Qiv::ControllerExecutor*>(controller.get()), nullptr);
    EXPECT_NE(dynamic_cast<Qiv::IReplyListener*>(controller.get()), nullptr);
    auto switches = controller->getSwitchesState();
    EXPECT_NE(dynamic_cast<Qiv::GetSwitchesReply*>(switches.get()), nullptr);
}

}  // namespace
