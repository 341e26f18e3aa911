// An optional second base of a plug-in class: what the element it serves
// was created with. GUI thread only.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariant>

struct QtNPInstance;

class QtNPBindable {
public:
    // The element's type.
    QString mimeType() const;
    // The element's attributes (and an object's parameters) by name.
    QMap<QByteArray, QVariant> parameters() const;

protected:
    QtNPBindable() = default;
    virtual ~QtNPBindable() = default;

private:
    friend struct QtNPInstance;
    QtNPInstance* m_instance = nullptr;
};
