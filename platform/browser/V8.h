// Script values and functions that native code hands to the pages. Values
// live on the native side; an object set on a frame's global object (or on an
// object already set there) appears in that frame's script context, and a
// function set there calls its handler synchronously when a page calls it.
// GUI thread only, like the whole engine.
#pragma once

#include <vector>

#include "platform/browser/Base.h"

class CefBrowser;
class CefFrame;
class CefV8Handler;
class CefV8Value;

typedef std::vector<CefRefPtr<CefV8Value>> CefV8ValueList;

enum CefV8PropertyAttribute {
    V8_PROPERTY_ATTRIBUTE_NONE = 0,
    V8_PROPERTY_ATTRIBUTE_READONLY = 1 << 0,
    V8_PROPERTY_ATTRIBUTE_DONTENUM = 1 << 1,
    V8_PROPERTY_ATTRIBUTE_DONTDELETE = 1 << 2,
};

class CefV8Handler : public virtual CefBase {
public:
    // A page called a function of this handler: true when handled, with the
    // return value set (no value: undefined) or an exception text to throw.
    virtual bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                         CefRefPtr<CefV8Value>& retval, CefString& exception) = 0;
};

// One frame's script context; the current one is the frame whose page is
// calling a native function right now.
class CefV8Context : public virtual CefBase {
public:
    // Null outside a native function call.
    static CefRefPtr<CefV8Context> GetCurrentContext();

    virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
    virtual CefRefPtr<CefFrame> GetFrame() = 0;
    // The frame's window object.
    virtual CefRefPtr<CefV8Value> GetGlobal() = 0;
};

class CefV8Value : public virtual CefBase {
public:
    enum Type { Undefined, Null, Bool, Int, Double, String, Object, Function };

    static CefRefPtr<CefV8Value> CreateUndefined();
    static CefRefPtr<CefV8Value> CreateNull();
    static CefRefPtr<CefV8Value> CreateBool(bool value);
    static CefRefPtr<CefV8Value> CreateInt(int value);
    static CefRefPtr<CefV8Value> CreateDouble(double value);
    static CefRefPtr<CefV8Value> CreateString(const CefString& value);
    static CefRefPtr<CefV8Value> CreateObject();
    static CefRefPtr<CefV8Value> CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler);

    virtual Type GetType() = 0;
    bool IsUndefined() { return GetType() == Undefined; }
    bool IsNull() { return GetType() == Null; }
    bool IsBool() { return GetType() == Bool; }
    bool IsInt() { return GetType() == Int; }
    bool IsDouble() { return GetType() == Double; }
    bool IsString() { return GetType() == String; }
    bool IsObject() { return GetType() == Object || GetType() == Function; }
    bool IsFunction() { return GetType() == Function; }

    virtual bool GetBoolValue() = 0;
    virtual int GetIntValue() = 0;
    virtual double GetDoubleValue() = 0;
    // Empty for values that are not strings.
    virtual CefString GetStringValue() = 0;

    // Objects only: false for other values. On an object that a frame shows,
    // the property appears in the page at once.
    virtual bool SetValue(const CefString& key, CefRefPtr<CefV8Value> value, CefV8PropertyAttribute attribute) = 0;
};
