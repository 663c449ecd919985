#pragma once

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "IQiv/QivExport.h"

namespace Qiv {

// The runtime's registry of its top-level objects ("beans"), each kept under
// a text id together with the interface it was registered for.
class QIV_EXPORT AppContext {
public:
    class QIV_EXPORT AbstractInfo {
    public:
        explicit AbstractInfo(const std::type_info& type_) : type(type_) {}
        virtual ~AbstractInfo() = default;
        AbstractInfo(const AbstractInfo&) = delete;
        AbstractInfo& operator=(const AbstractInfo&) = delete;

        const std::type_info& type;
    };

    template <typename I>
    class QIV_EXPORT BeanInfo : public AbstractInfo {
    public:
        BeanInfo(I* bean_, bool owned_) : AbstractInfo(typeid(I)), owned(owned_), bean(bean_) {}
        ~BeanInfo() override {
            if (owned && bean != nullptr) {
                delete bean;
            }
        }

        bool owned;
        I* bean;
    };

    AppContext() = default;
    virtual ~AppContext();
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    // The bean under id, which must have been registered for exactly T.
    template <typename T>
    T* getBean(const std::string& id) const {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = beans.find(id);
        if (found == beans.end()) {
            throw std::runtime_error("bean_not_found: " + id);
        }
        if (auto* info = dynamic_cast<BeanInfo<T>*>(found->second)) {
            return info->bean;
        }
        throw std::runtime_error(id + ": requested type (" + typeid(T).name() + ") is different than " +
                                 " registered type (" + found->second->type.name() + ")");
    }

    // Replaces (and so deletes) whatever was under id. Takes no lock: only the
    // runtime initialiser registers, before other threads use the context.
    template <typename I>
    void registerBean(const std::string& id, I* bean) {
        const auto found = beans.find(id);
        if (found != beans.end()) {
            AbstractInfo* old = found->second;
            beans.erase(found);
            delete old;
        }
        auto* info = new BeanInfo<I>(bean, true);
        try {
            beans.emplace(id, info);
        } catch (...) {
            delete info;
            throw;
        }
    }

    // Deletes every record, and with it every owned bean, in ascending id order.
    void reset();

private:
    std::map<std::string, AbstractInfo*> beans;
    mutable std::mutex mutex;
};

// Holds the one context of the process.
class QIV_EXPORT AppContextHolder {
public:
    // Creates the context when there is none; never null.
    static AppContext* instance();
    // The same without the holder mutex; for the runtime initialiser only.
    static AppContext* instancePlain();
    static std::mutex& getMutex();
    static void destroy();

private:
    static AppContext* m_context;
};

}  // namespace Qiv
