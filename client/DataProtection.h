// User-bound protection of small secrets (the stored login password):
// AES-256-GCM with a random key kept in the user's own key file, so that a
// copied settings file does not reveal them on another account or machine.
#pragma once

#include <QByteArray>
#include <QString>

// The "tarvelle" folder of the user's configuration folder (XDG_CONFIG_HOME,
// else ~/.config): the user's own files of the client.
QString UserConfigFolder();

// Makes the folder when it is missing, readable by its user alone (0700);
// its parents are made as usual. False (and a log line) when there is no
// folder afterwards.
bool MakePrivateFolder(const QString& folder);

// The key file: "user.key" in UserConfigFolder, mode 0600.
QString UserKeyFilePath();

// Seals the bytes with the user's key, making the key file when there is
// none. False (and a log line) when no key could be had.
bool ProtectUserData(const QByteArray& plain, QByteArray& sealed);

// False when the bytes were not sealed by ProtectUserData with this user's
// key, or were changed since; never makes a key.
bool UnprotectUserData(const QByteArray& sealed, QByteArray& plain);
