// The Qt side of a plug-in library: the classes it offers and the texts the
// browser reads before it loads the file. A library lists its classes with
//
//     QTNPFACTORY_BEGIN("name", "description")
//         QTNPCLASS(SomeWidget)
//     QTNPFACTORY_END()
//     QTNP_REGISTRATION("type/sub", "ext", "file description", "product name")
//
// Each class is a QWidget with a "MIME" class-info entry per type it serves
// ("type/sub" or "type/sub:ext:description"); the text before the first ':'
// maps the type to the class. One widget is made per element; its public
// slots are the element's script methods and each of its signals calls the
// page function of the signal's name on the element.
#pragma once

#include <QList>
#include <QMetaObject>
#include <QString>
#include <QStringList>

class QObject;

class QtNPFactory {
public:
    virtual ~QtNPFactory() = default;
    virtual QStringList mimeTypes() const = 0;
    // A new object for the type, or null.
    virtual QObject* createObject(const QString& type) = 0;
    virtual QString pluginName() const = 0;
    virtual QString pluginDescription() const = 0;
};

// The MIME types that a class's "MIME" class-info entries declare.
QStringList qtNPMimeTypes(const QMetaObject& metaObject);

template <class T>
class QtNPClass : public QtNPFactory {
public:
    QStringList mimeTypes() const override { return qtNPMimeTypes(T::staticMetaObject); }
    QObject* createObject(const QString& type) override
    {
        return mimeTypes().contains(type, Qt::CaseInsensitive) ? new T : nullptr;
    }
    QString pluginName() const override { return QString(); }
    QString pluginDescription() const override { return QString(); }
};

// The library's class list; owns its classes.
class QtNPClassList : public QtNPFactory {
public:
    QtNPClassList(const QString& name, const QString& description);
    ~QtNPClassList() override;
    void add(QtNPFactory* factory) { m_factories.append(factory); }

    QStringList mimeTypes() const override;
    QObject* createObject(const QString& type) override;
    QString pluginName() const override { return m_name; }
    QString pluginDescription() const override { return m_description; }

private:
    QString m_name;
    QString m_description;
    QList<QtNPFactory*> m_factories;
};

// What the browser shows of the library before an element exists.
struct QtNPRegistration {
    const char* mimeType;
    const char* fileExtents;
    const char* fileDescription;
    const char* productName;
};

// Defined by the library through the macros.
QtNPFactory* qtns_instantiate();
const QtNPRegistration& qtns_registration();

#define QTNPFACTORY_BEGIN(name, description)                                                     \
    QtNPFactory* qtns_instantiate()                                                            \
    {                                                                                          \
        QtNPClassList* list = new QtNPClassList(QStringLiteral(name), QStringLiteral(description));
#define QTNPCLASS(Class) list->add(new QtNPClass<Class>);
#define QTNPFACTORY_END() \
    return list;          \
    }
#define QTNP_REGISTRATION(mimeType, fileExtents, fileDescription, productName)                      \
    const QtNPRegistration& qtns_registration()                                                 \
    {                                                                                           \
        static const QtNPRegistration registration{mimeType, fileExtents, fileDescription, productName}; \
        return registration;                                                                    \
    }
