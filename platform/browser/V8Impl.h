// Script values held on the native side, and a frame's script context.
// Objects bound into a frame's context mirror every SetValue into it.
// GUI thread only.
#pragma once

#include <utility>
#include <vector>

#include <QPointer>
#include <QString>
#include <QVariant>

#include "platform/browser/V8.h"

class CefFrameHost;

class CefV8ValueImpl : public CefV8Value {
public:
    explicit CefV8ValueImpl(Type type) : m_type(type) {}

    Type GetType() override { return m_type; }
    bool GetBoolValue() override { return m_type == Bool && m_number != 0; }
    int GetIntValue() override { return m_type == Int || m_type == Double ? static_cast<int>(m_number) : 0; }
    double GetDoubleValue() override { return m_type == Int || m_type == Double ? m_number : 0; }
    CefString GetStringValue() override { return m_type == String ? m_text : CefString(); }
    bool SetValue(const CefString& key, CefRefPtr<CefV8Value> value, CefV8PropertyAttribute attribute) override;

    // Makes this object the window object of the host's current context.
    void bindAsGlobal(CefFrameHost* host);
    // A value from a page's call, [kind, value].
    static CefRefPtr<CefV8Value> fromScript(const QVariant& encoded);
    // A value for the page, [kind, value].
    static QVariantList toScript(CefRefPtr<CefV8Value> value);

    double m_number = 0;
    CefString m_text;
    CefString m_functionName;
    CefRefPtr<CefV8Handler> m_handler;

private:
    struct Property {
        CefString key;
        CefRefPtr<CefV8ValueImpl> value;
        CefV8PropertyAttribute attribute;
    };

    bool bound() const;
    // Defines the property in the page, objects with what they hold.
    void mirror(const Property& property);

    Type m_type;
    std::vector<Property> m_properties;
    QPointer<CefFrameHost> m_host;
    int m_generation = 0;
    // The script expression that reaches this object in its frame.
    QString m_path;
    IMPLEMENT_REFCOUNTING(CefV8ValueImpl);
};

class CefV8ContextImpl : public CefV8Context {
public:
    CefV8ContextImpl(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Value> global)
        : m_browser(std::move(browser)), m_frame(std::move(frame)), m_global(std::move(global))
    {
    }

    CefRefPtr<CefBrowser> GetBrowser() override { return m_browser; }
    CefRefPtr<CefFrame> GetFrame() override { return m_frame; }
    CefRefPtr<CefV8Value> GetGlobal() override { return m_global; }

private:
    CefRefPtr<CefBrowser> m_browser;
    CefRefPtr<CefFrame> m_frame;
    CefRefPtr<CefV8Value> m_global;
    IMPLEMENT_REFCOUNTING(CefV8ContextImpl);
};
