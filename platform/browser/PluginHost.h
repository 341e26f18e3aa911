// The plug-in elements of a page: the factory that serves the engine's
// plug-in libraries to QtWebKit, and one host widget per element that holds
// the library's widget and carries the element's script calls and events.
// GUI thread only.
#pragma once

#include <memory>

#include <QPointer>
#include <QVariantList>
#include <QWebElement>
#include <QWebPluginFactory>
#include <QWidget>

#include "platform/npapi/npfunctions.h"

class CefPluginLibrary;
class CefWebPage;
class QWebFrame;

// One element's instance of a library, destroyed with its host widget.
class CefPluginInstance : public std::enable_shared_from_this<CefPluginInstance> {
public:
    ~CefPluginInstance();

    static std::shared_ptr<CefPluginInstance> create(CefPluginLibrary* library, const QString& mimeType,
                                                     const QStringList& names, const QStringList& values,
                                                     CefWebPage* page);
    static CefPluginInstance* of(NPP npp);

    NPP npp() { return &m_npp; }
    NPObject* scriptable() const { return m_scriptable; }
    CefWebPage* page() const { return m_page; }
    const QString& mimeType() const { return m_mimeType; }
    class CefPluginHost* host() const { return m_host; }
    int calls() const { return m_calls; }
    void setHost(CefPluginHost* host);
    // Where the library's widget is shown; null when it is shown nowhere.
    void setWindow(QWidget* window, const QSize& size);
    // The host is going: the library's widget leaves it.
    void hostDestroyed();

    // Marks a call of or into the element as under way: the page and the
    // host stay until it is over (a slot may run events meanwhile, in which
    // the page goes).
    class Call {
    public:
        explicit Call(CefPluginInstance* instance);
        ~Call();

    private:
        std::shared_ptr<CefPluginInstance> m_instance;
    };

private:
    CefPluginInstance() = default;
    void destroy();

    NPP_t m_npp{};
    CefPluginLibrary* m_library = nullptr;
    QString m_mimeType;
    QPointer<CefWebPage> m_page;
    QPointer<CefPluginHost> m_host;
    NPObject* m_scriptable = nullptr;
    int m_calls = 0;
    bool m_created = false;
};

class CefPluginHost : public QWidget {
    Q_OBJECT
public:
    explicit CefPluginHost(std::shared_ptr<CefPluginInstance> instance);
    ~CefPluginHost() override;

    // The element in its page, found once and kept.
    QWebElement element();
    // Calls the page function of that name on the element, when it has one.
    bool callElement(const QString& name, const QVariantList& arguments, QVariant* result);
    bool elementHasFunction(const QString& name);

    // The bridge of the element's script methods: [true, result] or
    // [false, error text].
    Q_INVOKABLE QVariantList __npInvoke(const QString& name, const QVariantList& arguments);
    Q_INVOKABLE int __npHostId() const { return m_id; }
    Q_INVOKABLE QVariantList __npEventArguments() const { return m_eventArguments; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    std::shared_ptr<CefPluginInstance> m_instance;
    int m_id;
    QWebElement m_element;
    QVariantList m_eventArguments;
    // QtWebKit asked for the host's deletion while a call ran.
    bool m_deletePending = false;
    friend class CefPluginInstance;
};

class CefPluginFactory : public QWebPluginFactory {
    Q_OBJECT
public:
    explicit CefPluginFactory(CefWebPage* page);

    QList<Plugin> plugins() const override;
    QObject* create(const QString& mimeType, const QUrl& url, const QStringList& argumentNames,
                    const QStringList& argumentValues) const override;

    // The frames whose elements of that type may have the plug-in.
    static bool mayLoad(CefWebPage* page, QWebFrame* frame, const QString& mimeType);
    // The elements of the page that may be the one with these attributes.
    static QList<QWebElement> candidates(CefWebPage* page, const QString& mimeType, const QStringList& names,
                                         const QStringList& values);

private:
    CefWebPage* m_page;
};
