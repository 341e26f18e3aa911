// Reference-counted component objects, the records that say what to create
// and for which server, and the class-name registry that creates objects by
// class name (through registered creators or creators found in a library of
// the program folder named after the class).
#pragma once

#include <cstdint>

#include "base/Infra3/ModuleVersion.h"

namespace Orvik {
namespace Component {

namespace Detail {
class CObjectTable;
} // namespace Detail

struct ClassID {
    const char* name;
};

// "Local": the class id of components that need no server.
extern const ClassID localClassId;

// The server a component or client works with. Texts belong to the caller; a
// null text compares as the empty text.
struct ServerInfo {
    const char* ip = nullptr;
    int32_t port = 0;
    const char* userName = nullptr;
    const char* auxText1 = nullptr;
    const char* auxText2 = nullptr;
    uint8_t auxFlag1 = 0;
    uint8_t auxFlag2 = 0;
    const char* auxText3 = nullptr;
    const char* auxText4 = nullptr;
    const char* auxText5 = nullptr;
    const char* auxText6 = nullptr;
    int32_t auxNumber1 = 0;
    const char* auxText7 = nullptr;
    uint8_t auxFlag3 = 0;
    int32_t auxNumber2 = 0;
    int32_t auxNumber3 = 0;
    const char* auxText8 = nullptr;
    const char* auxText9 = nullptr;
    const char* auxText10 = nullptr;
};

// Passed by identity (its address), it means that no server is involved.
extern const ServerInfo emptyServerInfo;

class IUnknown;

// Makes a new object (count 1, not yet handed out) for a server, which may be null.
typedef IUnknown* (*ComponentCreator)(const ServerInfo* serverInfo);

// Base of every component. Counts and the handed-out flag change atomically,
// so any thread may add and release references; the class name and the
// instance flag are set under the component-map lock before the object is
// handed out.
class IUnknown {
public:
    IUnknown();
    virtual ~IUnknown();
    IUnknown(const IUnknown&) = delete;
    IUnknown& operator=(const IUnknown&) = delete;

    // Called once, when the last reference is gone; implementations delete the object.
    virtual void destroy() = 0;
    virtual Infra::CModuleVersion getVersion() const = 0;
    // Marks the object handed out, then counts one more reference.
    virtual int addRef();
    virtual int release();

private:
    struct Internal;
    Internal* m_internal;

    friend int decreaseRefCount(IUnknown* object);
    friend int getRefCount(IUnknown* object);
    friend void setObjectTable(IUnknown* object, Detail::CObjectTable* table);
    friend void makeInstanceForTable(IUnknown* object);
    friend IUnknown* prepareNewObject(IUnknown* object);
    friend IUnknown* prepareSharedInstance(IUnknown* object);
    friend IUnknown* createComponentObject(const char* className, const ServerInfo* serverInfo);
    friend IUnknown* getComponentInstance(const char* className, const ServerInfo* serverInfo);
};

// Drops one reference without disposing of the object.
int decreaseRefCount(IUnknown* object);
int getRefCount(IUnknown* object);
void setObjectTable(IUnknown* object, Detail::CObjectTable* table);
// The hand-out rule for an object put into or found in an object table.
void makeInstanceForTable(IUnknown* object);
// For an object a factory has just made: the caller takes the creator's reference.
IUnknown* prepareNewObject(IUnknown* object);
// For an object a factory may have handed out before: a repeated hand-out counts.
IUnknown* prepareSharedInstance(IUnknown* object);
// 0 for null.
int addRefObject(IUnknown* object);
// 0 for null; a client goes back to the client list instead of being released directly.
int releaseObject(IUnknown* object);

// Class-name registry. Always true; a second registration warns and replaces the creator.
bool registerComponentCreator(const char* className, ComponentCreator creator);
// "create<class>Object" of the library "lib<class>.so" in the program folder
// (both names cut to 31 characters); null when either is missing.
ComponentCreator getDynamicCreator(const char* className);
IUnknown* createComponentObject(const char* className, const ServerInfo* serverInfo);
// The object of the class already made for an equal server (one more
// reference), or a new one, listed for the next request.
IUnknown* getComponentInstance(const char* className, const ServerInfo* serverInfo);
bool destroyComponent(IUnknown* object, const char* className, bool instance);

namespace Detail {

// The text, or the empty text for null.
const char* textOrEmpty(const char* text);
// Text equality with a null text read as the empty text.
bool sameText(const char* a, const char* b);

} // namespace Detail

} // namespace Component
} // namespace Orvik
