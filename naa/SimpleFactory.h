// The adaptive send library's own registry of factories by class name.
#pragma once

namespace Orvik {
namespace NetAutoAdaptor {

// Any thread; one process-wide mutex guards the map of names.
class ISimpleFactory {
public:
    virtual ~ISimpleFactory() = default;

    // false when the name is taken (the first factory stays).
    bool registerFactory(const char* name);
    static ISimpleFactory* findFactory(const char* name);
    // true when an entry was removed.
    static bool unregisterFactory(const char* name);
};

} // namespace NetAutoAdaptor
} // namespace Orvik
