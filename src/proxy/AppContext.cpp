/*
 * Keeps the one context on the heap until destroy(), which deletes its owned beans too; a later
 * instance() builds a new, empty one.
 */
#include "proxy/AppContext.h"

namespace Qiv {

AppContext* AppContextHolder::m_context = nullptr;

AppContext::~AppContext() { reset(); }

void AppContext::reset() {
    // Held while the beans are deleted, so a bean's destructor must not call getBean() on this
    // context.
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& entry : beans) {
        delete entry.second;
    }
    beans.clear();
}

AppContext* AppContextHolder::instance() {
    std::lock_guard<std::mutex> lock(getMutex());
    // The holder mutex is not recursive, so the unlocked form is called here.
    return instancePlain();
}

AppContext* AppContextHolder::instancePlain() {
    if (m_context == nullptr) {
        m_context = new AppContext();
    }
    return m_context;
}

std::mutex& AppContextHolder::getMutex() {
    static std::mutex mtx;
    return mtx;
}

void AppContextHolder::destroy() {
    std::lock_guard<std::mutex> lock(getMutex());
    delete m_context;
    m_context = nullptr;
}

}  // namespace Qiv
