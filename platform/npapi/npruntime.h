// Script objects, values and names shared by the browser and a plug-in.
#pragma once

#include <stdint.h>

#include "platform/npapi/npapi.h"

#ifdef __cplusplus
extern "C" {
#endif

// A name interned by the browser: equal names are the same pointer.
typedef void* NPIdentifier;

// UTF-8 text, not terminated; allocated with NPN_MemAlloc when handed over.
typedef struct _NPString {
    const char* UTF8Characters;
    // Length in bytes, not characters; readers must go by it instead of looking for a zero.
    uint32_t UTF8Length;
} NPString;

// Void is the script's undefined and Null its null; neither has a value in the union.
typedef enum {
    NPVariantType_Void,
    NPVariantType_Null,
    NPVariantType_Bool,
    NPVariantType_Int32,
    NPVariantType_Double,
    NPVariantType_String,
    NPVariantType_Object,
} NPVariantType;

// Declared ahead because variants and the function types below point to objects, while NPObject
// itself needs NPClass.
struct NPObject;

typedef struct _NPVariant {
    // Says which union member is valid; reading another one gives meaningless data, so test it
    // first.
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        struct NPObject* objectValue;
    } value;
} NPVariant;

typedef struct NPObject* (*NPAllocateFunctionPtr)(NPP npp, struct NPClass* aClass);
typedef void (*NPDeallocateFunctionPtr)(struct NPObject* npobj);
typedef void (*NPInvalidateFunctionPtr)(struct NPObject* npobj);
typedef bool (*NPHasMethodFunctionPtr)(struct NPObject* npobj, NPIdentifier name);
// False means that the call failed; result carries the return value when it is true.
typedef bool (*NPInvokeFunctionPtr)(struct NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                    uint32_t argCount, NPVariant* result);
typedef bool (*NPInvokeDefaultFunctionPtr)(struct NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                           NPVariant* result);
typedef bool (*NPHasPropertyFunctionPtr)(struct NPObject* npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(struct NPObject* npobj, NPIdentifier name, NPVariant* result);
typedef bool (*NPSetPropertyFunctionPtr)(struct NPObject* npobj, NPIdentifier name, const NPVariant* value);
typedef bool (*NPRemovePropertyFunctionPtr)(struct NPObject* npobj, NPIdentifier name);
// On success value receives an array of count names, allocated with the browser's memalloc and
// freed by the caller.
typedef bool (*NPEnumerationFunctionPtr)(struct NPObject* npobj, NPIdentifier** value, uint32_t* count);

// A null entry means the object has no such operation.
typedef struct NPClass {
    uint32_t structVersion;
    // Allocate and deallocate belong together: a class that creates a larger object derived from
    // NPObject must also delete it as that type.
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
} NPClass;

enum { NP_CLASS_STRUCT_VERSION = 2 };

// Counted by NPN_RetainObject and NPN_ReleaseObject; the last release
// deallocates.
typedef struct NPObject {
    // The table through which operations on the object are found; it must outlive the object.
    NPClass* _class;
    uint32_t referenceCount;
} NPObject;

// These tests take the variant itself, not a pointer, and look only at its type: write
// NPVARIANT_IS_VOID(*result) for a pointer.
#define NPVARIANT_IS_VOID(v) ((v).type == NPVariantType_Void)
#define NPVARIANT_IS_NULL(v) ((v).type == NPVariantType_Null)
#define NPVARIANT_IS_BOOLEAN(v) ((v).type == NPVariantType_Bool)
#define NPVARIANT_IS_INT32(v) ((v).type == NPVariantType_Int32)
#define NPVARIANT_IS_DOUBLE(v) ((v).type == NPVariantType_Double)
#define NPVARIANT_IS_STRING(v) ((v).type == NPVariantType_String)
#define NPVARIANT_IS_OBJECT(v) ((v).type == NPVariantType_Object)

#ifdef __cplusplus
}
#endif
