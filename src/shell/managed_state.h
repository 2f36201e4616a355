// Managed state: one instance per type for the process, reachable by type from every handler and
// thread that holds the application. Registering a type twice is a programming error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace pellwick::shell {

class StateRegistry {
public:
    template <class T, class... Args> T& emplace(Args&&... args) {
        std::lock_guard lock(m_mutex);
        auto [it, inserted] = m_values.try_emplace(std::type_index(typeid(T)));
        if (!inserted) {
            std::fprintf(stderr, "managed state registered twice: %s\n", typeid(T).name());
            std::abort();
        }
        auto value = std::make_shared<T>(std::forward<Args>(args)...);
        it->second = value;
        m_order.emplace_back(typeid(T).name());
        return *value;
    }

    // The registered instance; a missing one is a programming error.
    template <class T> T& get() const {
        T* value = try_get<T>();
        if (!value) {
            std::fprintf(stderr, "managed state not registered: %s\n", typeid(T).name());
            std::abort();
        }
        return *value;
    }

    template <class T> T* try_get() const {
        std::lock_guard lock(m_mutex);
        auto it = m_values.find(std::type_index(typeid(T)));
        return it == m_values.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    // Mangled type names in registration order.
    std::vector<std::string> order() const {
        std::lock_guard lock(m_mutex);
        return m_order;
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_values;
    std::vector<std::string> m_order;
};

} // namespace pellwick::shell
