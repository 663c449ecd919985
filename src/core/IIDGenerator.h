#pragma once

namespace Qiv {

// Hands out element ids for clients.
class IIDGenerator {
public:
    virtual ~IIDGenerator() = default;
    virtual unsigned generate() = 0;
};

}  // namespace Qiv
