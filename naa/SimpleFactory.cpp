/*
 * Maps names to factories in one process-wide table, with its mutex held for each lookup or
 * change. The table stores plain pointers and owns none, so a factory must be unregistered before
 * it is destroyed.
 */
#include "naa/SimpleFactory.h"

#include <map>
#include <string>

#include "base/Infra3/SimpleMutex.h"

namespace Orvik {
namespace NetAutoAdaptor {

namespace {

struct Registry {
    Infra::CSimpleMutex mutex;
    std::map<std::string, ISimpleFactory*> factories;

    // Never destroyed: factories unregister themselves at exit.
    static Registry& instance()
    {
        // Built on first use, so a factory may register during static initialization whatever the
        // order of the source files.
        static Registry* registry = new Registry;
        return *registry;
    }
};

} // namespace

bool ISimpleFactory::registerFactory(const char* name)
{
    Registry& registry = Registry::instance();
    Infra::CGuard guard(registry.mutex);
    return registry.factories.emplace(name, this).second;
}

ISimpleFactory* ISimpleFactory::findFactory(const char* name)
{
    Registry& registry = Registry::instance();
    Infra::CGuard guard(registry.mutex);
    // The lock ends with the lookup and does not cover later use of the returned pointer.
    auto it = registry.factories.find(name);
    return it != registry.factories.end() ? it->second : nullptr;
}

bool ISimpleFactory::unregisterFactory(const char* name)
{
    Registry& registry = Registry::instance();
    Infra::CGuard guard(registry.mutex);
    // Removes by name without comparing pointers, so a factory whose registration returned false
    // must not unregister that name, or the first one's entry goes.
    return registry.factories.erase(name) > 0;
}

} // namespace NetAutoAdaptor
} // namespace Orvik
