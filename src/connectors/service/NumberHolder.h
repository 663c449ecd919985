#pragma once

#include <mutex>
#include <optional>
#include <set>

namespace Qiv {

// Hands out numbers from [minimum, maximum), lowest free first, and takes
// them back; no number is out twice at the same time.
template <typename T>
class NumberHolder {
public:
    NumberHolder(T minimum, T maximum) : minimum(minimum), maximum(maximum) {}
    virtual ~NumberHolder() = default;

    // The lowest free number that `use` accepts (use may bind a port with
    // it); none when every free number was refused or none is left. `use`
    // runs under the holder's lock.
    template <typename Use>
    std::optional<T> take(Use use) {
        std::lock_guard<std::mutex> guard(mutex);
        for (T n = minimum; n < maximum; ++n) {
            if (out.count(n) != 0) continue;
            if (use(n)) {
                out.insert(n);
                return n;
            }
        }
        return std::nullopt;
    }

    std::optional<T> take() {
        return take([](T) { return true; });
    }

    void release(T n) {
        std::lock_guard<std::mutex> guard(mutex);
        out.erase(n);
    }

    bool isOut(T n) {
        std::lock_guard<std::mutex> guard(mutex);
        return out.count(n) != 0;
    }

    std::size_t outCount() {
        std::lock_guard<std::mutex> guard(mutex);
        return out.size();
    }

private:
    const T minimum;
    const T maximum;
    std::set<T> out;
    std::mutex mutex;
};

}  // namespace Qiv
